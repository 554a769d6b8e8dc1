// Host time per call of every operator against its null twin (`zebbench`),
// in one process, through the typed dispatcher handles. The queue runs
// launches inline and the vendor stand-in is in null mode, so only the
// library and the adapter are measured. See bench/README.md.
//
//   zeb_bench_host [--blocks N] [--block-ms MS] [--r4-runs N] [--instructions] [--only NAME]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZEB_HAVE_CALLGRIND 1
#else
#define ZEB_HAVE_CALLGRIND 0
#endif

#include "dispatch/sorvil_ops.h"
#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"
#include "vexa/vexa_trace.h"

namespace fs = std::filesystem;
// The operators' implementation functions, whose signatures the cases use.
using namespace zeb;

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Cases: one operator call with fixed valid arguments, through the typed
// handle of the operator (side 0) or of its twin (side 1).
// ---------------------------------------------------------------------------
struct Case {
    std::string name;                                 // operator name
    std::string label;                                // what the inputs are
    std::array<std::function<void(int64_t)>, 2> run;  // n calls
    std::array<std::function<std::vector<at::Tensor>()>, 2> outputs;
};

std::vector<at::Tensor> Flatten(const at::Tensor& t) {
    return {t};
}
template <class... T>
std::vector<at::Tensor> Flatten(const std::tuple<T...>& t) {
    return std::apply([](const auto&... x) { return std::vector<at::Tensor>{x...}; }, t);
}

template <class Fn, class Call>
Case MakeCase(const std::string& name, std::string label, Call call) {
    Case c{name, std::move(label), {}, {}};
    const char* spaces[] = {"sorvilsd::", "zebbench::"};
    for (int side = 0; side < 2; ++side) {
        const auto handle =
            c10::Dispatcher::singleton().findSchemaOrThrow((spaces[side] + name).c_str(), "").typed<Fn>();
        c.run[side] = [handle, call](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                call(handle);
            }
        };
        c.outputs[side] = [handle, call] { return Flatten(call(handle)); };
    }
    return c;
}

at::Tensor Npu(c10::IntArrayRef sizes, at::ScalarType dtype = at::kHalf) {
    // Values do not matter: nothing reads them in null mode.
    return at::empty(sizes, at::TensorOptions().dtype(dtype).device(c10::DeviceType::PrivateUse1));
}

const std::nullopt_t none = std::nullopt;

