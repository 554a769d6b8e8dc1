// The platform variables of the simulated device, read once. A variable set
// to a value the device does not accept is refused: every device operation
// raises an error naming it, so that a typo never quietly gives another
// configuration. Unset or empty means the default.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <c10/util/Exception.h>

#include "internal.h"

namespace qeltrix::detail {
namespace {

constexpr uint64_t kDefaultQueueDepth = 1024;
constexpr int64_t kMaxDefaultCapacity = int64_t{8} << 30;

bool same_text(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// A whole decimal number in [low, high], nothing else (no sign for 0 or
// more, no blanks, no overflow).
std::optional<int64_t> whole_number(const char* text, int64_t low, int64_t high) {
    if (*text < '0' || *text > '9') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) {
        return std::nullopt;
    }
    return v;
}

// A quarter of the machine's memory per device, so that both devices full
// take at most half of it, and at most 8 GiB.
int64_t default_capacity() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) {
        return kMaxDefaultCapacity;
    }
    return std::min(kMaxDefaultCapacity, static_cast<int64_t>(pages) / 4 * page);
}

Settings read_settings() {
    Settings s{testing::QueueMode::Async, kDefaultQueueDepth, default_capacity(), testing::PoisonMode::Off, ""};
    const auto refuse = [&s](const char* name, const char* value, const char* expected) {
        if (s.error.empty()) {
            s.error = std::string(name) + "='" + value + "' is not accepted: expected " + expected;
        }
    };
    const auto variable = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    if (const char* v = variable("QELTRIX_QUEUE_MODE")) {
        if (auto mode = queue_mode_named(v)) {
            s.queue_mode = *mode;
        } else {
            refuse("QELTRIX_QUEUE_MODE", v, "sync or async, in any case");
        }
    }
    if (const char* v = variable("QELTRIX_QUEUE_DEPTH")) {
        if (auto depth = whole_number(v, 1, static_cast<int64_t>(kMaxQueueDepth))) {
            s.queue_depth = static_cast<uint64_t>(*depth);
        } else {
            refuse("QELTRIX_QUEUE_DEPTH", v, "a whole number from 1 to 65536");
        }
    }
    if (const char* v = variable("QELTRIX_DEVICE_CAPACITY")) {
        if (auto bytes = whole_number(v, 0, INT64_MAX)) {
            s.capacity = *bytes;
        } else {
            refuse("QELTRIX_DEVICE_CAPACITY", v, "a whole number of bytes");
        }
    }
    if (const char* v = variable("QELTRIX_ALLOC_POISON")) {
        if (auto mode = poison_mode_named(v)) {
            s.poison = *mode;
        } else {
            refuse("QELTRIX_ALLOC_POISON", v, "off, poison or free, in any case");
        }
    }
    return s;
}

}  // namespace

std::optional<testing::QueueMode> queue_mode_named(std::string_view name) {
    if (same_text(name, "sync")) {
        return testing::QueueMode::Sync;
    }
    if (same_text(name, "async")) {
        return testing::QueueMode::Async;
    }
    return std::nullopt;
}

std::optional<testing::PoisonMode> poison_mode_named(std::string_view name) {
    if (same_text(name, "off")) {
        return testing::PoisonMode::Off;
    }
    if (same_text(name, "poison")) {
        return testing::PoisonMode::Poison;
    }
    if (same_text(name, "free")) {
        return testing::PoisonMode::Free;
    }
    return std::nullopt;
}

const Settings& settings() {
    static const Settings s = read_settings();
    return s;
}

void check_settings() {
    const Settings& s = settings();
    TORCH_CHECK(s.error.empty(), s.error);
}

}  // namespace qeltrix::detail
