// Vendor operators from custom and vendor packages: the search lists built
// at load, their order, their log lines, and the lookup cache. Every case
// that depends on the environment at load runs in a child process.
#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <ATen/ATen.h>

#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "qeltrix/testing.h"
#include "search/find_op_path.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace fs = std::filesystem;

namespace {

using zebtest::kNpu;

std::string Package(const std::string& name) {
    return zebtest::BuildDir() + "/packages/" + name;
}

std::string PackageLib(const std::string& name) {
    return fs::canonical(Package(name) + "/op_api/lib/libcust_vexa.so").string();
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Runs mul_add once and returns the mark of the library that served it.
std::string MulAddServedBy() {
    zebtest::VexaReset vexa;
    at::Tensor a = at::ones({1, 2, 3}).to(kNpu);
    at::Tensor c = at::ones({1, 1, 3}).to(kNpu);
    at::Tensor out = mul_add_sorvil_sd_impl_npu(a, a, c);
    EXPECT_TRUE(at::equal(out.cpu(), at::full({1, 2, 3}, 2.0)));
    auto launches = zebtest::VexaCalls("launch", "krinnMulAdd");
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? "" : launches[0]["lib"].get<std::string>();
}

// A scratch vendor tree: <root>/vendors/config.ini and one package
// directory per vendor, each with a copy of a package library.
struct VendorTree {
    fs::path root;

    explicit VendorTree(const std::string& config, const std::map<std::string, std::string>& vendors) {
        char name[] = "/tmp/zeb_vendors_XXXXXX";
        root = mkdtemp(name);
        fs::create_directories(root / "vendors");
        std::ofstream(root / "vendors" / "config.ini") << config;
        for (const auto& [dir, package] : vendors) {
            fs::path lib = root / "vendors" / dir / "op_api" / "lib";
            fs::create_directories(lib);
            fs::copy_file(PackageLib(package), lib / "libcust_vexa.so");
        }
    }
    ~VendorTree() { fs::remove_all(root); }
    std::string Lib(const std::string& dir) const {
        return fs::canonical(root / "vendors" / dir / "op_api" / "lib").string();
    }
};

void ExpectChildPasses(const std::string& test, const std::map<std::string, std::string>& env) {
    zebtest::ExpectChildPasses("SearchChild." + test, env);
}

// ---- pure helpers ----------------------------------------------------------

TEST(SplitStr, KeepsEveryPiece) {
    struct Case {
        std::string text;
        char sep;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"a:b", ':', {"a", "b"}}, {"", ':', {""}},        {"a::b", ':', {"a", "", "b"}},
        {"a:", ':', {"a", ""}},   {":a", ':', {"", "a"}}, {"x, y", ',', {"x", " y"}},
        {"one", ',', {"one"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitStr(c.text, c.sep), c.pieces) << "'" << c.text << "'";
    }
}

TEST(RealPath, ResolvesOrGivesEmpty) {
    EXPECT_EQ(RealPath(""), "");
    EXPECT_EQ(RealPath("/nonexistent/zeb"), "");
    EXPECT_EQ(RealPath("/tmp/../tmp/."), fs::canonical("/tmp").string());
    // A path longer than 4096 bytes counts as missing even where it resolves.
    std::string longPath = "/tmp";
    while (longPath.size() <= 4096) {
        longPath += "/.";
    }
    EXPECT_EQ(RealPath(longPath), "");
    EXPECT_FALSE(IsFileExist(longPath));
    EXPECT_TRUE(IsFileExist("/tmp"));
}

// Only regular files are read or loaded: stat never opens, so a FIFO here
// cannot block the test.
TEST(IsRegularFile, OnlyRegularFilesAfterLinks) {
    char dir[] = "/tmp/zeb_files_XXXXXX";
    const fs::path root = mkdtemp(dir);
    std::ofstream(root / "file") << "x";
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(root / "file", root / "link_to_file");
    fs::create_symlink(root / "fifo", root / "link_to_fifo");
    const std::vector<std::pair<std::string, bool>> cases = {
        {(root / "file").string(), true},
        {(root / "link_to_file").string(), true},
        {(root / "fifo").string(), false},
        {(root / "link_to_fifo").string(), false},
        {root.string(), false},
        {"/dev/null", false},
        {(root / "missing").string(), false},
        {"", false},
    };
    for (const auto& [path, regular] : cases) {
        EXPECT_EQ(IsRegularFile(path), regular) << path;
    }
    fs::remove_all(root);
}

TEST(LoadPriority, ReadsTheFirstMatchingLine) {
    char name[] = "/tmp/zeb_cfg_XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    struct Case {
        std::string text;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"[vendors]\nload_priority=x,y\nload_priority=z\n", "load_priority=x,y"},
        {" load_priority=x\n", std::nullopt},  // a leading blank does not match
        {"[vendors]\nother=1", std::nullopt},  // no such line: no vendors
        {"", std::nullopt},
        {"load_priority=", "load_priority="},
    };
    for (const auto& c : cases) {
        std::ofstream(name, std::ios::trunc) << c.text;
        EXPECT_EQ(ReadLoadPriorityLine(name), c.line) << c.text;
    }
    std::remove(name);
    EXPECT_EQ(ExtractLoadPriorityValue("load_priority=x,y"), "x,y");
}

