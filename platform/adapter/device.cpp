// The `npu` device: the renamed PrivateUse1 backend, its current device per
// thread, streams, device guard and framework hooks.
#include <array>
#include <mutex>

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/CachingHostAllocator.h>
#include <ATen/detail/PrivateUse1HooksInterface.h>
#include <c10/core/DeviceType.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include "internal.h"
#include "kri/kri_runtime.h"
#include "qeltrix/qeltrix.h"

namespace qeltrix::detail {

namespace {
// Each thread starts on device 0 and does not inherit the device of the thread that created it.
// The writers below store only indices from 0 to kDeviceCount - 1, so readers use the value
// without a check.
thread_local c10::DeviceIndex t_device = 0;
}  // namespace

// The parameter is 64 bits wide so that callers can check a value before narrowing it to a
// DeviceIndex.
void check_device_index(int64_t index) {
    TORCH_CHECK(index >= 0 && index < kDeviceCount, "Invalid npu device index ", index, ": there are ",
                static_cast<int>(kDeviceCount), " npu devices");
}

c10::DeviceIndex current_device() {
    return t_device;
}

// The check throws before the store, so a rejected index leaves the thread on its previous device.
void set_current_device(c10::DeviceIndex index) {
    check_device_index(index);
    t_device = index;
}

// A negative index means the calling thread's current device: on a thread set to device 1, -1
// gives 1. The result is a valid device index, which callers rely on when they use it as an array
// subscript.
c10::DeviceIndex resolve_device(c10::DeviceIndex index) {
    if (index < 0) {
        return t_device;
    }
    check_device_index(index);
    return index;
}

namespace {

// The stream id is the same for every request, so two streams of one device compare equal. A
// negative index is resolved now, and a later device change does not move the stream.
c10::Stream device_stream(c10::DeviceIndex index) {
    return c10::Stream(c10::Stream::DEFAULT, c10::Device(c10::DeviceType::PrivateUse1, resolve_device(index)));
}

// An event is the queue position it was recorded at.
struct Event {
    // An event that was never recorded keeps 0, which any completed position reaches, so it counts
    // as done.
    uint64_t position = 0;
};

struct NpuGuardImpl final : c10::impl::DeviceGuardImplInterface {
    c10::DeviceType type() const override { return c10::DeviceType::PrivateUse1; }

    // A device without an index leaves the current one in place. The old device is returned in
    // either case, so a guard can restore it.
    c10::Device exchangeDevice(c10::Device d) const override {
        c10::DeviceIndex old = t_device;
        if (d.index() >= 0 && d.index() != old) {
            set_current_device(d.index());
        }
        return c10::Device(c10::DeviceType::PrivateUse1, old);
    }
    c10::Device getDevice() const override { return c10::Device(c10::DeviceType::PrivateUse1, t_device); }
    void setDevice(c10::Device d) const override { set_current_device(d.index()); }
    // An exception leaving a noexcept function would end the process, so an index out of range is
    // ignored here, where setDevice raises.
    void uncheckedSetDevice(c10::Device d) const noexcept override {
        if (d.index() >= 0 && d.index() < kDeviceCount) {
            t_device = d.index();
        }
    }

    // One stream per device: every request gets it.
    c10::Stream getStream(c10::Device d) const override { return device_stream(d.index()); }
    c10::Stream getDefaultStream(c10::Device d) const override { return device_stream(d.index()); }
    c10::Stream getStreamFromGlobalPool(c10::Device d, bool) const override { return device_stream(d.index()); }
    c10::Stream getNewStream(c10::Device d, int) const override { return device_stream(d.index()); }
    // With one stream per device there is nothing to swap. The stream returned as the previous one
    // equals the default stream of the device, so restoring it later changes nothing.
    c10::Stream exchangeStream(c10::Stream s) const override { return device_stream(s.device_index()); }
    void* getStreamNativeHandle(const c10::Stream s) const override {
        return kriDeviceStream(resolve_device(s.device_index()));
    }

    c10::DeviceIndex deviceCount() const noexcept override { return kDeviceCount; }

