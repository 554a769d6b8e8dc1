// The runtime's application log: one line per call, appended to the file
// named by TEVRAN_LOG_FILE (else stderr), for levels at or above
// TEVRAN_LOG_LEVEL (unset: off).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kri/kri_runtime.h"

namespace {

const char* LevelName(int32_t level) {
    switch (level) {
        case KRI_LOG_DEBUG: return "DEBUG";
        case KRI_LOG_INFO: return "INFO";
        case KRI_LOG_WARNING: return "WARNING";
        case KRI_LOG_ERROR: return "ERROR";
        default: return "UNKNOWN";
    }
}

struct LogState {
    std::mutex mu;
    std::string path;
    bool warned = false;  // about `path`, once
    std::atomic<int32_t> minLevel{-1};

    LogState() {
        const char* level = std::getenv("TEVRAN_LOG_LEVEL");
        if (level != nullptr && *level != '\0') {
            char* end = nullptr;
            long v = std::strtol(level, &end, 10);
            if (end != level && *end == '\0' && v >= KRI_LOG_DEBUG && v <= KRI_LOG_ERROR) {
                minLevel = static_cast<int32_t>(v);
            }
        }
        const char* file = std::getenv("TEVRAN_LOG_FILE");
        if (file != nullptr) {
            path = file;
        }
    }
};

LogState& State() {
    static LogState* state = new LogState;  // outlives every static destructor
    return *state;
}

// The log file for one line, or stderr. Only a regular file (or a
// character device such as /dev/null) is written to, and it is opened
// without blocking: a FIFO nobody reads would otherwise hold the process in
// open() for ever. Anything else goes to stderr, with one warning.
FILE* OpenLog(LogState& s) {
    if (s.path.empty()) {
        return stderr;
    }
    const auto writable = [](const struct stat& st) { return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode); };
    const char* reason = "not a regular file";
    struct stat st {};
    if (stat(s.path.c_str(), &st) != 0 || writable(st)) {
        const int fd = open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            reason = std::strerror(errno);
        } else if (fstat(fd, &st) == 0 && writable(st)) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (FILE* f = fdopen(fd, "a")) {
                return f;
            }
            reason = std::strerror(errno);
            close(fd);
        } else {
            close(fd);
        }
    }
    if (!s.warned) {
        s.warned = true;
        std::fprintf(
            stderr,
            "[WARNING] tevrancl.cpp kriAppLog: cannot log to TEVRAN_LOG_FILE %s (%s); logging to standard error\n",
            s.path.c_str(), reason);
    }
    return stderr;
}

}  // namespace

extern "C" {

int32_t kriLogLevelEnabled(int32_t level) {
    int32_t min = State().minLevel.load(std::memory_order_relaxed);
    return (min >= 0 && level >= min) ? 1 : 0;
}

void kriLogConfigure(int32_t level, const char* path) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.minLevel = level;
    s.path = path != nullptr ? path : "";
    s.warned = false;
}

void kriAppLog(int32_t level, const char* file, const char* function, uint32_t line, const char* format, ...) {
    if (!kriLogLevelEnabled(level)) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
    va_end(args);

    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    FILE* out = OpenLog(s);
    std::fprintf(out, "[%s] %s:%u %s: %s\n", LevelName(level), file != nullptr ? file : "?", line,
                 function != nullptr ? function : "?", text);
    if (out != stderr) {
        std::fclose(out);
    } else {
        std::fflush(out);
    }
}

}  // extern "C"
