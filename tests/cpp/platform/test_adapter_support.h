// Helpers of the adapter tests; the device-state fixture and error capture
// are zebtest's, shared with the library's tests.
#pragma once

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"
#include "zeb_test_support.h"

namespace adapter_test {

inline c10::Device npu(c10::DeviceIndex index = -1) {
    return c10::Device(c10::DeviceType::PrivateUse1, index);
}

}  // namespace adapter_test