// ---- lists built at load -----------------------------------------------------

TEST(SearchChild, CustomListEntries) {
    ZEB_CHILD_ONLY();
    EXPECT_EQ(g_customLibPath, SplitStr(Env("ZEB_EXPECT"), '|'));
    EXPECT_TRUE(g_defaultCustomLibPath.empty());
}

TEST(Search, CustomListKeepsEmptyPiecesUnresolved) {
    struct Case {
        std::string value;
        std::string expected;  // entries joined by '|'
    };
    const std::vector<Case> cases = {
        {"/a/b:/c", "/a/b/op_api/lib/|/c/op_api/lib/"},
        {"", "/op_api/lib/"},
        {"/a::/c", "/a/op_api/lib/|/op_api/lib/|/c/op_api/lib/"},
        {"/a:", "/a/op_api/lib/|/op_api/lib/"},
        {"relative/dir", "relative/dir/op_api/lib/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ExpectChildPasses(
            "CustomListEntries",
            {{"TEVRAN_CUSTOM_OPP_PATH", c.value}, {"TEVRAN_OPP_PATH", "<unset>"}, {"ZEB_EXPECT", c.expected}});
    }
}

TEST(SearchChild, CustomRootsInOrder) {
    ZEB_CHILD_ONLY();
    zebtest::LogCapture log(KRI_LOG_INFO);
    const std::string first = Env("ZEB_EXPECT");
    EXPECT_EQ(MulAddServedBy(), first);
    EXPECT_EQ(log.Count("[ZEB]:krinnMulAdd is found in " + PackageLib(first) + "."), 1u);
    EXPECT_EQ(log.Count("[ZEB]:krinnMulAddGetWorkspaceSize is found in " + PackageLib(first) + "."), 1u);
    // The hooks come from the first package too.
    EXPECT_EQ(log.Count("[ZEB]:InitHugeMemThreadLocal is found in " + PackageLib(first) + "."), 1u);
    // Cached: a second call searches nothing.
    EXPECT_EQ(MulAddServedBy(), first);
    EXPECT_EQ(log.Count("is found in"), 5u);
}

TEST(Search, FirstCustomRootWins) {
    const std::string a = Package("pkg_first"), b = Package("pkg_second");
    ExpectChildPasses("CustomRootsInOrder", {{"TEVRAN_CUSTOM_OPP_PATH", a + ":" + b}, {"ZEB_EXPECT", "pkg_first"}});
    ExpectChildPasses("CustomRootsInOrder", {{"TEVRAN_CUSTOM_OPP_PATH", b + ":" + a}, {"ZEB_EXPECT", "pkg_second"}});
    // A root without a library is passed over.
    ExpectChildPasses("CustomRootsInOrder",
                      {{"TEVRAN_CUSTOM_OPP_PATH", "/nonexistent::" + b}, {"ZEB_EXPECT", "pkg_second"}});
}

