// The checks of shared_object_file.h: the ELF header and the program
// headers, read from the file itself before the loader sees it.
#include "search/shared_object_file.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zeb {

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kClass = ELFCLASS64;
constexpr const char* kClassName = "64-bit";
#else
constexpr unsigned char kClass = ELFCLASS32;
constexpr const char* kClassName = "32-bit";
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
constexpr const char* kDataName = "little-endian";
#else
constexpr unsigned char kData = ELFDATA2MSB;
constexpr const char* kDataName = "big-endian";
#endif

// Reads exactly `size` bytes at `offset`; false with errno set (0 when the
// file ended first).
bool ReadAt(int fd, void* out, size_t size, off_t offset) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = pread(fd, bytes, size, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = 0;
            }
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// The pieces joined. (Chains of operator+ draw false out-of-bounds
// warnings from GCC 12 once inlined.)
std::string Join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) {
        out.append(piece);
    }
    return out;
}

std::string ReadFailure() {
    return Join({"cannot be read: ", errno != 0 ? std::strerror(errno) : "file too short"});
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The reason why a file of `fileSize` bytes is no loadable shared object,
// or "" when it is one.
std::string Fault(int fd, uint64_t fileSize) {
    Ehdr header{};
    if (fileSize < sizeof(header)) {
        return "file too short";
    }
    if (!ReadAt(fd, &header, sizeof(header), 0)) {
        return ReadFailure();
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return "not an ELF file";
    }
    if (header.e_ident[EI_CLASS] != kClass) {
        return Join({"not a ", kClassName, " ELF file"});
    }
    if (header.e_ident[EI_DATA] != kData) {
        return Join({"not a ", kDataName, " ELF file"});
    }
    if (header.e_type != ET_DYN) {
        return Join({"not a shared object (ELF type ", std::to_string(header.e_type), ")"});
    }
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum == PN_XNUM) {
        return "no program headers the loader can read";
    }
    const uint64_t tableBytes = uint64_t{header.e_phnum} * sizeof(Phdr);
    if (header.e_phoff > fileSize || tableBytes > fileSize - header.e_phoff) {
        return Join(
            {"truncated: the program headers end past the end of the file (", std::to_string(fileSize), " bytes)"});
    }
    std::vector<Phdr> segments(header.e_phnum);
    if (!ReadAt(fd, segments.data(), tableBytes, static_cast<off_t>(header.e_phoff))) {
        return ReadFailure();
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        const Phdr& s = segments[i];
        if (s.p_filesz == 0) {
            continue;
        }
        if (s.p_offset > fileSize || s.p_filesz > fileSize - s.p_offset) {
            return Join({"truncated: segment ", std::to_string(i), " ends past the end of the file (",
                         std::to_string(fileSize), " bytes)"});
        }
    }
    return "";
}

}  // namespace

std::optional<std::string> SharedObjectFault(const std::string& path) {
    std::string fault;
    // Without waiting: the file may have been swapped for a FIFO since it
    // was found to be a regular one.
    const Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat info {};
    if (file.fd < 0) {
        fault = Join({"cannot be opened: ", std::strerror(errno)});
    } else if (fstat(file.fd, &info) != 0) {
        fault = Join({"cannot be read: ", std::strerror(errno)});
    } else if (!S_ISREG(info.st_mode)) {
        fault = "not a regular file";
    } else {
        fault = Fault(file.fd, static_cast<uint64_t>(info.st_size));
    }
    if (fault.empty()) {
        return std::nullopt;
    }
    return Join({path, ": ", fault});
}

}  // namespace zeb
