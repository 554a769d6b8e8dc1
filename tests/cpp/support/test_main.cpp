#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vexa/vexa_trace.h"

int main(int argc, char** argv) {
    // The tests read the vendor stand-in's call record, which is off by
    // default; children started with RunChild inherit the variable. A child
    // that checks the defaults sets ZEB_PLATFORM_DEFAULTS=1.
    const char* defaults = std::getenv("ZEB_PLATFORM_DEFAULTS");
    if (defaults == nullptr || std::strcmp(defaults, "1") != 0) {
        setenv("VEXA_RECORD", "1", 0);
        const char* record = std::getenv("VEXA_RECORD");
        vexaSetRecord(record != nullptr && std::strcmp(record, "1") == 0 ? 1 : 0);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