TEST(SearchChild, PackageWithoutTheFunctionFallsBackToTheDefaultLibrary) {
    ZEB_CHILD_ONLY();
    zebtest::LogCapture log(KRI_LOG_INFO);
    static constexpr char kTestNegate[] = "krinnTestNegate";
    at::Tensor src = at::arange(3, at::kFloat).to(kNpu);
    at::Tensor dst = at::empty_like(src);
    for (int i = 0; i < 2; ++i) {
        zebtest::VexaReset vexa;
        EXEC_NPU_CMD<kTestNegate>(src, dst);
        EXPECT_TRUE(at::equal(dst.cpu(), -at::arange(3, at::kFloat)));
        EXPECT_EQ(zebtest::VexaCalls("launch", kTestNegate).at(0)["lib"], "libvexa.so");
    }
    // Reported on the first lookup only.
    EXPECT_EQ(log.Count("[ZEB]:krinnTestNegate is not in custom lib."), 1u);
    EXPECT_EQ(log.Count("[ZEB]:krinnTestNegateGetWorkspaceSize is not in custom lib."), 1u);
    // The package's hooks are found (and serve this operator).
    EXPECT_EQ(log.Count("[ZEB]:ReleaseHugeMem is found in " + PackageLib("pkg_first") + "."), 1u);
}

TEST(Search, PackageWithoutTheFunctionFallsBackToTheDefaultLibrary) {
    ExpectChildPasses("PackageWithoutTheFunctionFallsBackToTheDefaultLibrary",
                      {{"TEVRAN_CUSTOM_OPP_PATH", Package("pkg_first")}});
}

// ZEB_EXPECT: the entries joined by '|', or "<none>" for an empty list.
TEST(SearchChild, VendorList) {
    ZEB_CHILD_ONLY();
    std::vector<std::string> expected;
    if (Env("ZEB_EXPECT") != "<none>") {
        expected = SplitStr(Env("ZEB_EXPECT"), '|');
    }
    EXPECT_EQ(g_defaultCustomLibPath, expected);
    EXPECT_EQ(MulAddServedBy(), Env("ZEB_EXPECT_LIB"));
}

TEST(Search, VendorListFollowsLoadPriority) {
    VendorTree tree("[vendors]\nload_priority=x,y\n", {{"x", "vendor_x"}, {"y", "vendor_y"}});
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", tree.root.string()},
                                     {"ZEB_EXPECT", tree.Lib("x") + "|" + tree.Lib("y")},
                                     {"ZEB_EXPECT_LIB", "vendor_x"}});
    VendorTree reversed("load_priority=y,x", {{"x", "vendor_x"}, {"y", "vendor_y"}});
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", reversed.root.string()},
                                     {"ZEB_EXPECT", reversed.Lib("y") + "|" + reversed.Lib("x")},
                                     {"ZEB_EXPECT_LIB", "vendor_y"}});
}

TEST(Search, VendorNamesAreNotTrimmed) {
    // " y" names a directory with a leading blank, which does not exist here.
    VendorTree tree("load_priority=x, y\n", {{"x", "vendor_x"}, {"y", "vendor_y"}});
    ExpectChildPasses(
        "VendorList",
        {{"TEVRAN_OPP_PATH", tree.root.string()}, {"ZEB_EXPECT", tree.Lib("x") + "|"}, {"ZEB_EXPECT_LIB", "vendor_x"}});
    VendorTree blankDir("load_priority=missing, y\n", {{" y", "vendor_y"}});
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", blankDir.root.string()},
                                     {"ZEB_EXPECT", "|" + blankDir.Lib(" y")},
                                     {"ZEB_EXPECT_LIB", "vendor_y"}});
}

TEST(Search, VendorConfigWithoutLoadPriorityNamesNoVendor) {
    // The last line has no newline: it must not be taken for a vendor list.
    VendorTree tree("[vendors]\nx", {{"x", "vendor_x"}});
    ExpectChildPasses(
        "VendorList",
        {{"TEVRAN_OPP_PATH", tree.root.string()}, {"ZEB_EXPECT", "<none>"}, {"ZEB_EXPECT_LIB", "libvexa.so"}});
}

TEST(Search, MissingConfigNamesNoVendor) {
    VendorTree tree("load_priority=x\n", {{"x", "vendor_x"}});
    fs::remove(tree.root / "vendors" / "config.ini");
    ExpectChildPasses(
        "VendorList",
        {{"TEVRAN_OPP_PATH", tree.root.string()}, {"ZEB_EXPECT", "<none>"}, {"ZEB_EXPECT_LIB", "libvexa.so"}});
}

