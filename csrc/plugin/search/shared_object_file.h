// Whether a file can be handed to the loader without taking the process
// down: the loader maps a library's segments as the file's headers describe
// them, and touching a page past the end of a truncated file raises SIGBUS.
#pragma once

#include <optional>
#include <string>

namespace zeb {

// Nothing when `path` is an ELF shared object of this machine's class and
// byte order whose program headers and segments lie inside the file; else
// why not, as "<path>: <reason>" (the form of the loader's own errors).
std::optional<std::string> SharedObjectFault(const std::string& path);

}  // namespace zeb