std::vector<Case> MainCases() {
    std::vector<Case> cases;
    {
        auto q = Npu({1, 8, 256, 64}), k = Npu({1, 8, 256, 64}), v = Npu({1, 8, 256, 64});
        cases.push_back(MakeCase<decltype(la_sorvil_sd_impl_npu)>("la", "BNSD [1,8,256,64] f16", [=](const auto& h) {
            return h.call(q, k, v, none, none, none, 0.125, 8, "BNSD", 1.0, 65536, 65536, true);
        }));
    }
    {
        auto x = Npu({2, 1024, 1152}), scale = Npu({2, 1152}), shift = Npu({2, 1152}), w = Npu({1152}), b = Npu({1152});
        cases.push_back(MakeCase<decltype(adaln_sorvil_sd_impl_npu)>(
            "adaln", "x [2,1024,1152] f16", [=](const auto& h) { return h.call(x, scale, shift, w, b, 1e-6); }));
        cases.push_back(MakeCase<decltype(adaln_v2_sorvil_sd_impl_npu)>(
            "adaln_v2", "x [2,1024,1152] f16", [=](const auto& h) { return h.call(x, scale, shift, w, b, 1e-6); }));
        const std::vector<int64_t> normalized{1152};
        cases.push_back(MakeCase<decltype(layernorm_sorvil_sd_impl_npu)>(
            "layernorm", "x [2,1024,1152] f16", [=](const auto& h) { return h.call(x, normalized, w, b, 1e-6, 0); }));
    }
    {
        auto q = Npu({1, 1000, 8, 64}), k = Npu({1, 1000, 8, 64}), v = Npu({1, 1000, 8, 64});
        cases.push_back(MakeCase<decltype(la_preprocess_sorvil_sd_impl_npu)>(
            "la_preprocess", "[1,1000,8,64] f16", [=](const auto& h) { return h.call(q, k, v, 256); }));
    }
    {
        auto q = Npu({512, 8, 64}), kv = Npu({512, 8, 64});
        auto idx = Npu({8, 4, 4}, at::kInt), num = Npu({8, 4}, at::kInt);
        const std::vector<int64_t> blockshape{128, 128}, seq{512};
        cases.push_back(MakeCase<decltype(rainfusionattention_sorvil_sd_impl_npu)>(
            "rainfusionattention", "TND [512,8,64] f16", [=](const auto& h) {
                return h.call(q, kv, kv, idx, num, blockshape, none, seq, seq, none, "TND", "TND", 8, 0, 0.125, 1, 0);
            }));
    }
    {
        auto q = Npu({1, 8, 512, 64}), k = Npu({1, 8, 512, 64}), v = Npu({1, 8, 512, 64});
        auto mask = Npu({1, 8, 4, 32}, at::kChar), count = Npu({1, 8, 4}, at::kInt);
        cases.push_back(MakeCase<decltype(ada_block_sparse_attention_impl_npu)>(
            "ada_block_sparse_attention", "BNSD [1,8,512,64] f16", [=](const auto& h) {
                return h.call(q, k, v, mask, count, "BNSD", 128, 8, 8, 0.125, false, 1, 214748647, 0, none, none);
            }));
        cases.push_back(MakeCase<decltype(sparse_block_estimate_sorvil_sd_impl_npu)>(
            "sparse_block_estimate", "BNSD [1,8,512,64] f16", [=](const auto& h) {
                return h.call(q, k, none, none, "BNSD", 8, 128, 8, 8, 0.125, 0.9, false, true, true, 1.0);
            }));
        auto bmask = Npu({1, 8, 4, 4}, at::kChar);
        const std::vector<int64_t> blockShape{128, 128};
        cases.push_back(MakeCase<decltype(block_sparse_attention_impl_npu)>(
            "block_sparse_attention", "BNSD [1,8,512,64] f16", [=](const auto& h) {
                return h.call(q, k, v, bmask, blockShape, "BNSD", "BNSD", 8, 0.125, 0, none, none, 0, none, none, none);
            }));
        cases.push_back(MakeCase<decltype(eagle_quant_block_sparse_attention_impl_npu)>(
            "eagle_quant_block_sparse_attention", "BNSD [1,8,512,64] f16", [=](const auto& h) {
                return h.call(q, k, v, bmask, blockShape, "BNSD", "BNSD", 8, 0.125, 0, none, none, 0, none, none, none,
                              none, none, none, none);
            }));
        cases.push_back(MakeCase<decltype(fused_infer_attention_score_v2_impl_npu)>(
            "fused_infer_attention_score_v2", "BNSD [1,8,512,64] f16", [=](const auto& h) {
                return h.call(q, k, v, none, none, none, none, none, none, none, none, none, none, none, none, none,
                              none, none, none, none, none, none, 8, 8, 0.125, 2147483647, 2147483647, "BNSD", 0, 0, 0,
                              0, 0, 0, false, none, none, none, none, none, none, none, none, none, none, none, none);
            }));
    }
    {
        auto q = Npu({1, 512, 8, 64}, at::kChar), k = Npu({1, 512, 8, 64}, at::kChar),
             v = Npu({1, 512, 8, 64}, at::kChar);
        auto qs = Npu({1, 8}, at::kFloat), ks = Npu({1, 8}, at::kFloat), vs = Npu({1, 8}, at::kFloat);
        cases.push_back(MakeCase<decltype(quant_flash_attn_impl_npu)>(
            "quant_flash_attn", "BSND [1,512,8,64] i8", [=](const auto& h) {
                return h.call(q, k, v, qs, ks, vs, 1, 2, 3, none, none, none, none, none, none, none, none, none, none,
                              none, none, none, none, 128, 256, 256, 0.125, 1, -1, -1, -1, -1, "BSND", "BSND", "BSND",
                              0, 0);
            }));
    }
    cases.push_back(MakeCase<decltype(quant_flash_attn_metadata_impl_npu)>(
        "quant_flash_attn_metadata", "no tensors", [=](const auto& h) {
            return h.call(8, 8, 64, 1, 2, 3, none, none, none, none, 1, 512, 512, none, none, none, none, none, none,
                          none, none, none);
        }));
    {
        auto a = Npu({2, 1024, 1152}), b = Npu({2, 1024, 1152}), c = Npu({2, 1, 1152});
        cases.push_back(MakeCase<decltype(mul_add_sorvil_sd_impl_npu)>("mul_add", "[2,1024,1152] f16",
                                                                       [=](const auto& h) { return h.call(a, b, c); }));
    }
    {
        auto q = Npu({1, 1024, 8, 64}), k = Npu({1, 1024, 8, 64}), v = Npu({1, 1024, 8, 64});
        auto eq = Npu({1, 256, 8, 64}), ek = Npu({1, 256, 8, 64}), ev = Npu({1, 256, 8, 64});
        auto w = Npu({64}), rope = Npu({1280, 64});
        cases.push_back(MakeCase<decltype(norm_rope_concat_sorvil_sd_impl_npu)>(
            "norm_rope_concat", "[1,1024,8,64] + enc [1,256,8,64] f16", [=](const auto& h) {
                return h.call(q, k, v, eq, ek, ev, w, w, w, w, w, w, w, w, rope, rope, 1, 1, 1, 0, 1e-6, false);
            }));
    }
    cases.push_back(MakeCase<decltype(frequency_regulator_impl_npu)>("frequency_regulator", "freq 1800",
                                                                     [=](const auto& h) { return h.call(1800); }));
    return cases;
}

