// The runtime's application log: one line per call, appended to the file
// named by TEVRAN_LOG_FILE (else stderr), for levels at or above
// TEVRAN_LOG_LEVEL (unset: off).
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
    FILE* out = stderr;
    if (!s.path.empty()) {
        out = std::fopen(s.path.c_str(), "a");
        if (out == nullptr) {
            out = stderr;
        }
    }
    std::fprintf(out, "[%s] %s:%u %s: %s\n", LevelName(level), file != nullptr ? file : "?", line,
                 function != nullptr ? function : "?", text);
    if (out != stderr) {
        std::fclose(out);
    } else {
        std::fflush(out);
    }
}

}  // extern "C"
