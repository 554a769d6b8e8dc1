// The cold half of device_guard.h: the error messages of the device and
// dtype checks, with the argument names read from the registered schema.
#include "dispatch/device_guard.h"

#include <string>
#include <string_view>

#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

namespace zeb {

namespace {

std::string NameOf(const c10::FunctionSchema& schema, size_t index) {
    const auto& arguments = schema.arguments();
    return index < arguments.size() ? arguments[index].name() : "argument " + std::to_string(index);
}

// The name of `op`'s argument `index` in its registered schema.
std::string ArgumentName(OpName op, size_t index) {
    const auto handle = c10::Dispatcher::singleton().findSchema({std::string(op.ns) + "::" + op.op, ""});
    if (!handle.has_value()) {
        return "argument " + std::to_string(index);
    }
    return NameOf(handle->schema(), index);
}

std::string ElementSuffix(int64_t element) {
    return element < 0 ? std::string() : "[" + std::to_string(element) + "]";
}

// The operator's name without its namespace, as users call it.
std::string_view BareName(const std::string& qualified) {
    std::string_view name = qualified;
    const size_t colons = name.rfind("::");
    if (colons != std::string_view::npos) {
        name.remove_prefix(colons + 2);
    }
    return name;
}
}  // namespace

void CheckTensorDevice(OpName op, size_t index, int64_t element, c10::Device expected, c10::Device actual) {
    TORCH_CHECK(actual == expected, op.op, ": expected all tensors on ", expected, ", but ", ArgumentName(op, index),
                ElementSuffix(element), " is on ", actual);
}

void CheckDtypeArgument(OpName op, size_t index, int64_t value) {
    TORCH_CHECK(IsDtypeCode(value), op.op, ": ", ArgumentName(op, index), " must be a valid dtype, but got ", value);
}

void CheckDtypeArgument(const c10::OperatorHandle& op, size_t index, int64_t value) {
    TORCH_CHECK(IsDtypeCode(value), BareName(op.operator_name().name), ": ", NameOf(op.schema(), index),
                " must be a valid dtype, but got ", value);
}

c10::Device CurrentNpuDevice() {
    return c10::impl::getDeviceGuardImpl(c10::DeviceType::PrivateUse1)->getDevice();
}

}  // namespace zeb
