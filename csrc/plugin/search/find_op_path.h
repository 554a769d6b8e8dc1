// The package search lists, built once at load, and the search of one
// package directory (find_op_path.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeb {

// Longest path the search resolves; a longer one counts as missing.
constexpr int64_t kPathMaxLength = 4096;

// Custom package directories (TEVRAN_CUSTOM_OPP_PATH), then vendor package
// directories (config.ini), each list in search order.
extern std::vector<std::string> g_customLibPath;
extern std::vector<std::string> g_defaultCustomLibPath;

std::string GetCustVexaLibName();
std::string RealPath(const std::string& path);
std::vector<std::string> SplitStr(std::string text, char separator);
std::vector<std::string> ProcessPathList(const std::string& value);
void AppendLibPathSuffix(std::vector<std::string>& paths);
std::vector<std::string> ProcessCustomLibPath(const char* value);
std::vector<std::string> GetCustomLibPath();
bool IsFileExist(const std::string& path);
bool IsRegularFile(const std::string& path);
std::string GetVendorsConfigFilePath(const std::string& vendorsPath);
bool ValidateVendorsConfigFile(const std::string& configPath);
std::optional<std::string> ReadLoadPriorityLine(const std::string& configPath);
std::string ExtractLoadPriorityValue(const std::string& line);
std::vector<std::string> ProcessVendorsList(const std::string& vendorsPath, const std::string& value);
std::vector<std::string> ParseVendorsConfig(const std::string& vendorsPath);
std::vector<std::string> GetDefaultCustomLibPath();
std::string GetCustomVexaLibPath(const std::string& entry);
std::string GetDefaultCustomVexaLibPath(const std::string& entry);
void* LoadCustomVexaHandler(const std::string& libPath);
void* LoadDefaultCustomVexaHandler(const std::string& libPath);
void* FindFuncInCustomLibPath(const char* funcName, const std::string& entry);
void* FindFuncInDefaultLibPath(const char* funcName, const std::string& entry);

}  // namespace zeb