// The [batch, seq, hidden] operators at two sizes: the difference to the
// twin must not grow with the tensors.
std::vector<Case> SizeCases() {
    std::vector<Case> cases;
    const std::vector<std::pair<std::vector<int64_t>, std::string>> sizes = {{{1, 1, 8}, "[1,1,8]"},
                                                                             {{8, 4096, 3072}, "[8,4096,3072]"}};
    for (const auto& [s, label] : sizes) {
        auto a = Npu(s), b = Npu(s), c = Npu({s[0], 1, s[2]});
        auto scale = Npu({s[0], s[2]}), w = Npu({s[2]});
        const std::vector<int64_t> normalized{s[2]};
        cases.push_back(MakeCase<decltype(mul_add_sorvil_sd_impl_npu)>("mul_add", label,
                                                                       [=](const auto& h) { return h.call(a, b, c); }));
        cases.push_back(MakeCase<decltype(adaln_sorvil_sd_impl_npu)>(
            "adaln", label, [=](const auto& h) { return h.call(a, scale, scale, w, w, 1e-6); }));
        cases.push_back(MakeCase<decltype(adaln_v2_sorvil_sd_impl_npu)>(
            "adaln_v2", label, [=](const auto& h) { return h.call(a, scale, scale, w, w, 1e-6); }));
        cases.push_back(MakeCase<decltype(layernorm_sorvil_sd_impl_npu)>(
            "layernorm", label, [=](const auto& h) { return h.call(a, normalized, w, w, 1e-6, 0); }));
    }
    return cases;
}

// The twin must return what the operator returns: same count, sizes,
// dtypes, devices and internal formats.
void VerifyTwin(const Case& c) {
    const auto op = c.outputs[0]();
    const auto twin = c.outputs[1]();
    TORCH_CHECK(op.size() == twin.size(), c.name, ": the twin returns ", twin.size(), " tensors, the operator ",
                op.size());
    for (size_t i = 0; i < op.size(); ++i) {
        TORCH_CHECK(op[i].sizes() == twin[i].sizes() && op[i].dtype() == twin[i].dtype() &&
                        op[i].device() == twin[i].device() &&
                        at_npu::native::get_npu_format(op[i]) == at_npu::native::get_npu_format(twin[i]),
                    c.name, " (", c.label, "): output ", i, " differs: operator ", op[i].sizes(), " ", op[i].dtype(),
                    " ", op[i].device(), ", twin ", twin[i].sizes(), " ", twin[i].dtype(), " ", twin[i].device());
    }
}

