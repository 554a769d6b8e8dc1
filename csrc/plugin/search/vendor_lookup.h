// Finding a vendor function by name: custom packages, then vendor packages,
// then the default library; and the per-operator cache of one operator's
// functions. Everything here runs once per operator and name, so it lives
// in vendor_lookup.cpp.
#pragma once

#include <string>

namespace zeb {

// File name of the default vendor operator library.
inline const char* GetVexaLibName() {
    return "libvexa.so";
}

void* GetVexaLibHandler(const std::string& path);
void* GetVexaFuncAddrInLib(void* handle, const std::string& libName, const char* funcName);
void* GetFuncFromDefaultLib(const char* funcName);

bool IsCustomLibPathEmpty();
bool ShouldSearchCustomLib();
void* SearchCustomLibPaths(const char* funcName);
void LogCustomLibNotFound(const char* funcName);
void* FindFuncInCustomLib(const char* funcName);
bool IsDefaultCustomLibPathEmpty();
bool ShouldSearchDefaultLib();
void* SearchDefaultLibPaths(const char* funcName);
void LogDefaultLibNotFound(const char* funcName);
void* FindFuncInDefaultLib(const char* funcName);

// Custom packages, then vendor packages, then the default library.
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
