// Helpers of the adapter tests: a fixture that leaves the simulated device
// as it found it, and error capture.
#pragma once

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"

namespace adapter_test {

inline c10::Device npu(c10::DeviceIndex index = -1) {
    return c10::Device(c10::DeviceType::PrivateUse1, index);
}

// Drains the queue and drops an error some earlier test left pending.
inline void settle() {
    qeltrix::testing::queue_release();
    try {
        qeltrix::testing::synchronize();
    } catch (...) {
    }
}

class DeviceState {
public:
    DeviceState()
        : mode_(qeltrix::testing::queue_mode()),
          poison_(qeltrix::testing::poison_mode()),
          capacity_(qeltrix::testing::capacity()),
          device_(qeltrix::testing::current_device()) {
        settle();
    }
    ~DeviceState() {
        settle();
        qeltrix::testing::set_queue_mode(mode_);
        qeltrix::testing::set_poison_mode(poison_);
        qeltrix::testing::set_capacity(capacity_);
        qeltrix::testing::set_device(device_);
    }

private:
    qeltrix::testing::QueueMode mode_;
    qeltrix::testing::PoisonMode poison_;
    int64_t capacity_;
    int device_;
};

// The text of the error `f` raises (c10::Error::msg() or what()).
template <class Error = c10::Error, class F>
std::string error_of(F&& f) {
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

}  // namespace adapter_test