// ---------------------------------------------------------------------------
// Timing: interleaved blocks, medians.
// ---------------------------------------------------------------------------
double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double NsPerCall(const std::function<void(int64_t)>& run, int64_t n) {
    const auto t0 = Clock::now();
    run(n);
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

struct Timing {
    double opNs = 0;    // median per call
    double twinNs = 0;  // median per call
    double ratio = 0;   // median over block pairs of op / twin
    double diffNs = 0;  // median over block pairs of op - twin
};

struct Options {
    int blocks = 31;
    double blockMs = 2.0;
    int r4Runs = 5;
    bool instructions = false;
    std::string only;
};

Timing Measure(const Case& c, const Options& o) {
    c.run[0](50);
    c.run[1](50);
    // Calls per block: about blockMs of the slower side.
    const double slow = std::max(NsPerCall(c.run[0], 200), NsPerCall(c.run[1], 200));
    const int64_t n = std::max<int64_t>(20, static_cast<int64_t>(o.blockMs * 1e6 / slow));
    std::vector<double> op, twin, ratio, diff;
    for (int b = 0; b < o.blocks; ++b) {
        double t[2];
        // Alternate which side goes first, so drift cancels.
        const int first = b % 2;
        t[first] = NsPerCall(c.run[first], n);
        t[1 - first] = NsPerCall(c.run[1 - first], n);
        op.push_back(t[0]);
        twin.push_back(t[1]);
        ratio.push_back(t[0] / t[1]);
        diff.push_back(t[0] - t[1]);
    }
    return {Median(op), Median(twin), Median(ratio), Median(diff)};
}

// ---------------------------------------------------------------------------
// Instructions per call, from a child run under callgrind.
// ---------------------------------------------------------------------------
constexpr int64_t kCallgrindCalls = 100;

std::string CallgrindLabel(const Case& c, int side) {
    std::string label = "zeb|" + c.name + "|" + c.label + "|" + (side == 0 ? "op" : "twin");
    return label;
}

void CallgrindChild(const std::vector<Case>& cases) {
#if ZEB_HAVE_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
    for (const Case& c : cases) {
        for (int side = 0; side < 2; ++side) {
            c.run[side](10);
            CALLGRIND_TOGGLE_COLLECT;
            c.run[side](kCallgrindCalls);
            CALLGRIND_TOGGLE_COLLECT;
            const std::string label = CallgrindLabel(c, side);  // alive while the request runs
            CALLGRIND_DUMP_STATS_AT(label.c_str());
        }
    }
#else
    (void)cases;
#endif
}

bool HaveValgrind() {
    return ZEB_HAVE_CALLGRIND && std::system("command -v valgrind >/dev/null 2>&1") == 0;
}

std::string SelfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'') {
            out += "'\\''";
        } else {
            out += ch;
        }
    }
    return out + "'";
}

// label -> instructions per call; empty when callgrind is not available.
std::map<std::string, double> CountInstructions(const Options& o) {
    std::map<std::string, double> result;
    if (!HaveValgrind()) {
        return result;
    }
    char tmpl[] = "/tmp/zeb_bench_cg_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        return result;
    }
    std::string cmd = "valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no --callgrind-out-file=" +
                      Quote(std::string(dir) + "/cg.out") + " " + Quote(SelfPath()) + " --callgrind-child";
    if (!o.only.empty()) {
        cmd += " --only " + Quote(o.only);
    }
    cmd += " >" + Quote(std::string(dir) + "/log") + " 2>&1";
    std::fprintf(stderr, "counting instructions under callgrind (a few minutes)...\n");
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "callgrind run failed; see %s/log\n", dir);
        return result;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::string line, label;
        double total = -1;
        while (std::getline(in, line)) {
            const std::string trigger = "desc: Trigger: Client Request: ";
            if (line.rfind(trigger, 0) == 0) {
                label = line.substr(trigger.size());
            } else if (line.rfind("totals: ", 0) == 0 || line.rfind("summary: ", 0) == 0) {
                total = std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
            }
        }
        if (label.rfind("zeb|", 0) == 0 && total >= 0) {
            result[label] = total / kCallgrindCalls;
        }
    }
    fs::remove_all(dir);
    return result;
}