TEST(Search, CustomPackagesComeBeforeVendorPackages) {
    VendorTree tree("load_priority=x\n", {{"x", "vendor_x"}});
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", tree.root.string()},
                                     {"TEVRAN_CUSTOM_OPP_PATH", Package("pkg_second")},
                                     {"ZEB_EXPECT", tree.Lib("x")},
                                     {"ZEB_EXPECT_LIB", "pkg_second"}});
}

TEST(SearchChild, OverlongRootIsMissing) {
    ZEB_CHILD_ONLY();
    zebtest::LogCapture log(KRI_LOG_WARNING);
    ASSERT_EQ(g_customLibPath.size(), 1u);
    EXPECT_GT(g_customLibPath[0].size(), 4096u);
    EXPECT_EQ(MulAddServedBy(), "libvexa.so");
    EXPECT_EQ(log.Count("dlopen"), 0u) << "nothing may be opened for an overlong path";
}

TEST(Search, OverlongRootIsMissing) {
    // Resolvable, but longer than the limit.
    std::string root = Package("pkg_first");
    while (root.size() <= 4096) {
        root = "/." + root;
    }
    ExpectChildPasses("OverlongRootIsMissing", {{"TEVRAN_CUSTOM_OPP_PATH", root}});
}

// ---- log lines, in full, at their levels -----------------------------------

TEST(SearchChild, MulAddTwice) {
    ZEB_CHILD_ONLY();
    EXPECT_EQ(MulAddServedBy(), Env("ZEB_EXPECT_LIB"));
    EXPECT_EQ(MulAddServedBy(), Env("ZEB_EXPECT_LIB"));
}

// Two mul_add calls in a child with the log at a level into a file: the
// whole log, line by line, each with its level, file and function. The
// lookups of the first call log; the second call, cached, logs nothing.
TEST(SearchLog, EveryLineAtItsLevel) {
    using zebtest::LogLine;
    const std::vector<std::string> kFunctions = {"krinnMulAddGetWorkspaceSize", "krinnMulAdd", "InitHugeMemThreadLocal",
                                                 "UnInitHugeMemThreadLocal", "ReleaseHugeMem"};
    const auto warn = [](const std::string& file, const std::string& function, const std::string& message) {
        return LogLine{"WARNING", file, function, "[ZEB]:" + message};
    };
    const auto info = [](const std::string& file, const std::string& function, const std::string& message) {
        return LogLine{"INFO", file, function, "[ZEB]:" + message};
    };
    const LogLine noCustomVariable =
        warn("find_op_path.cpp", "GetCustomLibPath", "TEVRAN_CUSTOM_OPP_PATH is not exists");
    const LogLine noVendorVariable =
        warn("find_op_path.cpp", "GetDefaultCustomLibPath", "TEVRAN_OPP_PATH is not exists");
    const LogLine noConfig = warn("find_op_path.cpp", "ValidateVendorsConfigFile",
                                  "config.ini is not exists or the path length is more than 4096");

    // A vendor package with the pair but without the hooks.
    VendorTree vendor("load_priority=x\n", {{"x", "vendor_x"}});
    const std::string vendorLib = vendor.Lib("x") + "/libcust_vexa.so";
    std::vector<LogLine> vendorInfo = {noCustomVariable};
    std::vector<LogLine> vendorWarnings = {noCustomVariable};
    for (const std::string& f : kFunctions) {
        if (f.rfind("krinnMulAdd", 0) == 0) {
            vendorInfo.push_back(
                info("find_op_path.cpp", "FindFuncInDefaultLibPath", f + " is found in " + vendorLib + "."));
            continue;
        }
        const LogLine missing = zebtest::DlsymFailedLine(f, "libcust_vexa.so", zebtest::UndefinedSymbol(vendorLib, f));
        vendorInfo.push_back(missing);
        vendorInfo.push_back(info("vendor_lookup.cpp", "LogDefaultLibNotFound", f + " is not in default custom lib."));
        vendorWarnings.push_back(missing);
    }

    // The same tree without its config.ini.
    VendorTree noConfigTree("load_priority=x\n", {{"x", "vendor_x"}});
    fs::remove(noConfigTree.root / "vendors" / "config.ini");

    // A vendor root that resolves, with a valid config, but longer than the limit.
    std::string overlong = vendor.root.string();
    while (overlong.size() <= 4096) {
        overlong = "/." + overlong;
    }

    // A custom package whose library is not a library.
    VendorTree broken("", {});
    fs::create_directories(broken.root / "op_api" / "lib");
    std::ofstream(broken.root / "op_api" / "lib" / "libcust_vexa.so").close();
    const std::string brokenLib = fs::canonical(broken.root / "op_api" / "lib" / "libcust_vexa.so").string();
    std::vector<LogLine> brokenInfo = {noVendorVariable};
    for (const std::string& f : kFunctions) {
        brokenInfo.push_back(warn("vendor_lookup.cpp", "GetVexaLibHandler",
                                  "dlopen " + brokenLib + " failed, error:" + brokenLib + ": file too short."));
        brokenInfo.push_back(info("vendor_lookup.cpp", "LogCustomLibNotFound", f + " is not in custom lib."));
    }

    struct Case {
        std::string name;
        std::string level;
        std::map<std::string, std::string> env;
        std::string lib;
        std::vector<LogLine> lines;
    };
    const std::vector<Case> cases = {
        // Neither list is searched: at this level any entry in either would
        // log a line for every lookup.
        {"both variables unset",
         "1",
         {{"TEVRAN_OPP_PATH", "<unset>"}},
         "libvexa.so",
         {noCustomVariable, noVendorVariable}},
        {"vendor package", "1", {{"TEVRAN_OPP_PATH", vendor.root.string()}}, "vendor_x", vendorInfo},
        // Information lines are gated by the level.
        {"vendor package, warnings only", "2", {{"TEVRAN_OPP_PATH", vendor.root.string()}}, "vendor_x", vendorWarnings},
        {"no config.ini",
         "1",
         {{"TEVRAN_OPP_PATH", noConfigTree.root.string()}},
         "libvexa.so",
         {noCustomVariable, noConfig}},
        {"overlong TEVRAN_OPP_PATH", "1", {{"TEVRAN_OPP_PATH", overlong}}, "libvexa.so", {noCustomVariable, noConfig}},
        {"custom package that does not load",
         "1",
         {{"TEVRAN_OPP_PATH", "<unset>"}, {"TEVRAN_CUSTOM_OPP_PATH", broken.root.string()}},
         "libvexa.so",
         brokenInfo},
    };
    const std::string log = "/tmp/zeb_search_log_" + std::to_string(getpid()) + ".log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(log.c_str());
        std::map<std::string, std::string> env = {{"TEVRAN_CUSTOM_OPP_PATH", "<unset>"},
                                                  {"TEVRAN_LOG_LEVEL", c.level},
                                                  {"TEVRAN_LOG_FILE", log},
                                                  {"ZEB_EXPECT_LIB", c.lib}};
        for (const auto& [key, value] : c.env) {
            env[key] = value;
        }
        ExpectChildPasses("MulAddTwice", env);
        EXPECT_EQ(zebtest::ReadLog(log), c.lines);
    }
    std::remove(log.c_str());
}

