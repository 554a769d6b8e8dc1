// Test and benchmark controls, as C++ functions and as operators of the
// adapter's own namespace for Python.
#include <optional>
#include <string>
#include <vector>

#include <torch/library.h>

#include "internal.h"
#include "qeltrix/testing.h"

namespace qeltrix::testing {

int current_device() {
    return detail::current_device();
}
// The int is checked before it is narrowed. c10::DeviceIndex has 8 bits, so 256 cast first would
// become 0 and select device 0 instead of raising.
void set_device(int device) {
    detail::check_device_index(device);
    detail::set_current_device(static_cast<c10::DeviceIndex>(device));
}
int device_count() {
    return detail::kDeviceCount;
}

}  // namespace qeltrix::testing

namespace {

using namespace qeltrix::testing;

// An unknown name raises here, before the caller has passed a mode on, so the current mode stays
// as it was.
QueueMode parse_queue_mode(const std::string& mode) {
    auto named = qeltrix::detail::queue_mode_named(mode);
    TORCH_CHECK(named.has_value(), "Unknown queue mode '", mode, "': expected sync or async");
    return *named;
}

PoisonMode parse_poison_mode(const std::string& mode) {
    auto named = qeltrix::detail::poison_mode_named(mode);
    TORCH_CHECK(named.has_value(), "Unknown poison mode '", mode, "': expected off, poison or free");
    return *named;
}

// Off leaves the switch for the last return, which gives the function a result on every path.
std::string poison_mode_name() {
    switch (poison_mode()) {
        case PoisonMode::Poison: return "poison";
        case PoisonMode::Free: return "free";
        case PoisonMode::Off: break;
    }
    return "off";
}

at::Tensor empty_with_format_op(std::vector<int64_t> size, c10::ScalarType dtype, int64_t format, int64_t device) {
    return at_npu::native::empty_with_format(
        size,
        at::TensorOptions().dtype(dtype).device(c10::DeviceType::PrivateUse1, static_cast<c10::DeviceIndex>(device)),
        format, false);
}

// A command for tests: raises `error` when given, else returns `status`.
void submit_op(const std::string& name, int64_t status, std::optional<std::string> error) {
    at_npu::native::OpCommand cmd;
    cmd.Name(name);
    // The handler may run after this function has returned, so it owns its data: status is copied
    // and the error text is moved in.
    cmd.SetCustomHandler([status, error = std::move(error)]() -> int {
        // The message argument is evaluated only when the check fails, so the optional is
        // dereferenced only when it holds a text. An error takes precedence: with status 7 and an
        // error both given, this raises and 7 is not returned.
        TORCH_CHECK(!error.has_value(), *error);
        return static_cast<int>(status);
    });
    cmd.Run();
}

}  // namespace

// Operator schemas carry integers as int64_t, so the lambdas convert to and from the int used by
// the C++ functions.
TORCH_LIBRARY(qeltrix, m) {
    m.def("set_format(Tensor t, int format) -> ()", [](const at::Tensor& t, int64_t format) { set_format(t, format); });
    m.def("get_format(Tensor t) -> int", [](const at::Tensor& t) { return at_npu::native::get_npu_format(t); });
    // The schema has no unsigned type. The address travels as a signed integer, and the cast back
    // restores the same bits.
    m.def("format_at(int address) -> int", [](int64_t address) { return format_at(static_cast<uintptr_t>(address)); });
    m.def("queue_hold() -> ()", [] { queue_hold(); });
    m.def("queue_release() -> ()", [] { queue_release(); });
    m.def("queue_held() -> bool", [] { return queue_held(); });
    m.def("queue_pending() -> int", [] { return queue_pending(); });
    m.def("queue_depth() -> int", [] { return queue_depth(); });
    m.def("set_queue_depth(int depth) -> ()", [](int64_t depth) { set_queue_depth(depth); });
    m.def("synchronize() -> ()", [] { synchronize(); });
    m.def("submit(str name, int status=0, str? error=None) -> ()", &submit_op);
    m.def("set_queue_mode(str mode) -> ()", [](const std::string& mode) { set_queue_mode(parse_queue_mode(mode)); });
    m.def("queue_mode() -> str", [] { return std::string(queue_mode() == QueueMode::Sync ? "sync" : "async"); });
    // Switching to free also releases the blocks cached in every pool at once.
    m.def("set_poison_mode(str mode) -> ()", [](const std::string& mode) { set_poison_mode(parse_poison_mode(mode)); });
    m.def("poison_mode() -> str", [] { return poison_mode_name(); });
    // A negative device selects the pinned host pool here and in pending_bytes, not the current
    // device.
    m.def("live_bytes(int device) -> int", [](int64_t device) { return live_bytes(static_cast<int>(device)); });
    // This read has an effect: blocks the queue has already passed are reclaimed first, so the sum
    // covers only those still waiting.
    m.def("pending_bytes(int device) -> int", [](int64_t device) { return pending_bytes(static_cast<int>(device)); });
    m.def("set_capacity(int bytes) -> ()", [](int64_t bytes) { set_capacity(bytes); });
    m.def("capacity() -> int", [] { return capacity(); });
    // Negative values are all stored as -1, meaning no limit: after set_host_limit(-5),
    // host_limit() returns -1.
    m.def("set_host_limit(int bytes) -> ()", [](int64_t bytes) { set_host_limit(bytes); });
    m.def("host_limit() -> int", [] { return host_limit(); });
    m.def("host_bytes() -> int", [] { return host_bytes(); });
    m.def("current_device() -> int", [] { return static_cast<int64_t>(current_device()); });
    m.def("set_device(int device) -> ()", [](int64_t device) { set_device(static_cast<int>(device)); });
    m.def("device_count() -> int", [] { return static_cast<int64_t>(device_count()); });
    m.def("empty_with_format(int[] size, ScalarType dtype, int format, int device=-1) -> Tensor",
          &empty_with_format_op);
}