// ---------------------------------------------------------------------------
// R4: the first call with eight custom package roots, in fresh processes.
// ---------------------------------------------------------------------------
void R4Child() {
    // Warm the dispatcher, the allocator and the device with the twin, so
    // the first operator call pays only what is the library's own.
    auto a = Npu({2, 1024, 1152}), b = Npu({2, 1024, 1152}), c = Npu({2, 1, 1152}), s = Npu({2, 1152});
    auto& d = c10::Dispatcher::singleton();
    auto op = d.findSchemaOrThrow("sorvilsd::mul_add", "").typed<decltype(mul_add_sorvil_sd_impl_npu)>();
    auto twin = d.findSchemaOrThrow("zebbench::mul_add", "").typed<decltype(mul_add_sorvil_sd_impl_npu)>();
    auto op2 = d.findSchemaOrThrow("sorvilsd::adaln", "").typed<decltype(adaln_sorvil_sd_impl_npu)>();
    auto twin2 = d.findSchemaOrThrow("zebbench::adaln", "").typed<decltype(adaln_sorvil_sd_impl_npu)>();
    for (int i = 0; i < 100; ++i) {
        twin.call(a, b, c);
        twin2.call(a, s, s, std::nullopt, std::nullopt, 1e-6);
    }
    auto t0 = Clock::now();
    op.call(a, b, c);
    auto t1 = Clock::now();
    op2.call(a, s, s, std::nullopt, std::nullopt, 1e-6);
    auto t2 = Clock::now();
    std::vector<double> warm;
    for (int i = 0; i < 200; ++i) {
        auto s = Clock::now();
        op.call(a, b, c);
        warm.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count());
    }
    std::printf("r4 %.0f %.0f %.0f\n", std::chrono::duration<double, std::nano>(t1 - t0).count(),
                std::chrono::duration<double, std::nano>(t2 - t1).count(), Median(warm));
}

struct R4Result {
    double firstNs = 0, secondOpFirstNs = 0, warmNs = 0;
    std::string package;
    bool ok = false;
};

