// Finding vendor functions (see find_op_path.h). From the bottom up: log
// text, paths, the two search lists built at load, one library, one package
// directory, one list, and the lookup of one operator's functions. Each
// part calls only the parts above it in this file.
#include "search/find_op_path.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame/zeb_log.h"
#include "search/shared_object_file.h"

namespace zeb {

namespace {
constexpr const char* kOpApiLibSuffix = "/op_api/lib/";
constexpr const char* kLoadPriorityPrefix = "load_priority=";
constexpr size_t kReadBlock = size_t{64} << 10;
}  // namespace

// ---------------------------------------------------------------------------
// Log text
// ---------------------------------------------------------------------------
std::string EscapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
std::string GetCustVexaLibName() {
    return "libcust_vexa.so";
}

namespace {
// The resolved path, or "" with the reason in `why`.
std::string ResolvePath(const std::string& path, std::string* why) {
    if (path.empty() || path.size() > static_cast<size_t>(kPathMaxLength)) {
        *why = path.empty() ? "empty path" : "longer than " + std::to_string(kPathMaxLength) + " bytes";
        return "";
    }
    char resolved[kPathMaxLength] = {0};
    if (realpath(path.c_str(), resolved) == nullptr) {
        *why = std::strerror(errno);
        return "";
    }
    return std::string(resolved);
}
}  // namespace

std::string RealPath(const std::string& path) {
    std::string why;
    return ResolvePath(path, &why);
}

// One pass: each piece is copied once.
std::vector<std::string> SplitStr(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
        pieces.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
    pieces.emplace_back(text, start);
    return pieces;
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

// ---------------------------------------------------------------------------
// The custom list: TEVRAN_CUSTOM_OPP_PATH
// ---------------------------------------------------------------------------
std::vector<std::string> ProcessPathList(const std::string& value) {
    return SplitStr(value, ':');
}

void AppendLibPathSuffix(std::vector<std::string>& paths) {
    for (auto& path : paths) {
        path += kOpApiLibSuffix;
    }
}

// An empty entry would name the filesystem's root: a typo must not hand the
// process to whatever library sits at /op_api/lib/.
std::vector<std::string> ProcessCustomLibPath(const char* value) {
    std::vector<std::string> paths = ProcessPathList(value);
    const size_t before = paths.size();
    std::erase_if(paths, [](const std::string& path) { return path.empty(); });
    if (paths.size() != before) {
        ZEB_LOG_WARN("empty entries of TEVRAN_CUSTOM_OPP_PATH skipped: %zu", before - paths.size());
    }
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

// ---------------------------------------------------------------------------
// The vendor list: TEVRAN_OPP_PATH/vendors/config.ini
// ---------------------------------------------------------------------------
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

namespace {
// Lines of a file, each cut to kMaxConfigLineLength bytes, read in blocks:
// a file of one endless line costs no more memory than a short one.
class ConfigLines {
public:
    explicit ConfigLines(int fd) : fd_(fd) {}

    // The next line without its newline; false at the end of the file or on
    // a read error (then error() is its errno).
    bool Next(std::string& line, bool& cut) {
        line.clear();
        cut = false;
        bool any = false;
        for (;;) {
            if (pos_ == end_) {
                if (!Fill()) {
                    return any;
                }
            }
            any = true;
            const char* begin = block_.data() + pos_;
            const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
            const size_t length = newline != nullptr ? static_cast<size_t>(newline - begin) : end_ - pos_;
            const size_t room = kMaxConfigLineLength - line.size();
            line.append(begin, std::min(length, room));
            cut = cut || length > room;
            pos_ += length;
            if (newline != nullptr) {
                ++pos_;
                return true;
            }
        }
    }
    int error() const { return error_; }

private:
    bool Fill() {
        if (eof_) {
            return false;
        }
        block_.resize(kReadBlock);
        for (;;) {
            const ssize_t got = read(fd_, block_.data(), block_.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                error_ = got < 0 ? errno : 0;
                eof_ = true;
                return false;
            }
            pos_ = 0;
            end_ = static_cast<size_t>(got);
            return true;
        }
    }

    int fd_;
    std::string block_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

// A load_priority line after blanks or a byte order mark: read as no line
// at all (names and lines are taken as they are), but worth a warning.
bool IsMisplacedLoadPriority(const std::string& line) {
    const size_t at = line.find(kLoadPriorityPrefix);
    if (at == std::string::npos || at == 0) {
        return false;
    }
    std::string_view before(line.data(), at);
    if (before.starts_with("\xEF\xBB\xBF")) {
        before.remove_prefix(3);
    }
    return before.find_first_not_of(" \t\r") == std::string_view::npos;
}
}  // namespace

// The first line that begins with "load_priority=", or nothing: a file
// without one names no vendors. Opened without waiting and read only when
// the opened file is a regular one, should it have changed since it was
// validated.
std::optional<std::string> ReadLoadPriorityLine(const std::string& configPath) {
    const int fd = open(configPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZEB_LOG_WARN("config.ini %s cannot be read: %s", EscapeForLog(configPath).c_str(), std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        ZEB_LOG_WARN("config.ini %s cannot be read: not a regular file", EscapeForLog(configPath).c_str());
        return std::nullopt;
    }
    const size_t prefixLength = std::strlen(kLoadPriorityPrefix);
    ConfigLines lines(fd);
    std::optional<std::string> found;
    size_t misplaced = 0;  // first line holding the prefix after other characters
    std::string line;
    bool cut = false;
    for (size_t number = 1; lines.Next(line, cut); ++number) {
        if (line.compare(0, prefixLength, kLoadPriorityPrefix) == 0) {
            if (cut) {
                ZEB_LOG_WARN("load_priority line of %s is longer than %zu bytes, no vendor package is searched",
                             EscapeForLog(configPath).c_str(), kMaxConfigLineLength);
                close(fd);
                return std::nullopt;
            }
            found = std::move(line);
            break;
        }
        if (misplaced == 0 && IsMisplacedLoadPriority(line)) {
            misplaced = number;
        }
    }
    const int error = lines.error();
    close(fd);
    if (error != 0) {
        ZEB_LOG_WARN("config.ini %s cannot be read: %s", EscapeForLog(configPath).c_str(), std::strerror(error));
        return std::nullopt;
    }
    if (!found.has_value() && misplaced != 0) {
        ZEB_LOG_WARN("load_priority= does not begin line %zu of %s, no vendor package is searched", misplaced,
                     EscapeForLog(configPath).c_str());
    }
    return found;
}

std::string ExtractLoadPriorityValue(const std::string& line) {
    const std::string prefix(kLoadPriorityPrefix);
    if (line.rfind(prefix, 0) == 0) {
        return line.substr(prefix.size());
    }
    return line;
}

// A vendor name is one directory of the vendors folder: never a path out of
// it, and never a text the C library would cut at a NUL.
std::string VendorNameFault(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return "it contains '/'";
    }
    if (name == "." || name == "..") {
        return "it is '" + name + "'";
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return "it contains a control character";
        }
    }
    return "";
}

// Names are taken as they are (not trimmed): a blank is part of the name,
// and a carriage return refuses it. Every name that yields no directory is
// reported with its reason.
std::vector<std::string> ProcessVendorsList(const std::string& vendorsPath, const std::string& value) {
    std::vector<std::string> names = SplitStr(value, ',');
    std::vector<std::string> dirs;
    dirs.reserve(names.size());
    size_t empty = 0;
    for (const std::string& name : names) {
        if (name.empty()) {
            ++empty;
            continue;
        }
        const std::string fault = VendorNameFault(name);
        if (!fault.empty()) {
            ZEB_LOG_WARN("vendor \"%s\" of load_priority is skipped: %s", EscapeForLog(name).c_str(), fault.c_str());
            continue;
        }
        const std::string path = vendorsPath + "/" + name + kOpApiLibSuffix;
        std::string why;
        std::string dir = ResolvePath(path, &why);
        if (dir.empty()) {
            ZEB_LOG_WARN("vendor \"%s\" of load_priority does not resolve: %s: %s", EscapeForLog(name).c_str(),
                         EscapeForLog(path).c_str(), why.c_str());
        }
        dirs.push_back(std::move(dir));
    }
    // "load_priority=" alone names no vendor; an empty name among others is
    // a typo.
    if (empty != 0 && names.size() > 1) {
        ZEB_LOG_WARN("empty vendor names of load_priority skipped: %zu", empty);
    }
    return dirs;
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

// An empty value would read /vendors/config.ini at the filesystem's root.
std::vector<std::string> GetDefaultCustomLibPath() {
    const char* value = std::getenv("TEVRAN_OPP_PATH");
    if (value == nullptr) {
        ZEB_LOG_WARN("TEVRAN_OPP_PATH is not exists");
        return {};
    }
    if (*value == '\0') {
        ZEB_LOG_WARN("TEVRAN_OPP_PATH is empty, no vendor package is searched");
        return {};
    }
    return ParseVendorsConfig(std::string(value) + "/vendors");
}

std::vector<std::string> g_customLibPath = GetCustomLibPath();
std::vector<std::string> g_defaultCustomLibPath = GetDefaultCustomLibPath();

// ---------------------------------------------------------------------------
// One library
// ---------------------------------------------------------------------------
namespace {
// dlerror() may return null (nothing failed in the loader's eyes); never
// hand that to a %s.
const char* SafeDlError() {
    const char* err = dlerror();
    return err != nullptr ? err : "unknown error";
}

// Whether the loaded symbol at `addr` is code: a library may export the
// names of a pair as data, and calling data ends the process.
bool IsFunctionAddress(void* addr) {
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        return false;
    }
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const unsigned type = ELF64_ST_TYPE(symbol->st_info);
    return type == STT_FUNC || type == STT_GNU_IFUNC;
}
}  // namespace

void* GetVexaLibHandler(const std::string& path) {
    // A package library is read before the loader maps it; a bare name is
    // the loader's to find (the default library, a dependency of this one).
    if (path.find('/') != std::string::npos) {
        if (const std::optional<std::string> fault = SharedObjectFault(path)) {
            ZEB_LOG_WARN("dlopen %s failed, error:%s.", EscapeForLog(path).c_str(), EscapeForLog(*fault).c_str());
            return nullptr;
        }
    }
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        ZEB_LOG_WARN("dlopen %s failed, error:%s.", EscapeForLog(path).c_str(), EscapeForLog(SafeDlError()).c_str());
    }
    return handle;
}

void* GetVexaFuncAddrInLib(void* handle, const std::string& libName, const char* funcName) {
    dlerror();  // an earlier failure's text must not stand for this one
    void* addr = dlsym(handle, funcName);
    if (addr == nullptr) {
        ZEB_LOG_WARN("dlsym %s from %s failed, error:%s.", funcName, libName.c_str(),
                     EscapeForLog(SafeDlError()).c_str());
        return nullptr;
    }
    if (!IsFunctionAddress(addr)) {
        ZEB_LOG_WARN("dlsym %s from %s failed, error:%s is not a function.", funcName, libName.c_str(), funcName);
        return nullptr;
    }
    return addr;
}

namespace {
// Every function of the group from one opened library, or none.
bool FindFuncsInLib(void* handle, const std::string& libName, FuncGroup& funcs) {
    bool all = true;
    for (size_t i = 0; i < funcs.size; ++i) {
        funcs.addrs[i] = GetVexaFuncAddrInLib(handle, libName, funcs.names[i]);
        all = all && funcs.addrs[i] != nullptr;
    }
    if (!all) {
        funcs.Clear();
    }
    return all;
}
}  // namespace

bool GetFuncFromDefaultLib(FuncGroup& funcs) {
    static void* const handle = GetVexaLibHandler(GetVexaLibName());
    if (handle == nullptr) {
        return false;
    }
    return FindFuncsInLib(handle, GetVexaLibName(), funcs);
}

// ---------------------------------------------------------------------------
// One package directory
// ---------------------------------------------------------------------------
namespace {
// The library resolved, or "" (unresolved, skipped) when it is not a
// regular file: the loader would block on a FIFO.
std::string ResolvePackageLib(const std::string& entry) {
    std::string path = RealPath(entry + "/" + GetCustVexaLibName());
    return IsRegularFile(path) ? path : std::string();
}

// Opens a package library (every time: the loader hands back the library
// already loaded) and looks the group up in it.
bool FindFuncsInPackageLib(FuncGroup& funcs, const std::string& libPath, void* (*load)(const std::string&)) {
    if (libPath.empty()) {
        return false;
    }
    void* handle = load(libPath);
    return handle != nullptr && FindFuncsInLib(handle, GetCustVexaLibName(), funcs);
}
}  // namespace

std::string GetCustomVexaLibPath(const std::string& entry) {
    return ResolvePackageLib(entry);
}

void* LoadCustomVexaHandler(const std::string& libPath) {
    return GetVexaLibHandler(libPath);
}

bool FindFuncInCustomLibPath(FuncGroup& funcs, const std::string& entry) {
    const std::string libPath = GetCustomVexaLibPath(entry);
    if (!FindFuncsInPackageLib(funcs, libPath, LoadCustomVexaHandler)) {
        return false;
    }
    for (size_t i = 0; i < funcs.size; ++i) {
        ZEB_LOG_INFO("%s is found in %s.", funcs.names[i], EscapeForLog(libPath).c_str());
    }
    return true;
}

std::string GetDefaultCustomVexaLibPath(const std::string& entry) {
    return ResolvePackageLib(entry);
}

void* LoadDefaultCustomVexaHandler(const std::string& libPath) {
    return GetVexaLibHandler(libPath);
}

bool FindFuncInDefaultLibPath(FuncGroup& funcs, const std::string& entry) {
    // A vendor directory that did not resolve yields nothing; it must not
    // turn into a library in the filesystem root.
    if (entry.empty()) {
        return false;
    }
    const std::string libPath = GetDefaultCustomVexaLibPath(entry);
    if (!FindFuncsInPackageLib(funcs, libPath, LoadDefaultCustomVexaHandler)) {
        return false;
    }
    for (size_t i = 0; i < funcs.size; ++i) {
        ZEB_LOG_INFO("%s is found in %s.", funcs.names[i], EscapeForLog(libPath).c_str());
    }
    return true;
}

// ---------------------------------------------------------------------------
// One list
// ---------------------------------------------------------------------------
bool IsCustomLibPathEmpty() {
    return g_customLibPath.empty();
}

bool ShouldSearchCustomLib() {
    return !IsCustomLibPathEmpty();
}

bool SearchCustomLibPaths(FuncGroup& funcs) {
    for (const auto& entry : g_customLibPath) {
        if (FindFuncInCustomLibPath(funcs, entry)) {
            return true;
        }
    }
    return false;
}

void LogCustomLibNotFound(const FuncGroup& funcs) {
    for (size_t i = 0; i < funcs.size; ++i) {
        ZEB_LOG_INFO("%s is not in custom lib.", funcs.names[i]);
    }
}

bool FindFuncInCustomLib(FuncGroup& funcs) {
    if (!ShouldSearchCustomLib()) {
        return false;
    }
    if (SearchCustomLibPaths(funcs)) {
        return true;
    }
    LogCustomLibNotFound(funcs);
    return false;
}

bool IsDefaultCustomLibPathEmpty() {
    return g_defaultCustomLibPath.empty();
}

bool ShouldSearchDefaultLib() {
    return !IsDefaultCustomLibPathEmpty();
}

bool SearchDefaultLibPaths(FuncGroup& funcs) {
    for (const auto& entry : g_defaultCustomLibPath) {
        if (FindFuncInDefaultLibPath(funcs, entry)) {
            return true;
        }
    }
    return false;
}

void LogDefaultLibNotFound(const FuncGroup& funcs) {
    for (size_t i = 0; i < funcs.size; ++i) {
        ZEB_LOG_INFO("%s is not in default custom lib.", funcs.names[i]);
    }
}

bool FindFuncInDefaultLib(FuncGroup& funcs) {
    if (!ShouldSearchDefaultLib()) {
        return false;
    }
    if (SearchDefaultLibPaths(funcs)) {
        return true;
    }
    LogDefaultLibNotFound(funcs);
    return false;
}

// ---------------------------------------------------------------------------
// The lookup
// ---------------------------------------------------------------------------
bool GetVexaFuncAddr(FuncGroup& funcs) {
    return FindFuncInCustomLib(funcs) || FindFuncInDefaultLib(funcs) || GetFuncFromDefaultLib(funcs);
}

void* GetVexaFuncAddr(const char* funcName) {
    FuncGroup funcs(funcName);
    GetVexaFuncAddr(funcs);
    return funcs.addrs[0];
}

VexaOpFuncs LookupVexaOpFuncs(const char* apiName) {
    VexaOpFuncs funcs;
    funcs.apiName = apiName;
    funcs.workspaceName = funcs.apiName + "GetWorkspaceSize";
    FuncGroup pair(funcs.workspaceName.c_str(), apiName);
    GetVexaFuncAddr(pair);
    funcs.workspace = pair.addrs[0];
    funcs.launch = pair.addrs[1];
    funcs.initHook = GetVexaFuncAddr("InitHugeMemThreadLocal");
    funcs.uninitHook = GetVexaFuncAddr("UnInitHugeMemThreadLocal");
    funcs.releaseHook = GetVexaFuncAddr("ReleaseHugeMem");
    return funcs;
}

}  // namespace zeb