    // The first record allocates the event into the caller's slot, and destroyEvent frees it.
    // Recording again overwrites the position. If queue_submitted() is 5 here, queryEvent turns
    // true once queue_completed() reaches 5.
    void record(void** event, const c10::Stream&, const c10::DeviceIndex, const c10::EventFlag) const override {
        if (*event == nullptr) {
            *event = new Event;
        }
        static_cast<Event*>(*event)->position = queue_submitted();
    }
    // A single queue runs every stream in order: nothing to wait for.
    void block(void*, const c10::Stream&) const override {}
    bool queryEvent(void* event) const override {
        return event == nullptr || queue_completed() >= static_cast<Event*>(event)->position;
    }
    // The event holds just a number and no queued command refers to it through this code, so it
    // can be deleted before the queue reaches its position. Deleting null does nothing.
    void destroyEvent(void* event, const c10::DeviceIndex) const noexcept override {
        delete static_cast<Event*>(event);
    }
    // An event already passed returns without synchronising. Otherwise the call synchronises the
    // queue as a whole, since synchronize() is given no position.
    void synchronizeEvent(void* event) const override {
        if (event != nullptr && queue_completed() < static_cast<Event*>(event)->position) {
            synchronize();
        }
    }
    // The positions belong to the one shared queue, so work queued for another device also makes
    // this stream report busy.
    bool queryStream(const c10::Stream&) const override { return queue_completed() >= queue_submitted(); }
    void synchronizeStream(const c10::Stream&) const override { synchronize(); }
    void synchronizeDevice(const c10::DeviceIndex) const override { synchronize(); }
    // Nothing needs recording: free_block tags a block with the queue position at its free, which
    // covers every stream.
    void recordDataPtrOnStream(const c10::DataPtr&, const c10::Stream&) const override {}
};

struct NpuHooks final : at::PrivateUse1HooksInterface {
    bool isBuilt() const override { return true; }
    bool isAvailable() const override { return true; }
    bool hasPrimaryContext(c10::DeviceIndex) const override { return true; }
    void init() const override {}
    c10::DeviceIndex deviceCount() const override { return kDeviceCount; }
    void setCurrentDevice(c10::DeviceIndex device) const override { set_current_device(device); }
    c10::DeviceIndex getCurrentDevice() const override { return t_device; }
    // Unlike the guard's exchangeDevice, a negative index raises here, and the thread then keeps
    // its old device.
    c10::DeviceIndex exchangeDevice(c10::DeviceIndex device) const override {
        c10::DeviceIndex old = t_device;
        set_current_device(device);
        return old;
    }
    c10::DeviceIndex maybeExchangeDevice(c10::DeviceIndex device) const override { return exchangeDevice(device); }

    // Random numbers of npu tensors come from the CPU kernels (through the
    // fallback), so the device generators are CPU generators.
    const at::Generator& getDefaultGenerator(c10::DeviceIndex device_index) const override {
        // The array is built once, on first use, and never destroyed, so the references handed out
        // stay valid until the process ends. Default-constructed generators are undefined, hence
        // the loop that gives each device its own seeded one.
        static std::array<at::Generator, kDeviceCount>* generators = [] {
            auto* g = new std::array<at::Generator, kDeviceCount>;
            for (auto& gen : *g) {
                gen = at::make_generator<at::CPUGeneratorImpl>(c10::detail::getNonDeterministicRandom());
            }
            return g;
        }();
        return (*generators)[resolve_device(device_index)];
    }
    at::Generator getNewGenerator(c10::DeviceIndex) const override {
        return at::make_generator<at::CPUGeneratorImpl>(c10::detail::getNonDeterministicRandom());
    }

    // The lookup goes by address range, so a pointer into the middle of a block finds its device.
    // Pinned host memory, null and unknown addresses all come back as -2 and raise.
    at::Device getDeviceFromPtr(void* data) const override {
        c10::DeviceIndex d = device_of_ptr(data);
        TORCH_CHECK(d >= 0, "The pointer ", data, " is not npu device memory");
        return c10::Device(c10::DeviceType::PrivateUse1, d);
    }
    bool isPinnedPtr(const void* data) const override { return is_pinned_ptr(data); }
    at::Allocator* getPinnedMemoryAllocator() const override { return pinned_allocator(); }
    // The kept bytes, the smaller of the old and new size, are moved by a queued command, so they
    // may not be in place yet when this returns.
    void resizePrivateUse1Bytes(const c10::Storage& storage, size_t newsize) const override {
        resize_storage_bytes(storage, newsize);
    }
};

C10_REGISTER_GUARD_IMPL(PrivateUse1, NpuGuardImpl);

// Runs once at load, in this order.
struct Registration {
    Registration() {
        // If the backend already has a name, that name is kept, because the framework rejects
        // renaming it to a different one.
        if (!c10::is_privateuse1_backend_registered()) {
            c10::register_privateuse1_backend("npu");
        }
        // Both allocators are function-local statics built on first call, so they are ready here
        // whatever the order in which other source files initialise their globals.
        c10::SetAllocator(c10::DeviceType::PrivateUse1, device_allocator());
        at::setHostAllocator(c10::DeviceType::PrivateUse1, pinned_allocator());
        // The framework keeps this raw pointer, so the hooks object must live as long as the
        // process.
        at::RegisterPrivateUse1HooksInterface(new NpuHooks);
    }
} g_registration;

}  // namespace
}  // namespace qeltrix::detail

namespace qeltrix::utils {
c10::DeviceType get_npu_device_type() {
    return c10::DeviceType::PrivateUse1;
}
}  // namespace qeltrix::utils

namespace c10_npu {

void* NPUStream::stream(bool) const {
    // The runtime's stream of the device: launches name their device by it.
    return kriDeviceStream(qeltrix::detail::resolve_device(stream_.device_index()));
}

NPUStream getCurrentNPUStream(c10::DeviceIndex device_index) {
    return NPUStream(qeltrix::detail::device_stream(device_index));
}

// The runtime answers with an integer, and any nonzero value counts as on.
bool option::OptionsManager::isKRIGlobalLogOn(kriLogLevel level) {
    return kriLogLevelEnabled(level) != 0;
}

}  // namespace c10_npu
