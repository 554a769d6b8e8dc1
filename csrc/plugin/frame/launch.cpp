// The cold parts of the launch: workspace allocation when memory runs
// short, and finding the runtime's error-text setter.
#include "frame/launch.h"

#include <dlfcn.h>

#include <cstdint>
#include <limits>

#include <c10/core/Allocator.h>
#include <c10/core/CachingDeviceAllocator.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

namespace zeb {

std::exception_ptr ReclaimDeviceMemory() {
    const c10::DeviceType type = qeltrix::utils::get_npu_device_type();
    std::exception_ptr error;
    // Queued launches give back their workspace and number copies when
    // they have run. The wait is a synchronising operation: it reports an
    // earlier command's failure, which is the caller's to raise.
    try {
        const c10::impl::DeviceGuardImplInterface* guard = c10::impl::getDeviceGuardImpl(type);
        guard->synchronizeDevice(guard->getDevice().index());
    } catch (...) {
        error = std::current_exception();
    }
    if (auto* allocator = dynamic_cast<c10::DeviceAllocator*>(c10::GetAllocator(type))) {
        allocator->emptyCache();
    }
    return error;
}

void* AllocateWorkspace(uint64_t size, at::Tensor& holder, std::string_view apiName, std::exception_ptr& deviceError) {
    if (size == 0) {
        return nullptr;
    }
    // Sizes are signed in the framework.
    TORCH_CHECK_WITH(OutOfMemoryError, size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), apiName,
                     ": the workspace of ", size, " bytes does not fit in device memory");
    const auto options = at::TensorOptions().dtype(at::kByte).device(qeltrix::utils::get_npu_device_type());
    const int64_t bytes = static_cast<int64_t>(size);
    try {
        holder = at::empty({bytes}, options);
    } catch (const c10::OutOfMemoryError&) {
        deviceError = ReclaimDeviceMemory();
        try {
            holder = at::empty({bytes}, options);
        } catch (const c10::OutOfMemoryError& again) {
            if (deviceError) {
                // The earlier failure first; this call's would repeat.
                std::rethrow_exception(std::exchange(deviceError, nullptr));
            }
            TORCH_CHECK_WITH(OutOfMemoryError, false, apiName, ": the workspace of ", size,
                             " bytes does not fit in device memory\n", again.msg());
        }
    }
    return StorageBase(holder);
}

void* FindFunctionBeside(const void* anchor, const char* name) {
    Dl_info where{};
    if (dladdr(anchor, &where) == 0 || where.dli_fname == nullptr) {
        return nullptr;
    }
    // Already loaded: this only takes a reference, dropped again below.
    void* handle = dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        dlerror();
        return nullptr;
    }
    void* addr = dlsym(handle, name);
    Dl_info found{};
    // The search covers the library's dependencies too: only its own counts.
    if (addr != nullptr && (dladdr(addr, &found) == 0 || found.dli_fbase != where.dli_fbase)) {
        addr = nullptr;
    }
    dlerror();
    dlclose(handle);
    return addr;
}

}  // namespace zeb
