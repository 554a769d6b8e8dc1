// Building blocks of the package search lists (find_op_path.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

// Declares free functions that handle paths and path lists as plain strings: splitting text,
// testing files, reading a vendors configuration and building library search lists.
std::string RealPath(const std::string& path);
std::vector<std::string> SplitStr(std::string text, char separator);
std::vector<std::string> ProcessPathList(const std::string& value);
// The vector comes in by non-const reference and nothing is returned, so a caller that still needs
// the original entries must copy them first.
void AppendLibPathSuffix(std::vector<std::string>& paths);
std::vector<std::string> ProcessCustomLibPath(const char* value);
std::vector<std::string> GetCustomLibPath();
bool IsFileExist(const std::string& path);
bool IsRegularFile(const std::string& path);
std::string GetVendorsConfigFilePath(const std::string& vendorsPath);
bool ValidateVendorsConfigFile(const std::string& configPath);
// An empty optional is distinct from an empty line, so test it before passing the string to
// ExtractLoadPriorityValue.
std::optional<std::string> ReadLoadPriorityLine(const std::string& configPath);
std::string ExtractLoadPriorityValue(const std::string& line);
std::vector<std::string> ProcessVendorsList(const std::string& vendorsPath, const std::string& value);
std::vector<std::string> ParseVendorsConfig(const std::string& vendorsPath);
std::vector<std::string> GetDefaultCustomLibPath();
std::string GetCustomVexaLibPath(const std::string& entry);
std::string GetDefaultCustomVexaLibPath(const std::string& entry);
void* LoadCustomVexaHandler(const std::string& libPath);
void* LoadDefaultCustomVexaHandler(const std::string& libPath);
