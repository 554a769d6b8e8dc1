// Helpers shared by the C++ tests: the build folder, the simulated device and
// its state, error texts, the vendor stand-in's call record, the runtime log,
// child processes with their own environment.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kri/kri_handles.h"
#include "qeltrix/testing.h"
#include "vexa/vexa_trace.h"

namespace zebtest {

inline std::string BuildDir() {
    const char* dir = std::getenv("ZEB_BUILD_DIR");
    return dir != nullptr ? dir : ZEB_BUILD_DIR;
}

inline std::string LibDir() {
    return BuildDir() + "/lib";
}

// The simulated device (the current one).
inline const c10::Device kNpu(c10::DeviceType::PrivateUse1);

// Drains the queue and drops an error some earlier test left pending.
inline void Settle() {
    qeltrix::testing::queue_release();
    try {
        qeltrix::testing::synchronize();
    } catch (...) {
    }
}

// Leaves the simulated device as it found it: queue and poison modes,
// capacity and current device, with nothing queued or pending either side.
class DeviceState {
public:
    DeviceState()
        : mode_(qeltrix::testing::queue_mode()),
          poison_(qeltrix::testing::poison_mode()),
          capacity_(qeltrix::testing::capacity()),
          device_(qeltrix::testing::current_device()) {
        Settle();
    }
    ~DeviceState() {
        Settle();
        qeltrix::testing::set_queue_mode(mode_);
        qeltrix::testing::set_poison_mode(poison_);
        qeltrix::testing::set_capacity(capacity_);
        qeltrix::testing::set_device(device_);
    }
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

private:
    qeltrix::testing::QueueMode mode_;
    qeltrix::testing::PoisonMode poison_;
    int64_t capacity_;
    int device_;
};

// The text of the error `f` raises: c10::Error::msg() (without the source
// note) for the framework's errors, what() for others.
template <class Error = c10::Error, class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        if constexpr (std::is_base_of_v<c10::Error, Error>) {
            return e.msg();
        } else {
            return e.what();
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return "<wrong exception type>";
    }
    ADD_FAILURE() << "no error raised";
    return "<no error>";
}

// The vendor stand-in's record, parsed.
inline nlohmann::json VexaCalls() {
    char* text = vexaTraceJson();
    nlohmann::json calls = nlohmann::json::parse(text);
    vexaTraceFree(text);
    return calls;
}

inline std::vector<nlohmann::json> VexaCalls(const std::string& kind, const std::string& op = "") {
    std::vector<nlohmann::json> out;
    for (const auto& call : VexaCalls()) {
        if (call["kind"] == kind && (op.empty() || call["op"] == op)) {
            out.push_back(call);
        }
    }
    return out;
}

// Clears the vendor record and faults for one test.
struct VexaReset {
    VexaReset() {
        vexaTraceClear();
        vexaClearFaults();
    }
    ~VexaReset() { vexaClearFaults(); }
};

// One line of the runtime log, "[LEVEL] file:line function: message",
// without its line number (which moves with every edit of the file).
struct LogLine {
    std::string level;
    std::string file;
    std::string function;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
    *os << "[" << l.level << "] " << l.file << ":N " << l.function << ": " << l.message;
}

// A line not in the log's format keeps its whole text as the message.
inline LogLine ParseLogLine(const std::string& text) {
    const LogLine other{"", "", "", text};
    const auto allIn = [](const std::string& s, char lo, char hi) {
        if (s.empty()) {
            return false;
        }
        for (char ch : s) {
            if (ch < lo || ch > hi) {
                return false;
            }
        }
        return true;
    };
    // "[LEVEL] "
    const size_t close = text.find("] ");
    if (text.empty() || text[0] != '[' || close == std::string::npos) {
        return other;
    }
    const std::string level = text.substr(1, close - 1);
    // "file:line "
    const size_t fileStart = close + 2;
    const size_t colon = text.find_first_of(" :", fileStart);
    if (colon == std::string::npos || text[colon] != ':' || colon == fileStart) {
        return other;
    }
    const size_t lineEnd = text.find(' ', colon + 1);
    if (lineEnd == std::string::npos) {
        return other;
    }
    // "function: message"; the function has no blank, so it ends at the first.
    const size_t functionStart = lineEnd + 1;
    const size_t blank = text.find(' ', functionStart);
    if (blank == std::string::npos || blank < functionStart + 2 || text[blank - 1] != ':') {
        return other;
    }
    if (!allIn(level, 'A', 'Z') || !allIn(text.substr(colon + 1, lineEnd - colon - 1), '0', '9')) {
        return other;
    }
    return LogLine{level, text.substr(fileStart, colon - fileStart),
                   text.substr(functionStart, blank - 1 - functionStart), text.substr(blank + 1)};
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<LogLine> ReadLog(const std::string& path) {
    std::vector<LogLine> lines;
    for (const std::string& line : ReadLines(path)) {
        lines.push_back(ParseLogLine(line));
    }
    return lines;
}

// The loader's text for a symbol missing from the library at `path`.
inline std::string UndefinedSymbol(const std::string& path, const std::string& symbol) {
    return path + ": undefined symbol: " + symbol;
}

// Turns the runtime log on at `level` into a fresh file; off again on exit.
class LogCapture {
public:
    explicit LogCapture(int level) {
        char name[] = "/tmp/zeb_log_XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path_ = name;
        kriLogConfigure(level, path_.c_str());
    }
    ~LogCapture() {
        kriLogConfigure(-1, nullptr);
        std::remove(path_.c_str());
    }
    std::vector<std::string> Lines() const { return ReadLines(path_); }
    std::vector<LogLine> Parsed() const { return ReadLog(path_); }
    // Lines whose text contains `needle`.
    size_t Count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& line : Lines()) {
            n += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    std::string path_;
};

struct ChildResult {
    int exitCode = -1;
    std::string output;
};

// Runs this test binary again with a gtest filter and extra environment;
// ZEB_CHILD=1 tells child-only tests that they are in their own process.
inline ChildResult RunChild(const std::string& filter, const std::map<std::string, std::string>& env) {
    char outName[] = "/tmp/zeb_child_XXXXXX";
    int fd = mkstemp(outName);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("ZEB_CHILD", "1", 1);
        for (const auto& [key, value] : env) {
            if (value == "<unset>") {
                unsetenv(key.c_str());
            } else {
                setenv(key.c_str(), value.c_str(), 1);
            }
        }
        std::string filterArg = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "child", filterArg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    ChildResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(outName);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    std::remove(outName);
    return result;
}

// Runs one child-only test in its own process and expects it to pass.
inline void ExpectChildPasses(const std::string& filter, const std::map<std::string, std::string>& env) {
    ChildResult child = RunChild(filter, env);
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

inline bool InChild() {
    const char* child = std::getenv("ZEB_CHILD");
    return child != nullptr && std::string(child) == "1";
}

// Child-only tests skip themselves when run directly.
#define ZEB_CHILD_ONLY()                               \
    do {                                               \
        if (!::zebtest::InChild()) {                   \
            GTEST_SKIP() << "runs in its own process"; \
        }                                              \
    } while (0)

// Expects `stmt` to throw a c10::Error whose message (without the
// framework's trailing source note) is exactly `msg`.
#define EXPECT_TORCH_ERROR(stmt, expected)                                 \
    do {                                                                   \
        try {                                                              \
            stmt;                                                          \
            ADD_FAILURE() << "expected an error: " << (expected);          \
        } catch (const c10::Error& zebError) {                             \
            EXPECT_EQ(std::string(zebError.msg()), std::string(expected)); \
        }                                                                  \
    } while (0)

}  // namespace zebtest
