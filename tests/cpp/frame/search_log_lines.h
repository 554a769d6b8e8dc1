// Log lines of the vendor function search (search/find_op_path.cpp), as the
// runtime log parses them, for the frame's tests.
#pragma once

#include <string>

#include "zeb_test_support.h"

namespace searchlog {

inline zebtest::LogLine Warn(const std::string& function, const std::string& message) {
    return {"WARNING", "find_op_path.cpp", function, "[ZEB]:" + message};
}

inline zebtest::LogLine Info(const std::string& function, const std::string& message) {
    return {"INFO", "find_op_path.cpp", function, "[ZEB]:" + message};
}

// The warning of a failed symbol lookup in a library the search opened.
inline zebtest::LogLine DlsymFailed(const std::string& symbol, const std::string& libName, const std::string& error) {
    return Warn("GetVexaFuncAddrInLib", "dlsym " + symbol + " from " + libName + " failed, error:" + error + ".");
}

// The warning of a library the search did not open.
inline zebtest::LogLine DlopenFailed(const std::string& path, const std::string& error) {
    return Warn("GetVexaLibHandler", "dlopen " + path + " failed, error:" + error + ".");
}

}  // namespace searchlog
