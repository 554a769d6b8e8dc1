// Finding vendor functions by name (find_op_path.cpp): the package search
// lists built once at load, the search of one package directory and of one
// list, the default library, and the per-operator lookup of a pair and its
// hooks. Calls go one way: a lookup searches the lists, a list its entries,
// an entry its library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// Longest path the search resolves; a longer one counts as missing.
constexpr int64_t kPathMaxLength = 4096;
// Longest config.ini line read; a longer load_priority line names no vendor.
constexpr size_t kMaxConfigLineLength = size_t{64} << 10;

// Custom package directories (TEVRAN_CUSTOM_OPP_PATH), then vendor package
// directories (config.ini), each list in search order.
extern std::vector<std::string> g_customLibPath;
extern std::vector<std::string> g_defaultCustomLibPath;

// Text from outside (paths, names, loader errors) as one log line: control
// characters and backslashes written as C escapes, so that no name can
// start a line of its own.
std::string EscapeForLog(std::string_view text);

// ---- the lists, built at load ----------------------------------------------
std::string GetCustVexaLibName();
std::string RealPath(const std::string& path);
std::vector<std::string> SplitStr(const std::string& text, char separator);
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
// Why a vendor name cannot name a directory of the vendors folder, or "".
std::string VendorNameFault(const std::string& name);
std::vector<std::string> ProcessVendorsList(const std::string& vendorsPath, const std::string& value);
std::vector<std::string> ParseVendorsConfig(const std::string& vendorsPath);
std::vector<std::string> GetDefaultCustomLibPath();

// ---- one library -------------------------------------------------------------
// File name of the default vendor operator library.
inline const char* GetVexaLibName() {
    return "libvexa.so";
}
void* GetVexaLibHandler(const std::string& path);
// The address of function `funcName`, or null (not exported, or not a
// function).
void* GetVexaFuncAddrInLib(void* handle, const std::string& libName, const char* funcName);

// Functions that must come from one library: a vendor operator's workspace
// query and launch (an executor means nothing to another library's
// launch), or one hook alone. Found all together, or not at all.
struct FuncGroup {
    static constexpr size_t kMaxSize = 2;
    std::array<const char*, kMaxSize> names{};
    std::array<void*, kMaxSize> addrs{};
    size_t size = 0;

    explicit FuncGroup(const char* name) : names{name, nullptr}, size(1) {}
    FuncGroup(const char* first, const char* second) : names{first, second}, size(2) {}
    void Clear() { addrs.fill(nullptr); }
};

bool GetFuncFromDefaultLib(FuncGroup& funcs);

// ---- one package directory, one list ----------------------------------------
std::string GetCustomVexaLibPath(const std::string& entry);
std::string GetDefaultCustomVexaLibPath(const std::string& entry);
void* LoadCustomVexaHandler(const std::string& libPath);
void* LoadDefaultCustomVexaHandler(const std::string& libPath);
bool FindFuncInCustomLibPath(FuncGroup& funcs, const std::string& entry);
bool FindFuncInDefaultLibPath(FuncGroup& funcs, const std::string& entry);

bool IsCustomLibPathEmpty();
bool ShouldSearchCustomLib();
bool SearchCustomLibPaths(FuncGroup& funcs);
void LogCustomLibNotFound(const FuncGroup& funcs);
bool FindFuncInCustomLib(FuncGroup& funcs);
bool IsDefaultCustomLibPathEmpty();
bool ShouldSearchDefaultLib();
bool SearchDefaultLibPaths(FuncGroup& funcs);
void LogDefaultLibNotFound(const FuncGroup& funcs);
bool FindFuncInDefaultLib(FuncGroup& funcs);

// ---- the lookup ------------------------------------------------------------------
// Custom packages, then vendor packages, then the default library: the
// first library that exports every function of the group serves them all.
bool GetVexaFuncAddr(FuncGroup& funcs);
void* GetVexaFuncAddr(const char* funcName);

// The process-wide values of one operator place: found once, kept for the
// life of the process, failures included. The names are kept with them so
// that no call builds them again.
struct VexaOpFuncs {
    std::string apiName;
    std::string workspaceName;
    void* workspace;
    void* launch;
    void* initHook;
    void* uninitHook;
    void* releaseHook;
};

VexaOpFuncs LookupVexaOpFuncs(const char* apiName);

}  // namespace zeb
