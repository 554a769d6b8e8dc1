// Lookup of vendor functions across the package lists and the default
// library (see vendor_lookup.h).
#include "search/vendor_lookup.h"

#include <dlfcn.h>

#include "frame/zeb_log.h"
#include "search/find_op_path.h"

namespace zeb {

namespace {
// dlerror() may return null (nothing failed in the loader's eyes); never
// hand that to a %s.
const char* SafeDlError() {
    // dlerror() also clears the stored message, so it is called once and its result kept: a second
    // call would return null and lose the reason.
    const char* err = dlerror();
    return err != nullptr ? err : "unknown error";
}
}  // namespace

void* GetVexaLibHandler(const std::string& path) {
    // RTLD_LAZY puts off resolving functions until their first call, so a library with an
    // unresolved function can still open here.
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        ZEB_LOG_WARN("dlopen %s failed, error:%s.", path.c_str(), SafeDlError());
    }
    return handle;
}

void* GetVexaFuncAddrInLib(void* handle, const std::string& libName, const char* funcName) {
    void* addr = dlsym(handle, funcName);
    // A null address counts as not found, so the caller moves on to its next library or ends with
    // null.
    if (addr == nullptr) {
        ZEB_LOG_WARN("dlsym %s from %s failed, error:%s.", funcName, libName.c_str(), SafeDlError());
    }
    return addr;
}

void* GetFuncFromDefaultLib(const char* funcName) {
    // The static is set on the first call, under the language's own locking, and keeps a failure
    // too: a null handle is neither retried nor logged again. The bare file name leaves the choice
    // of directory to the loader's search path.
    static void* const handle = GetVexaLibHandler(GetVexaLibName());
    // A null handle must not reach dlsym, where glibc reads it as RTLD_DEFAULT and searches the
    // libraries already loaded globally.
    if (handle == nullptr) {
        return nullptr;
    }
    return GetVexaFuncAddrInLib(handle, GetVexaLibName(), funcName);
}

bool IsCustomLibPathEmpty() {
    return g_customLibPath.empty();
}

bool ShouldSearchCustomLib() {
    return !IsCustomLibPathEmpty();
}

void* SearchCustomLibPaths(const char* funcName) {
    // List order is priority: the first entry with the function ends the search, and later entries
    // are not tried.
    for (const auto& entry : g_customLibPath) {
        if (void* addr = FindFuncInCustomLibPath(funcName, entry)) {
            return addr;
        }
    }
    return nullptr;
}

void LogCustomLibNotFound(const char* funcName) {
    ZEB_LOG_INFO("%s is not in custom lib.", funcName);
}

void* FindFuncInCustomLib(const char* funcName) {
    // An empty list returns before the log line, so "not in custom lib" appears only when there
    // were packages to search.
    if (!ShouldSearchCustomLib()) {
        return nullptr;
    }
    if (void* addr = SearchCustomLibPaths(funcName)) {
        return addr;
    }
    LogCustomLibNotFound(funcName);
    return nullptr;
}

bool IsDefaultCustomLibPathEmpty() {
    return g_defaultCustomLibPath.empty();
}

bool ShouldSearchDefaultLib() {
    return !IsDefaultCustomLibPathEmpty();
}

void* SearchDefaultLibPaths(const char* funcName) {
    for (const auto& entry : g_defaultCustomLibPath) {
        if (void* addr = FindFuncInDefaultLibPath(funcName, entry)) {
            return addr;
        }
    }
    return nullptr;
}

void LogDefaultLibNotFound(const char* funcName) {
    ZEB_LOG_INFO("%s is not in default custom lib.", funcName);
}

void* FindFuncInDefaultLib(const char* funcName) {
    if (!ShouldSearchDefaultLib()) {
        return nullptr;
    }
    if (void* addr = SearchDefaultLibPaths(funcName)) {
        return addr;
    }
    LogDefaultLibNotFound(funcName);
    return nullptr;
}

// Null comes back only after all three stages miss; a hit in an earlier stage leaves the later
// ones untouched.
void* GetVexaFuncAddr(const char* funcName) {
    if (void* addr = FindFuncInCustomLib(funcName)) {
        return addr;
    }
    if (void* addr = FindFuncInDefaultLib(funcName)) {
        return addr;
    }
    return GetFuncFromDefaultLib(funcName);
}

// apiName must not be null, since it is copied into a std::string. A function that is not found
// leaves null in its field and does not stop the remaining lookups.
VexaOpFuncs LookupVexaOpFuncs(const char* apiName) {
    VexaOpFuncs funcs;
    funcs.apiName = apiName;
    // For apiName "Foo" this gives "FooGetWorkspaceSize", while the launch function is looked up
    // as plain "Foo".
    funcs.workspaceName = funcs.apiName + "GetWorkspaceSize";
    funcs.workspace = GetVexaFuncAddr(funcs.workspaceName.c_str());
    funcs.launch = GetVexaFuncAddr(apiName);
    // The hook names do not depend on apiName, so each call of this function searches for the same
    // three again.
    funcs.initHook = GetVexaFuncAddr("InitHugeMemThreadLocal");
    funcs.uninitHook = GetVexaFuncAddr("UnInitHugeMemThreadLocal");
    funcs.releaseHook = GetVexaFuncAddr("ReleaseHugeMem");
    return funcs;
}

}  // namespace zeb