R4Result MeasureR4(const Options& o) {
    R4Result r;
    const fs::path build = fs::path(SelfPath()).parent_path().parent_path();
    const fs::path package = build / "packages/pkg_no_muladd/op_api/lib/libcust_vexa.so";
    if (!fs::exists(package)) {
        std::fprintf(stderr, "R4 skipped: %s not built\n", package.c_str());
        return r;
    }
    r.package = "pkg_no_muladd";
    char tmpl[] = "/tmp/zeb_bench_r4_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        return r;
    }
    std::string roots;
    for (int i = 1; i <= 8; ++i) {
        const fs::path root = fs::path(dir) / ("root" + std::to_string(i));
        fs::create_directories(root / "op_api/lib");
        // Copies, not links: eight distinct libraries for the loader.
        fs::copy_file(package, root / "op_api/lib/libcust_vexa.so");
        roots += (i > 1 ? ":" : "") + root.string();
    }
    std::vector<double> first, second, warm;
    for (int run = 0; run < o.r4Runs; ++run) {
        const std::string cmd = "TEVRAN_CUSTOM_OPP_PATH=" + Quote(roots) + " " + Quote(SelfPath()) + " --r4-child";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            continue;
        }
        double f = 0, s = 0, w = 0;
        char line[256];
        while (std::fgets(line, sizeof(line), p) != nullptr) {
            if (std::sscanf(line, "r4 %lf %lf %lf", &f, &s, &w) == 3) {
                first.push_back(f);
                second.push_back(s);
                warm.push_back(w);
            }
        }
        pclose(p);
    }
    fs::remove_all(dir);
    if (!first.empty()) {
        r.firstNs = Median(first);
        r.secondOpFirstNs = Median(second);
        r.warmNs = Median(warm);
        r.ok = true;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------
std::string ReadFirstLine(const char* path, const char* prefix) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (prefix == nullptr || line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return "";
}

std::string LoadAverage() {
    std::string l = ReadFirstLine("/proc/loadavg", nullptr);
    std::istringstream in(l);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string Ir(const std::map<std::string, double>& ir, const Case& c, int side) {
    auto it = ir.find(CallgrindLabel(c, side));
    if (it == ir.end()) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.0f", it->second);
    return buf;
}

std::string IrRatio(const std::map<std::string, double>& ir, const Case& c) {
    auto op = ir.find(CallgrindLabel(c, 0));
    auto twin = ir.find(CallgrindLabel(c, 1));
    if (op == ir.end() || twin == ir.end()) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f", op->second / twin->second);
    return buf;
}

double Goal(const std::string& name) {
    return name == "mul_add" ? 1.25 : 1.5;
}

void Setup() {
    // The README command sets both by environment; forced here as well.
    qeltrix::testing::set_queue_mode(qeltrix::testing::QueueMode::Sync);
    vexaSetNullMode(1);
}

// The declared operators that no case measures.
std::vector<std::string> Unmeasured(const std::vector<Case>& cases) {
    std::vector<std::string> names;
    const auto measured = [&](const char* op) {
        return std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.name == op; });
    };
#define ZEB_UNMEASURED(op, ...)  \
    if (!measured(#op)) {        \
        names.emplace_back(#op); \
    }
    ZEB_OPERATORS(ZEB_UNMEASURED)
#undef ZEB_UNMEASURED
    return names;
}

std::vector<Case> Filter(std::vector<Case> cases, const std::string& only) {
    if (!only.empty()) {
        std::erase_if(cases, [&](const Case& c) { return c.name != only; });
    }
    return cases;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool callgrindChild = false;
    bool r4Child = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--blocks") {
            o.blocks = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--block-ms") {
            o.blockMs = std::atof(next().c_str());
        } else if (a == "--r4-runs") {
            o.r4Runs = std::atoi(next().c_str());
        } else if (a == "--instructions") {
            o.instructions = true;
        } else if (a == "--only") {
            o.only = next();
        } else if (a == "--callgrind-child") {
            callgrindChild = true;
        } else if (a == "--r4-child") {
            r4Child = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--blocks N] [--block-ms MS] [--r4-runs N] [--instructions] [--only NAME]\n",
                         argv[0]);
            return 2;
        }
    }
    Setup();
    if (r4Child) {
        R4Child();
        return 0;
    }
    std::vector<Case> cases = MainCases();
    const std::vector<std::string> unmeasured = Unmeasured(cases);
    cases = Filter(std::move(cases), o.only);
    std::vector<Case> sizeCases = Filter(SizeCases(), o.only);
    if (callgrindChild) {
        std::vector<Case> all = cases;
        all.insert(all.end(), sizeCases.begin(), sizeCases.end());
        CallgrindChild(all);
        return 0;
    }
    for (const auto* list : {&cases, &sizeCases}) {
        for (const Case& c : *list) {
            VerifyTwin(c);
        }
    }

    const std::string loadBefore = LoadAverage();
    std::vector<Timing> timings, sizeTimings;
    for (const Case& c : cases) {
        timings.push_back(Measure(c, o));
    }
    for (const Case& c : sizeCases) {
        sizeTimings.push_back(Measure(c, o));
    }
    const std::string loadAfter = LoadAverage();
    const R4Result r4 = o.only.empty() || o.only == "mul_add" ? MeasureR4(o) : R4Result{};
    const std::map<std::string, double> ir = o.instructions ? CountInstructions(o) : std::map<std::string, double>{};

    std::string cpu = ReadFirstLine("/proc/cpuinfo", "model name");
    cpu = cpu.empty() ? "unknown" : cpu.substr(cpu.find(':') + 2);
    std::printf("# Host time per call: operator (sorvilsd) vs null twin (zebbench), C++ typed dispatcher handles\n");
    std::printf("# queue: sync, vendor: null mode; %d interleaved block pairs of ~%.1f ms, medians\n", o.blocks,
                o.blockMs);
    std::printf("# machine: %s, %u hardware threads; load average before %s, after %s\n", cpu.c_str(),
                std::thread::hardware_concurrency(), loadBefore.c_str(), loadAfter.c_str());
    std::printf("\nR1: operator / twin (goal <= 1.5, mul_add <= 1.25)\n");
    std::printf("| %-34s | %-38s | %8s | %8s | %8s | %5s | %5s | %9s | %9s | %6s |\n", "operator", "inputs", "twin ns",
                "op ns", "diff ns", "R1", "goal", "twin Ir", "op Ir", "Ir R1");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(40, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                std::string(7, '-').c_str(), std::string(7, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(8, '-').c_str());
    int missed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Timing& t = timings[i];
        const bool met = t.ratio <= Goal(c.name);
        missed += met ? 0 : 1;
        std::printf("| %-34s | %-38s | %8.0f | %8.0f | %8.0f | %5.2f | %5s | %9s | %9s | %6s |\n", c.name.c_str(),
                    c.label.c_str(), t.twinNs, t.opNs, t.diffNs, t.ratio, met ? "met" : "MISS", Ir(ir, c, 1).c_str(),
                    Ir(ir, c, 0).c_str(), IrRatio(ir, c).c_str());
    }
    if (!sizeCases.empty()) {
        std::printf("\nR3: the same operators at two tensor sizes (operator - twin must not grow)\n");
        std::printf("| %-34s | %-16s | %8s | %8s | %8s | %5s | %9s | %9s |\n", "operator", "tensors", "twin ns",
                    "op ns", "diff ns", "R1", "twin Ir", "op Ir");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(18, '-').c_str(),
                    std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                    std::string(7, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str());
        for (size_t i = 0; i < sizeCases.size(); ++i) {
            const Case& c = sizeCases[i];
            const Timing& t = sizeTimings[i];
            std::printf("| %-34s | %-16s | %8.0f | %8.0f | %8.0f | %5.2f | %9s | %9s |\n", c.name.c_str(),
                        c.label.c_str(), t.twinNs, t.opNs, t.diffNs, t.ratio, Ir(ir, c, 1).c_str(),
                        Ir(ir, c, 0).c_str());
        }
    }
    if (r4.ok) {
        std::printf(
            "\nR4: first call with 8 custom package roots (each a copy of %s, which lacks mul_add),\n"
            "    median of %d fresh processes\n",
            r4.package.c_str(), o.r4Runs);
        std::printf("| %-52s | %12s | %8s |\n", "call", "ns", "x warm");
        std::printf("|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(14, '-').c_str(),
                    std::string(10, '-').c_str());
        std::printf("| %-52s | %12.0f | %8.0f |\n", "mul_add, first call of the process (loads 8 libraries)",
                    r4.firstNs, r4.firstNs / r4.warmNs);
        std::printf("| %-52s | %12.0f | %8.0f |\n", "adaln, first call after that", r4.secondOpFirstNs,
                    r4.secondOpFirstNs / r4.warmNs);
        std::printf("| %-52s | %12.0f | %8.0f |\n", "mul_add, warm call", r4.warmNs, 1.0);
    }
    if (o.instructions && ir.empty()) {
        std::printf("\n(instructions: valgrind/callgrind not available here)\n");
    }
    if (o.only.empty() && !unmeasured.empty()) {
        std::string list;
        for (const std::string& name : unmeasured) {
            list += (list.empty() ? "" : ", ") + name;
        }
        std::printf("\nnot measured (no case in bench/host_overhead.cpp): %s\n", list.c_str());
    }
    std::printf("\n%s\n", missed == 0 ? "all R1 goals met" : (std::to_string(missed) + " R1 goal(s) missed").c_str());
    return 0;
}