// A vendor directory that did not resolve must not turn into a library in
// the filesystem root.
TEST(Search, UnresolvedVendorEntryOpensNothing) {
    const fs::path rootLib = "/libcust_vexa.so";
    if (fs::exists(rootLib) || access("/", W_OK) != 0) {
        GTEST_SKIP() << "needs to place a library in /";
    }
    fs::copy_file(PackageLib("vendor_y"), rootLib);
    VendorTree tree("load_priority=missing\n", {});
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", tree.root.string()},
                                     {"ZEB_EXPECT", ""},  // one empty entry
                                     {"ZEB_EXPECT_LIB", "libvexa.so"}});
    fs::remove(rootLib);
}

// dlsym can fail without an error text (a symbol whose address is 0); the
// warning line must still be well formed.
TEST(SearchLog, NullDlErrorNeverReachesTheFormat) {
    zebtest::LogCapture log(KRI_LOG_WARNING);
    void* handle = dlopen((zebtest::BuildDir() + "/testlibs/libabszero.so").c_str(), RTLD_LAZY);
    ASSERT_NE(handle, nullptr) << dlerror();
    dlerror();
    EXPECT_EQ(GetVexaFuncAddrInLib(handle, "libabszero.so", "zebAbsoluteZero"), nullptr);
    const std::vector<zebtest::LogLine> expected = {
        zebtest::DlsymFailedLine("zebAbsoluteZero", "libabszero.so", "unknown error")};
    EXPECT_EQ(log.Parsed(), expected);
}

}  // namespace
