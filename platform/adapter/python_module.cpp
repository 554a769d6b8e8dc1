// In a Python process, the framework's Python layer needs a `torch.npu`
// runtime module before it moves tensors to the device. We register a small
// one at load, through the interpreter's C API found at run time, so that
// the library never links Python (C++ processes load it too).
#include <dlfcn.h>

namespace {

// Runs in a namespace of its own, not in __main__.
constexpr const char* kModuleSource = R"PY(exec(r'''
def _qeltrix_register_npu_module():
    import sys
    torch = sys.modules.get("torch")
    if torch is None or hasattr(torch, "npu"):
        return
    import types
    m = types.ModuleType("torch.npu")
    ops = lambda: torch.ops.qeltrix

    def _index(device):
        if isinstance(device, int):
            return device
        return torch.device(device).index

    m._lazy_init = lambda: None
    m.is_initialized = lambda: True
    m.is_available = lambda: True
    m._is_in_bad_fork = lambda: False
    m.device_count = lambda: ops().device_count()
    m.current_device = lambda: ops().current_device()
    m.set_device = lambda device: ops().set_device(_index(device))
    m.synchronize = lambda device=None: ops().synchronize()
    # Random numbers of npu tensors come from the CPU kernels, whose
    # generator torch.manual_seed already seeds: every device's generator
    # state is the CPU generator's (torch.random.fork_rng saves and restores
    # it through these).
    m.manual_seed = lambda seed: None
    m.manual_seed_all = lambda seed: None
    m.get_rng_state = lambda device="npu": torch.get_rng_state()
    m.set_rng_state = lambda new_state, device="npu": torch.set_rng_state(new_state)

    class device:
        """Context manager that makes `device` current inside it (None or a
        negative index changes nothing)."""

        def __init__(self, device):
            index = None if device is None else _index(device)
            self.index = -1 if index is None else index
            self.previous = -1

        def __enter__(self):
            self.previous = ops().current_device()
            if self.index >= 0 and self.index != self.previous:
                ops().set_device(self.index)

        def __exit__(self, *exc):
            if self.index >= 0 and self.index != self.previous:
                ops().set_device(self.previous)
            return False

    m.device = device
    torch._register_device_module("npu", m)
    try:
        torch.utils.generate_methods_for_privateuse1_backend()
    except Exception:
        pass

try:
    _qeltrix_register_npu_module()
except Exception:
    pass
''', {})
)PY";

// The global instance below runs this constructor while the library is being loaded. It does
// nothing unless the process already has a running Python interpreter; otherwise it executes the
// module source once, holding the interpreter lock.
struct PythonModuleRegistration {
    PythonModuleRegistration() {
        using IsInitialized = int (*)();
        using GilEnsure = int (*)();
        using GilRelease = void (*)(int);
        using RunString = int (*)(const char*);
        // RTLD_DEFAULT searches what the process has already loaded and yields null for a missing
        // symbol, so a plain C++ process gets null pointers here instead of a link error.
        auto is_initialized = reinterpret_cast<IsInitialized>(dlsym(RTLD_DEFAULT, "Py_IsInitialized"));
        auto ensure = reinterpret_cast<GilEnsure>(dlsym(RTLD_DEFAULT, "PyGILState_Ensure"));
        auto release = reinterpret_cast<GilRelease>(dlsym(RTLD_DEFAULT, "PyGILState_Release"));
        auto run = reinterpret_cast<RunString>(dlsym(RTLD_DEFAULT, "PyRun_SimpleString"));
        // The null tests come first, so Py_IsInitialized is called only when it was found. It must
        // return nonzero before the lock functions may be used: a process can contain the Python
        // library without having started an interpreter.
        if (is_initialized == nullptr || ensure == nullptr || release == nullptr || run == nullptr ||
            is_initialized() == 0) {
            return;
        }
        // Works whether or not the loading thread already holds the lock, as it does during an
        // import. The returned state must go back to release(), which restores the earlier
        // situation.
        int gil = ensure();
        // The result is not examined: the source catches its own exceptions, and loading continues
        // whether or not the module was registered.
        run(kModuleSource);
        release(gil);
    }
} g_python_module_registration;

}  // namespace
