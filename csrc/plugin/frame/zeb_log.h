// The library's only output: lines of the runtime's application log, each
// written only when the log is on for its level, each tagged "[ZEB]:".
#pragma once

#include "kri/kri_runtime.h"
#include "qeltrix/qeltrix.h"

#define ZEB_LOG(level, fmt, ...)                                                              \
    do {                                                                                      \
        if (c10_npu::option::OptionsManager::isKRIGlobalLogOn(level)) {                       \
            kriAppLog(level, __FILE_NAME__, __func__, __LINE__, "[ZEB]:" fmt, ##__VA_ARGS__); \
        }                                                                                     \
    } while (0)
#define ZEB_LOG_INFO(fmt, ...) ZEB_LOG(KRI_LOG_INFO, fmt, ##__VA_ARGS__)
#define ZEB_LOG_WARN(fmt, ...) ZEB_LOG(KRI_LOG_WARNING, fmt, ##__VA_ARGS__)
