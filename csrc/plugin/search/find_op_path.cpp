// Search lists of vendor operator packages, built once at load from
// TEVRAN_CUSTOM_OPP_PATH and from the vendor tree's config.ini, and the
// search of one package directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "frame/zeb_log.h"
#include "search/find_op_path.h"
#include "search/vendor_lookup.h"

namespace zeb {

namespace {
constexpr const char* kOpApiLibSuffix = "/op_api/lib/";
constexpr const char* kLoadPriorityPrefix = "load_priority=";
}  // namespace

std::string GetCustVexaLibName() {
    return "libcust_vexa.so";
}

std::string RealPath(const std::string& path) {
    if (path.empty() || path.size() > static_cast<size_t>(kPathMaxLength)) {
        return "";
    }
    char resolved[kPathMaxLength] = {0};
    if (realpath(path.c_str(), resolved) == nullptr) {
        return "";
    }
    return std::string(resolved);
}

std::vector<std::string> SplitStr(std::string text, char separator) {
    std::vector<std::string> pieces;
    size_t pos = text.find(separator);
    while (pos != std::string::npos) {
        pieces.push_back(text.substr(0, pos));
        text.erase(0, pos + 1);
        pos = text.find(separator);
    }
    pieces.push_back(text);
    return pieces;
}

std::vector<std::string> ProcessPathList(const std::string& value) {
    return SplitStr(value, ':');
}

void AppendLibPathSuffix(std::vector<std::string>& paths) {
    for (auto& path : paths) {
        path += kOpApiLibSuffix;
    }
}

std::vector<std::string> ProcessCustomLibPath(const char* value) {
    std::vector<std::string> paths = ProcessPathList(value);
    AppendLibPathSuffix(paths);
    return paths;
}

std::vector<std::string> GetCustomLibPath() {
    const char* value = std::getenv("TEVRAN_CUSTOM_OPP_PATH");
    if (value == nullptr) {
        ZEB_LOG_WARN("TEVRAN_CUSTOM_OPP_PATH is not exists");
        return {};
    }
    return ProcessCustomLibPath(value);
}

bool IsFileExist(const std::string& path) {
    if (path.empty() || path.size() > static_cast<size_t>(kPathMaxLength)) {
        return false;
    }
    return access(path.c_str(), F_OK) == 0;
}

// Only a regular file is read or handed to the loader: opening a FIFO
// blocks until someone writes to it, and a device may never end.
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string GetVendorsConfigFilePath(const std::string& vendorsPath) {
    return RealPath(vendorsPath + "/config.ini");
}

bool ValidateVendorsConfigFile(const std::string& configPath) {
    if (configPath.empty() || !IsFileExist(configPath) || !IsRegularFile(configPath)) {
        ZEB_LOG_WARN("config.ini is not exists or the path length is more than %d", static_cast<int>(kPathMaxLength));
        return false;
    }
    return true;
}

// The first line that begins with "load_priority=", or nothing: a file
// without one names no vendors. Opened without waiting and read only when
// the opened file is a regular one, should it have changed since it was
// validated.
std::optional<std::string> ReadLoadPriorityLine(const std::string& configPath) {
    const int fd = open(configPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    FILE* file = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        close(fd);
        return std::nullopt;
    }
    std::optional<std::string> found;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = getline(&buffer, &capacity, file)) >= 0) {
        std::string line(buffer, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (line.rfind(kLoadPriorityPrefix, 0) == 0) {
            found = std::move(line);
            break;
        }
    }
    std::free(buffer);
    std::fclose(file);
    return found;
}

std::string ExtractLoadPriorityValue(const std::string& line) {
    const std::string prefix(kLoadPriorityPrefix);
    if (line.rfind(prefix, 0) == 0) {
        return line.substr(prefix.size());
    }
    return line;
}

std::vector<std::string> ProcessVendorsList(const std::string& vendorsPath, const std::string& value) {
    std::vector<std::string> vendors = SplitStr(value, ',');
    for (auto& vendor : vendors) {
        vendor = RealPath(vendorsPath + "/" + vendor + kOpApiLibSuffix);
    }
    return vendors;
}

std::vector<std::string> ParseVendorsConfig(const std::string& vendorsPath) {
    const std::string configPath = GetVendorsConfigFilePath(vendorsPath);
    if (!ValidateVendorsConfigFile(configPath)) {
        return {};
    }
    const std::optional<std::string> line = ReadLoadPriorityLine(configPath);
    if (!line.has_value()) {
        return {};
    }
    return ProcessVendorsList(vendorsPath, ExtractLoadPriorityValue(*line));
}

std::vector<std::string> GetDefaultCustomLibPath() {
    const char* value = std::getenv("TEVRAN_OPP_PATH");
    if (value == nullptr) {
        ZEB_LOG_WARN("TEVRAN_OPP_PATH is not exists");
        return {};
    }
    return ParseVendorsConfig(std::string(value) + "/vendors");
}

std::vector<std::string> g_customLibPath = GetCustomLibPath();
std::vector<std::string> g_defaultCustomLibPath = GetDefaultCustomLibPath();

namespace {
// Opens a package library (every time: the loader hands back the library
// already loaded) and looks the function up in it.
void* FindFuncInPackageLib(const char* funcName, const std::string& libPath, void* (*load)(const std::string&)) {
    if (libPath.empty()) {
        return nullptr;
    }
    void* handle = load(libPath);
    if (handle == nullptr) {
        return nullptr;
    }
    return GetVexaFuncAddrInLib(handle, GetCustVexaLibName(), funcName);
}

// The library resolved, or "" (unresolved, skipped) when it is not a
// regular file: the loader would block on a FIFO.
std::string ResolvePackageLib(const std::string& entry) {
    std::string path = RealPath(entry + "/" + GetCustVexaLibName());
    return IsRegularFile(path) ? path : std::string();
}
}  // namespace

std::string GetCustomVexaLibPath(const std::string& entry) {
    return ResolvePackageLib(entry);
}

void* LoadCustomVexaHandler(const std::string& libPath) {
    return GetVexaLibHandler(libPath);
}

void* FindFuncInCustomLibPath(const char* funcName, const std::string& entry) {
    const std::string libPath = GetCustomVexaLibPath(entry);
    void* addr = FindFuncInPackageLib(funcName, libPath, LoadCustomVexaHandler);
    if (addr != nullptr) {
        ZEB_LOG_INFO("%s is found in %s.", funcName, libPath.c_str());
    }
    return addr;
}

std::string GetDefaultCustomVexaLibPath(const std::string& entry) {
    return ResolvePackageLib(entry);
}

void* LoadDefaultCustomVexaHandler(const std::string& libPath) {
    return GetVexaLibHandler(libPath);
}

void* FindFuncInDefaultLibPath(const char* funcName, const std::string& entry) {
    // A vendor directory that did not resolve yields nothing; it must not
    // turn into a library in the filesystem root.
    if (entry.empty()) {
        return nullptr;
    }
    const std::string libPath = GetDefaultCustomVexaLibPath(entry);
    void* addr = FindFuncInPackageLib(funcName, libPath, LoadDefaultCustomVexaHandler);
    if (addr != nullptr) {
        ZEB_LOG_INFO("%s is found in %s.", funcName, libPath.c_str());
    }
    return addr;
}

}  // namespace zeb
