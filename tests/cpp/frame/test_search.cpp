// Vendor operators from custom and vendor packages: the search lists built
// at load, their order, their log lines, and the lookup cache. Every case
// that depends on the environment at load runs in a child process.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <ATen/ATen.h>

#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "qeltrix/testing.h"
#include "search/find_op_path.h"
#include "search/shared_object_file.h"
#include "search_log_lines.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace fs = std::filesystem;

namespace {

using zebtest::kNpu;

// Checks which library serves a vendor operator, and what is logged on the way. The search lists
// are built from the environment at load, so a Search or SearchLog test prepares directories and
// variables and starts a SearchChild test in a new process; the child compares the lists with
// ZEB_EXPECT or calls mul_add and looks at the library recorded for its launch. The remaining
// tests call the helpers directly: splitting, path checks, reading of load_priority, vendor names,
// ELF headers and symbol lookup. Expected log lines are compared as whole lists, so their order
// counts.
std::string Package(const std::string& name) {
    return zebtest::BuildDir() + "/packages/" + name;
}

// Resolves links, as the log lines show the resolved path. fs::canonical throws if the library has
// not been built.
std::string PackageLib(const std::string& name) {
    return fs::canonical(Package(name) + "/op_api/lib/libcust_vexa.so").string();
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Runs mul_add once and returns the mark of the library that served it.
std::string MulAddServedBy() {
    // Clears the trace, so the one launch counted below belongs to this call.
    zebtest::VexaReset vexa;
    at::Tensor a = at::ones({1, 2, 3}).to(kNpu);
    at::Tensor c = at::ones({1, 1, 3}).to(kNpu);
    // The result is a + a * c = 1 + 1 * 1 = 2, with c stretched over the middle axis. Checking the
    // numbers shows that the library found also did the work.
    at::Tensor out = mul_add_sorvil_sd_impl_npu(a, a, c);
    EXPECT_TRUE(at::equal(out.cpu(), at::full({1, 2, 3}, 2.0)));
    auto launches = zebtest::VexaCalls("launch", "krinnMulAdd");
    EXPECT_EQ(launches.size(), 1u);
    // EXPECT_EQ lets the function go on, and ASSERT cannot be used where a value is returned, so a
    // missing launch gives "" here instead of a read of element 0.
    return launches.empty() ? "" : launches[0]["lib"].get<std::string>();
}

// A scratch vendor tree: <root>/vendors/config.ini and one package
// directory per vendor, each with a copy of a package library.
struct VendorTree {
    fs::path root;

    // `vendors` maps a directory name to the package whose library is copied there. The config
    // text is written as given and need not agree with the directories: tests use this to name
    // vendors that do not exist.
    explicit VendorTree(const std::string& config, const std::map<std::string, std::string>& vendors) {
        char name[] = "/tmp/zeb_vendors_XXXXXX";
        // mkdtemp writes the directory's real name over the X's, so `name` has to be a writable
        // array and not a pointer to a literal.
        root = mkdtemp(name);
        fs::create_directories(root / "vendors");
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // a child reads it.
        std::ofstream(root / "vendors" / "config.ini") << config;
        for (const auto& [dir, package] : vendors) {
            fs::path lib = root / "vendors" / dir / "op_api" / "lib";
            fs::create_directories(lib);
            fs::copy_file(PackageLib(package), lib / "libcust_vexa.so");
        }
    }
    // Takes the whole tree away, so a VendorTree has to outlive the children that search it.
    ~VendorTree() { fs::remove_all(root); }
    // The form a vendor entry has in the list: resolved and without a slash at the end. Entries of
    // custom packages differ, they are the root as given with "/op_api/lib/" added.
    std::string Lib(const std::string& dir) const {
        return fs::canonical(root / "vendors" / dir / "op_api" / "lib").string();
    }
};

// `test` is the bare name of a test in the SearchChild suite. `env` is what the child starts with;
// it has to be complete at the start because the lists are built at load.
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
    // A text with n separators gives n + 1 pieces, so "" gives one empty piece and not none, and
    // "a:" gives two. Blanks stay in the piece, which is why " y" later counts as a vendor name of
    // its own.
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
    // Compared with the resolved form, as /tmp may itself be a link.
    EXPECT_EQ(RealPath("/tmp/../tmp/."), fs::canonical("/tmp").string());
    // A path longer than 4096 bytes counts as missing even where it resolves.
    std::string longPath = "/tmp";
    // Adds a step to the same directory, two characters at a time: 4 + 2 * 2046 = 4096 is still
    // within the limit, so one more round ends the loop at 4098.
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
    // A link counts as what it leads to, so the link to the file passes and the link to the FIFO
    // does not. Directories, devices, missing paths and the empty path give false and raise no
    // error.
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
    // mkstemp creates the file and opens it; the test needs just the name, so the descriptor is
    // closed at once.
    int fd = mkstemp(name);
    close(fd);
    struct Case {
        std::string text;
        std::optional<std::string> line;
    };
    // The line must begin with the key and the first such line wins. The last row has the key
    // without a value: that is still a line, unlike std::nullopt, and a missing newline at the end
    // of the file does no harm.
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

// ZEB_EXPECT: the entries joined by '|', or "<none>" for an empty list.
TEST(SearchChild, CustomListEntries) {
    ZEB_CHILD_ONLY();
    std::vector<std::string> expected;
    if (Env("ZEB_EXPECT") != "<none>") {
        expected = SplitStr(Env("ZEB_EXPECT"), '|');
    }
    EXPECT_EQ(g_customLibPath, expected);
    // The parent unsets TEVRAN_OPP_PATH for this child, so no vendor entry may appear.
    EXPECT_TRUE(g_defaultCustomLibPath.empty());
}

// An empty entry would name the root directory ("/op_api/lib/"): it is
// skipped, with one warning for the list.
TEST(Search, CustomListSkipsEmptyEntries) {
    struct Case {
        std::string value;
        std::string expected;  // entries joined by '|'
        size_t empty;
    };
    // The last column counts the empty pieces between colons: ":::" splits into four, "/a:" has
    // one after its colon, and a variable set to "" has one as well. A relative root is kept
    // relative.
    const std::vector<Case> cases = {
        {"/a/b:/c", "/a/b/op_api/lib/|/c/op_api/lib/", 0},
        {"", "<none>", 1},
        {"/a::/c", "/a/op_api/lib/|/c/op_api/lib/", 1},
        {"/a:", "/a/op_api/lib/", 1},
        {":::", "<none>", 4},
        {"relative/dir", "relative/dir/op_api/lib/", 0},
    };
    // The process id keeps test runs at the same time from writing to one log.
    const std::string log = "/tmp/zeb_custom_list_" + std::to_string(getpid()) + ".log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Starts the case without a log, so no line of the case before can be taken for one of
        // this case.
        std::remove(log.c_str());
        ExpectChildPasses("CustomListEntries", {{"TEVRAN_CUSTOM_OPP_PATH", c.value},
                                                {"TEVRAN_OPP_PATH", "<unset>"},
                                                {"TEVRAN_LOG_LEVEL", "2"},
                                                {"TEVRAN_LOG_FILE", log},
                                                {"ZEB_EXPECT", c.expected}});
        std::vector<zebtest::LogLine> expected;
        if (c.empty != 0) {
            expected.push_back(searchlog::Warn(
                "ProcessCustomLibPath", "empty entries of TEVRAN_CUSTOM_OPP_PATH skipped: " + std::to_string(c.empty)));
        }
        // Comes last because the custom list is built before the vendor list. With the variable
        // unset this warning is expected in each case, also where no entry is empty.
        expected.push_back(searchlog::Warn("GetDefaultCustomLibPath", "TEVRAN_OPP_PATH is not exists"));
        EXPECT_EQ(zebtest::ReadLog(log), expected);
    }
    std::remove(log.c_str());
}

TEST(SearchChild, CustomRootsInOrder) {
    ZEB_CHILD_ONLY();
    // Has to be in place before the first call: the lookups are logged once, and after that the
    // cached addresses are used.
    zebtest::LogCapture log(KRI_LOG_INFO);
    const std::string first = Env("ZEB_EXPECT");
    EXPECT_EQ(MulAddServedBy(), first);
    EXPECT_EQ(log.Count("[ZEB]:krinnMulAdd is found in " + PackageLib(first) + "."), 1u);
    EXPECT_EQ(log.Count("[ZEB]:krinnMulAddGetWorkspaceSize is found in " + PackageLib(first) + "."), 1u);
    // The hooks come from the first package too.
    EXPECT_EQ(log.Count("[ZEB]:InitHugeMemThreadLocal is found in " + PackageLib(first) + "."), 1u);
    // Cached: a second call searches nothing.
    EXPECT_EQ(MulAddServedBy(), first);
    // Five names in all, from the first call: the workspace function, the launch function and the
    // three memory hooks. A sixth line would mean that the second call searched again.
    EXPECT_EQ(log.Count("is found in"), 5u);
}

TEST(Search, FirstCustomRootWins) {
    // Both packages have mul_add, so swapping the two roots must swap the library that serves it.
    // In the last run the value holds a missing root, an empty entry and a real root, and the
    // search has to get past the first two.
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
    // The second round must reach the default library again, this time without a search: the
    // failed lookup in the package is remembered too, as the counts of 1 below show.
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
    // The list keeps an empty entry for a vendor that does not resolve, so ZEB_EXPECT can hold
    // empty pieces, such as "|/dir" for two entries whose first is missing.
    EXPECT_EQ(g_defaultCustomLibPath, expected);
    // Looks past the list at the outcome: the mark of the package that served mul_add, or
    // libvexa.so when no package did.
    EXPECT_EQ(MulAddServedBy(), Env("ZEB_EXPECT_LIB"));
}

TEST(Search, VendorListFollowsLoadPriority) {
    // Both trees hold the same two packages, and just the order in load_priority differs, so the
    // order of the directories on disk cannot explain the result.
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
    // The trailing "|" stands for a second, empty entry: " y" was looked for, did not resolve and
    // kept its place in the list.
    ExpectChildPasses(
        "VendorList",
        {{"TEVRAN_OPP_PATH", tree.root.string()}, {"ZEB_EXPECT", tree.Lib("x") + "|"}, {"ZEB_EXPECT_LIB", "vendor_x"}});
    // The opposite case: here the directory's name does begin with a blank, so the second name
    // resolves. The first is missing and leaves the empty piece before "|".
    VendorTree blankDir("load_priority=missing, y\n", {{" y", "vendor_y"}});
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", blankDir.root.string()},
                                     {"ZEB_EXPECT", "|" + blankDir.Lib(" y")},
                                     {"ZEB_EXPECT_LIB", "vendor_y"}});
}

TEST(Search, VendorConfigWithoutLoadPriorityNamesNoVendor) {
    // The last line has no newline: it must not be taken for a vendor list.
    VendorTree tree("[vendors]\nx", {{"x", "vendor_x"}});
    // The directory x exists and holds a working package, so reading the last line as a vendor
    // name would show up as vendor_x serving the call.
    ExpectChildPasses(
        "VendorList",
        {{"TEVRAN_OPP_PATH", tree.root.string()}, {"ZEB_EXPECT", "<none>"}, {"ZEB_EXPECT_LIB", "libvexa.so"}});
}

TEST(Search, MissingConfigNamesNoVendor) {
    // The constructor writes a config.ini in any case, so it is removed afterwards. The package
    // stays in place and would serve mul_add if the vendors folder were searched without a config.
    VendorTree tree("load_priority=x\n", {{"x", "vendor_x"}});
    fs::remove(tree.root / "vendors" / "config.ini");
    ExpectChildPasses(
        "VendorList",
        {{"TEVRAN_OPP_PATH", tree.root.string()}, {"ZEB_EXPECT", "<none>"}, {"ZEB_EXPECT_LIB", "libvexa.so"}});
}

TEST(Search, CustomPackagesComeBeforeVendorPackages) {
    VendorTree tree("load_priority=x\n", {{"x", "vendor_x"}});
    // The vendor list is still built in full, with x in it; the custom package wins because its
    // list is searched first, not because the other is dropped.
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", tree.root.string()},
                                     {"TEVRAN_CUSTOM_OPP_PATH", Package("pkg_second")},
                                     {"ZEB_EXPECT", tree.Lib("x")},
                                     {"ZEB_EXPECT_LIB", "pkg_second"}});
}

TEST(SearchChild, OverlongRootIsMissing) {
    ZEB_CHILD_ONLY();
    zebtest::LogCapture log(KRI_LOG_WARNING);
    // The overlong root is still an entry of the list. Its length matters at the lookup, where the
    // path counts as missing and the default library serves the call.
    ASSERT_EQ(g_customLibPath.size(), 1u);
    EXPECT_GT(g_customLibPath[0].size(), 4096u);
    EXPECT_EQ(MulAddServedBy(), "libvexa.so");
    EXPECT_EQ(log.Count("dlopen"), 0u) << "nothing may be opened for an overlong path";
}

TEST(Search, OverlongRootIsMissing) {
    // Resolvable, but longer than the limit.
    std::string root = Package("pkg_first");
    // "/." in front of an absolute path leads to the same place, so the length is the one thing
    // wrong with this root. It grows by two characters a round and stops just above 4096.
    while (root.size() <= 4096) {
        root = "/." + root;
    }
    ExpectChildPasses("OverlongRootIsMissing", {{"TEVRAN_CUSTOM_OPP_PATH", root}});
}

// ---- log lines, in full, at their levels -----------------------------------

TEST(SearchChild, MulAddTwice) {
    ZEB_CHILD_ONLY();
    // What the parent checks is the log file, after this process has ended. The calls here are
    // compared with the expected library so that a correct log from the wrong library does not
    // pass.
    EXPECT_EQ(MulAddServedBy(), Env("ZEB_EXPECT_LIB"));
    EXPECT_EQ(MulAddServedBy(), Env("ZEB_EXPECT_LIB"));
}

// Two mul_add calls in a child with the log at a level into a file: the
// whole log, line by line, each with its level, file and function. The
// lookups of the first call log; the second call, cached, logs nothing.
TEST(SearchLog, EveryLineAtItsLevel) {
    using searchlog::Info;
    using searchlog::Warn;
    using zebtest::LogLine;
    // In the order of the lookups: the pair first, then the hooks. The expected lists below are
    // built by walking through this vector, so a change of order in the search has to be made here
    // too.
    const std::vector<std::string> kFunctions = {"krinnMulAddGetWorkspaceSize", "krinnMulAdd", "InitHugeMemThreadLocal",
                                                 "UnInitHugeMemThreadLocal", "ReleaseHugeMem"};
    const LogLine noCustomVariable = Warn("GetCustomLibPath", "TEVRAN_CUSTOM_OPP_PATH is not exists");
    const LogLine noVendorVariable = Warn("GetDefaultCustomLibPath", "TEVRAN_OPP_PATH is not exists");
    // One text for two causes: it is expected both where config.ini is missing and where the root
    // is too long.
    const LogLine noConfig =
        Warn("ValidateVendorsConfigFile", "config.ini is not exists or the path length is more than 4096");

    // A vendor package with the pair but without the hooks.
    VendorTree vendor("load_priority=x\n", {{"x", "vendor_x"}});
    const std::string vendorLib = vendor.Lib("x") + "/libcust_vexa.so";
    std::vector<LogLine> vendorInfo = {noCustomVariable};
    std::vector<LogLine> vendorWarnings = {noCustomVariable};
    // Each of the pair is found and gives one information line; each hook gives a dlsym warning
    // and then an information line. With the first warning that makes 1 + 2 + 3 * 2 = 9 lines at
    // level 1 and 1 + 3 = 4 at level 2.
    for (const std::string& f : kFunctions) {
        // rfind from position 0 is a test for the prefix, true for the two functions of the pair.
        if (f.rfind("krinnMulAdd", 0) == 0) {
            vendorInfo.push_back(Info("FindFuncInDefaultLibPath", f + " is found in " + vendorLib + "."));
            continue;
        }
        const LogLine missing = searchlog::DlsymFailed(f, "libcust_vexa.so", zebtest::UndefinedSymbol(vendorLib, f));
        vendorInfo.push_back(missing);
        vendorInfo.push_back(Info("LogDefaultLibNotFound", f + " is not in default custom lib."));
        vendorWarnings.push_back(missing);
    }

    // The same tree without its config.ini.
    VendorTree noConfigTree("load_priority=x\n", {{"x", "vendor_x"}});
    fs::remove(noConfigTree.root / "vendors" / "config.ini");

    // A vendor root that resolves, with a valid config, but longer than the limit.
    std::string overlong = vendor.root.string();
    // Made from the tree that works, so the length alone explains why its config is not read.
    while (overlong.size() <= 4096) {
        overlong = "/." + overlong;
    }

    // A custom package whose library is not a library.
    VendorTree broken("", {});
    // The tree's root serves as a custom root here, so the library goes directly under it and the
    // vendors folder plays no part. VendorTree is used for the scratch directory and its removal.
    fs::create_directories(broken.root / "op_api" / "lib");
    // Opening and closing the stream leaves a file of 0 bytes: it exists, so the search tries it,
    // and it is refused as too short.
    std::ofstream(broken.root / "op_api" / "lib" / "libcust_vexa.so").close();
    const std::string brokenLib = fs::canonical(broken.root / "op_api" / "lib" / "libcust_vexa.so").string();
    // The pair is looked up in it together, each hook on its own.
    const LogLine brokenOpen = searchlog::DlopenFailed(brokenLib, brokenLib + ": file too short");
    std::vector<LogLine> brokenInfo = {noVendorVariable, brokenOpen,
                                       Info("LogCustomLibNotFound", kFunctions[0] + " is not in custom lib."),
                                       Info("LogCustomLibNotFound", kFunctions[1] + " is not in custom lib.")};
    // The pair shares one failed open, while each of the three hooks tries the file again: 2 + 2 +
    // 3 * 2 = 10 lines with the vendor variable's warning.
    for (size_t i = 2; i < kFunctions.size(); ++i) {
        brokenInfo.push_back(brokenOpen);
        brokenInfo.push_back(Info("LogCustomLibNotFound", kFunctions[i] + " is not in custom lib."));
    }

    struct Case {
        std::string name;
        std::string level;
        std::map<std::string, std::string> env;
        std::string lib;
        std::vector<LogLine> lines;
    };
    // Level 1 shows information lines and warnings, level 2 warnings alone. `lib` is checked by
    // the child and `lines` here, after the child has ended.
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
        // Defaults for a case; its own `env` is laid over them below, which is how the broken
        // package replaces "<unset>". TEVRAN_OPP_PATH has no default because each case sets it.
        std::map<std::string, std::string> env = {{"TEVRAN_CUSTOM_OPP_PATH", "<unset>"},
                                                  {"TEVRAN_LOG_LEVEL", c.level},
                                                  {"TEVRAN_LOG_FILE", log},
                                                  {"ZEB_EXPECT_LIB", c.lib}};
        for (const auto& [key, value] : c.env) {
            env[key] = value;
        }
        ExpectChildPasses("MulAddTwice", env);
        // Compares the whole list, so a line too many, a missing one or two in another order fail
        // the case.
        EXPECT_EQ(zebtest::ReadLog(log), c.lines);
    }
    std::remove(log.c_str());
}

// A vendor directory that did not resolve must not turn into a library in
// the filesystem root.
TEST(Search, UnresolvedVendorEntryOpensNothing) {
    const fs::path rootLib = "/libcust_vexa.so";
    // A library that is already there is left alone: the test would otherwise remove it at the
    // end. Without the right to write to / the test is skipped.
    if (fs::exists(rootLib) || access("/", W_OK) != 0) {
        GTEST_SKIP() << "needs to place a library in /";
    }
    // A working package, so that joining an empty entry with "/libcust_vexa.so" would be noticed:
    // mul_add would then be served by vendor_y and not by libvexa.so.
    fs::copy_file(PackageLib("vendor_y"), rootLib);
    VendorTree tree("load_priority=missing\n", {});
    ExpectChildPasses("VendorList", {{"TEVRAN_OPP_PATH", tree.root.string()},
                                     {"ZEB_EXPECT", ""},  // one empty entry
                                     {"ZEB_EXPECT_LIB", "libvexa.so"}});
    // Lies outside the scratch tree, so the tree's destructor does not take it away.
    fs::remove(rootLib);
}

// dlsym can fail without an error text (a symbol whose address is 0); the
// warning line must still be well formed.
TEST(SearchLog, NullDlErrorNeverReachesTheFormat) {
    zebtest::LogCapture log(KRI_LOG_WARNING);
    void* handle = dlopen((zebtest::BuildDir() + "/testlibs/libabszero.so").c_str(), RTLD_LAZY);
    ASSERT_NE(handle, nullptr) << dlerror();
    // Reading dlerror clears it, so no older text can take the place of the missing one in the
    // lookup below.
    dlerror();
    // The symbol exists with address 0, so dlsym returns null while dlerror has nothing to say.
    // The expected line carries "unknown error" in the place of that null text.
    EXPECT_EQ(GetVexaFuncAddrInLib(handle, "libabszero.so", "zebAbsoluteZero"), nullptr);
    const std::vector<zebtest::LogLine> expected = {
        searchlog::DlsymFailed("zebAbsoluteZero", "libabszero.so", "unknown error")};
    EXPECT_EQ(log.Parsed(), expected);
}

// ---- hostile names, files and lines ----------------------------------------

TEST(EscapeForLog, ControlCharactersCannotStartALine) {
    // A newline in a name would let its rest pass for a log line of its own, so control characters
    // are written as escapes and the backslash is doubled to keep them apart from text that has
    // one already. Bytes above 0x7f are left alone, which keeps UTF-8 names readable. The string
    // with a NUL is given its length, 8, as a plain literal would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/pkg/op_api/lib/libcust_vexa.so", "/opt/pkg/op_api/lib/libcust_vexa.so"},
        {"a\n[WARNING] forged", "a\\n[WARNING] forged"},
        {"x\r", "x\\r"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \xef\xbb\xbf", "caf\xc3\xa9 \xef\xbb\xbf"},  // other bytes as they are
        {"", ""},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(EscapeForLog(text), escaped) << text;
    }
}

TEST(VendorNameFault, OnlyOneDirectoryOfTheVendorsFolder) {
    // An empty result means that the name is accepted. Dots are refused only when they are the
    // whole name: "..acme" is an ordinary directory, while ".." would leave the vendors folder. A
    // name with both faults, such as "../../../../opt/x", is reported for its '/'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"acme", ""},
        {" acme", ""},  // not trimmed: a name of its own
        {"acme.v2", ""},
        {"..acme", ""},
        {"caf\xc3\xa9", ""},
        {"../../../../opt/x", "it contains '/'"},
        {"acme/sub", "it contains '/'"},
        {"/abs", "it contains '/'"},
        {"..", "it is '..'"},
        {".", "it is '.'"},
        {std::string("acme\0junk", 9), "it contains a control character"},
        {"acme\r", "it contains a control character"},
        {"ac\nme", "it contains a control character"},
        {"acme\x7f", "it contains a control character"},
    };
    for (const auto& [name, fault] : cases) {
        EXPECT_EQ(VendorNameFault(name), fault) << EscapeForLog(name);
    }
}

// A small ELF image: the header, two program headers, two loadable
// segments, 6144 bytes in all.
struct ElfImage {
    ElfW(Ehdr) header{};
    ElfW(Phdr) segments[2]{};
    // The size of the file that Write leaves, and the end of the second segment: 0x1000 + 0x800 =
    // 0x1800 = 6144. Making it smaller cuts the file while the headers still promise the full
    // length.
    size_t size = 0x1800;

    ElfImage() {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        // The program headers follow the file header directly. Write relies on this value to tell
        // whether a case has moved them.
        header.e_phoff = sizeof(header);
        header.e_ehsize = sizeof(header);
        header.e_phentsize = sizeof(ElfW(Phdr));
        header.e_phnum = 2;
        // The fields are in the order of the 64-bit layout, with the flags second. Segment 0 takes
        // the bytes up to 0x200 = 512, segment 1 those from 0x1000 up to 0x1800.
        segments[0] = {PT_LOAD, PF_R, 0, 0, 0, 0x200, 0x200, 0x1000};
        segments[1] = {PT_LOAD, PF_R | PF_X, 0x1000, 0x1000, 0x1000, 0x800, 0x800, 0x1000};
    }
    void Write(const fs::path& path) const {
        // The buffer has the full length at first, even where `size` is 0, so the copies below
        // stay inside it; the resize then cuts it down.
        std::string bytes(std::max<size_t>(size, 0x1800), '\0');
        std::memcpy(bytes.data(), &header, sizeof(header));
        // A case that moves e_phoff may point far outside the buffer, even near 2^64, so the table
        // is copied only to its usual place.
        if (header.e_phoff == sizeof(header)) {
            std::memcpy(bytes.data() + sizeof(header), segments, sizeof(segments));
        }
        bytes.resize(size);
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

TEST(SharedObjectFault, ReadsTheHeadersBeforeTheLoaderDoes) {
    char dir[] = "/tmp/zeb_elf_XXXXXX";
    const fs::path root = mkdtemp(dir);
    const fs::path file = root / "libcust_vexa.so";
    struct Case {
        std::string name;
        std::function<void(ElfImage&)> change;
        std::string fault;  // "" for none
    };
    // The first fault found is the one reported. With e_phoff at 0x17a0 = 6048 the two headers of
    // 56 bytes end at 6160, past 6144. The offsets near 2^64 are there for the sum: 2^64 - 8 + 112
    // wraps around to 104, which would look like a place inside the file, so the check must not
    // depend on a plain addition.
    const std::vector<Case> cases = {
        {"intact", [](ElfImage&) {}, ""},
        {"empty", [](ElfImage& e) { e.size = 0; }, "file too short"},
        {"shorter than the header", [](ElfImage& e) { e.size = sizeof(e.header) - 1; }, "file too short"},
        {"not ELF", [](ElfImage& e) { e.header.e_ident[EI_MAG1] = 'X'; }, "not an ELF file"},
        {"32-bit", [](ElfImage& e) { e.header.e_ident[EI_CLASS] = ELFCLASS32; }, "not a 64-bit ELF file"},
        {"big-endian", [](ElfImage& e) { e.header.e_ident[EI_DATA] = ELFDATA2MSB; }, "not a little-endian ELF file"},
        {"executable", [](ElfImage& e) { e.header.e_type = ET_EXEC; }, "not a shared object (ELF type 2)"},
        {"object file", [](ElfImage& e) { e.header.e_type = ET_REL; }, "not a shared object (ELF type 1)"},
        {"odd program header size", [](ElfImage& e) { e.header.e_phentsize = 32; },
         "no program headers the loader can read"},
        {"no program headers", [](ElfImage& e) { e.header.e_phnum = 0; }, "no program headers the loader can read"},
        {"program headers past the end", [](ElfImage& e) { e.header.e_phoff = 0x17a0; },
         "truncated: the program headers end past the end of the file (6144 bytes)"},
        {"program headers at 2^64 - 8", [](ElfImage& e) { e.header.e_phoff = ~uint64_t{7}; },
         "truncated: the program headers end past the end of the file (6144 bytes)"},
        {"cut inside the second segment", [](ElfImage& e) { e.size = 0x1400; },
         "truncated: segment 1 ends past the end of the file (5120 bytes)"},
        {"cut inside the first segment", [](ElfImage& e) { e.size = 0x100; },
         "truncated: segment 0 ends past the end of the file (256 bytes)"},
        {"cut after the last segment", [](ElfImage& e) { e.size = 0x1800; }, ""},
        {"segment offset near 2^64", [](ElfImage& e) { e.segments[1].p_offset = ~uint64_t{0xff}; },
         "truncated: segment 1 ends past the end of the file (6144 bytes)"},
        {"segment without file bytes past the end",
         [](ElfImage& e) {
             // Offset 65536 lies far past the end, but with no bytes to be read from the file
             // there is nothing missing, so the segment is accepted.
             e.segments[1].p_offset = 0x10000;
             e.segments[1].p_filesz = 0;
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new intact image for each case, so one case's change does not reach the next.
        ElfImage image;
        c.change(image);
        image.Write(file);
        const std::optional<std::string> fault = SharedObjectFault(file.string());
        if (c.fault.empty()) {
            EXPECT_EQ(fault, std::nullopt);
        } else {
            EXPECT_EQ(fault, file.string() + ": " + c.fault);
        }
    }
    // These two are refused before a header is read: the directory by its type, the missing file
    // with the system's own error text.
    fs::create_directory(root / "dir");
    EXPECT_EQ(SharedObjectFault((root / "dir").string()), (root / "dir").string() + ": not a regular file");
    EXPECT_EQ(SharedObjectFault((root / "missing").string()),
              (root / "missing").string() + ": cannot be opened: No such file or directory");
    // A built library passes.
    EXPECT_EQ(SharedObjectFault(PackageLib("pkg_first")), std::nullopt);
    fs::remove_all(root);
}

// A library may export a pair's names as data: calling data would end the
// process, so only functions are taken.
TEST(SearchLog, DataSymbolsAreNotFunctions) {
    zebtest::LogCapture log(KRI_LOG_WARNING);
    // RTLD_NOLOAD gives a handle to the copy already in the process and loads nothing; it still
    // takes a reference, which dlclose gives back.
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr) << dlerror();
    // dlsym does find environ, as libc exports it as a variable, so a non-null address is not
    // enough to be taken.
    EXPECT_EQ(GetVexaFuncAddrInLib(libc, "libc.so.6", "environ"), nullptr);
    // The counterpart: a function of the same library comes back with the address dlsym gives, and
    // adds no line to the log.
    EXPECT_EQ(GetVexaFuncAddrInLib(libc, "libc.so.6", "getenv"), dlsym(libc, "getenv"));
    dlclose(libc);
    const std::vector<zebtest::LogLine> expected = {
        searchlog::DlsymFailed("environ", "libc.so.6", "environ is not a function")};
    EXPECT_EQ(log.Parsed(), expected);
}

// A pair is taken from one library or not at all.
TEST(Search, APairComesFromOneLibrary) {
    FuncGroup both("krinnMulAddGetWorkspaceSize", "krinnMulAdd");
    EXPECT_TRUE(GetFuncFromDefaultLib(both));
    void* vexa = dlopen("libvexa.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(vexa, nullptr);
    // Both addresses are compared with the ones libvexa.so exports, so a pair put together from
    // two libraries would fail.
    EXPECT_EQ(both.addrs[0], dlsym(vexa, "krinnMulAddGetWorkspaceSize"));
    EXPECT_EQ(both.addrs[1], dlsym(vexa, "krinnMulAdd"));
    dlclose(vexa);
    // The first name exists and the second does not. Both addresses must end up null: an address
    // left in the first place could later be joined with a launch function from another library.
    FuncGroup half("krinnMulAddGetWorkspaceSize", "krinnNoSuchLaunch");
    EXPECT_FALSE(GetFuncFromDefaultLib(half));
    EXPECT_EQ(half.addrs[0], nullptr);
    EXPECT_EQ(half.addrs[1], nullptr);
}

// What load_priority lines give, and the warnings that explain a line
// that names no vendor.
TEST(LoadPriority, LinesThatNameNoVendorAreReported) {
    char name[] = "/tmp/zeb_cfg_XXXXXX";
    close(mkstemp(name));
    const std::string path = name;
    const auto warn = [&](const std::string& message) { return searchlog::Warn("ReadLoadPriorityLine", message); };
    // Longer than the limit by the 14 characters of "load_priority=".
    const std::string longLine = "load_priority=" + std::string(kMaxConfigLineLength, ',');
    // Exactly at the limit: 14 for the key and the rest 'a', so this is the longest line that is
    // still read.
    const std::string fitting = "load_priority=" + std::string(kMaxConfigLineLength - 14, 'a');
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> line;
        std::vector<zebtest::LogLine> warnings;
    };
    // A warning is due where the key was seen but gave no line: behind a byte order mark or a
    // blank, or on an overlong line. A valid line further down silences the blank but not the
    // overlong line, which ends the search. An overlong line without the key is passed over whole.
    // The carriage return and the NUL stay in the result, as refusing them is left to the check of
    // vendor names.
    const std::vector<Case> cases = {
        {"CRLF line end", "load_priority=x,y\r\n", "load_priority=x,y\r", {}},
        {"no line", "[vendors]\n", std::nullopt, {}},
        {"comment", "# load_priority=x\n", std::nullopt, {}},
        {"byte order mark",
         "\xef\xbb\xbfload_priority=x\n",
         std::nullopt,
         {warn("load_priority= does not begin line 1 of " + path + ", no vendor package is searched")}},
        {"leading blank, then a valid line", "[v]\n load_priority=x\nload_priority=y", "load_priority=y", {}},
        {"leading blank only",
         "[v]\n\tload_priority=x\n",
         std::nullopt,
         {warn("load_priority= does not begin line 2 of " + path + ", no vendor package is searched")}},
        {"longest line read", fitting + "\n", fitting, {}},
        {"overlong line",
         longLine + "\nload_priority=x\n",
         std::nullopt,
         {warn("load_priority line of " + path + " is longer than 65536 bytes, no vendor package is searched")}},
        {"overlong other line first",
         std::string(3 * kMaxConfigLineLength, 'z') + "\nload_priority=x",
         "load_priority=x",
         {}},
        {"NUL inside", std::string("load_priority=a\0b\n", 18), std::string("load_priority=a\0b", 17), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(name, std::ios::trunc | std::ios::binary) << c.text;
        zebtest::LogCapture log(KRI_LOG_WARNING);
        EXPECT_EQ(ReadLoadPriorityLine(path), c.line);
        // Compared also where no warning is expected, so a case that should be silent fails if it
        // logs.
        EXPECT_EQ(log.Parsed(), c.warnings);
    }
    std::remove(name);
    // A regular file whose reading fails: the process's own memory at
    // address 0.
    zebtest::LogCapture log(KRI_LOG_WARNING);
    // The resolved path has the process id in the place of "self", and the warning names it in
    // that form. Nothing is mapped at address 0, so the first read fails with an input/output
    // error though the open works.
    const std::string mem = fs::canonical("/proc/self/mem").string();
    EXPECT_EQ(ReadLoadPriorityLine(mem), std::nullopt);
    EXPECT_EQ(log.Parsed(),
              (std::vector<zebtest::LogLine>{warn("config.ini " + mem + " cannot be read: Input/output error")}));
}

// Each vendor name of load_priority: a directory of the vendors folder, or
// a warning naming it and why not.
TEST(LoadPriority, EachVendorThatDoesNotResolveIsReported) {
    // The config stays empty because the test hands the value of load_priority to
    // ProcessVendorsList itself.
    VendorTree tree("", {{"x", "vendor_x"}, {"y", "vendor_y"}});
    const std::string vendors = (tree.root / "vendors").string();
    // What ".." would reach from the vendors folder.
    fs::create_directories(tree.root / "op_api" / "lib");
    const auto warn = [](const std::string& message) { return searchlog::Warn("ProcessVendorsList", message); };
    // The line for a name that is allowed but leads nowhere: it quotes the path that was tried and
    // the system's reason.
    const auto missing = [&](const std::string& name, const std::string& shown) {
        return warn("vendor \"" + shown + "\" of load_priority does not resolve: " + vendors + "/" + shown +
                    "/op_api/lib/: No such file or directory");
    };
    // The line for a name refused before a path is made from it. `shown` is the escaped form, so a
    // newline in a name appears as \n within one line.
    const auto refused = [&](const std::string& shown, const std::string& why) {
        return warn("vendor \"" + shown + "\" of load_priority is skipped: " + why);
    };
    const std::string x = tree.Lib("x"), y = tree.Lib("y");
    struct Case {
        std::string value;
        std::vector<std::string> dirs;
        std::vector<zebtest::LogLine> warnings;
    };
    // What is left in the list depends on the reason: an allowed name that does not resolve keeps
    // its place as "", while refused and empty names leave nothing. So "nope,x" gives two entries
    // and "..,x" one. Empty names are counted into a single warning, 2 for "x,,y,". The "y\r" is
    // what a config with CRLF line ends would give: y is refused, x still works.
    const std::vector<Case> cases = {
        {"x,y", {x, y}, {}},
        {"", {}, {}},
        {"x, y", {x, ""}, {missing(" y", " y")}},
        {"x,y\r", {x}, {refused("y\\r", "it contains a control character")}},
        {"x,,y,", {x, y}, {warn("empty vendor names of load_priority skipped: 2")}},
        {",", {}, {warn("empty vendor names of load_priority skipped: 2")}},
        {"..,x", {x}, {refused("..", "it is '..'")}},
        {".", {}, {refused(".", "it is '.'")}},
        {"../../../../opt/x", {}, {refused("../../../../opt/x", "it contains '/'")}},
        {"x/../y", {}, {refused("x/../y", "it contains '/'")}},
        {std::string("x\0junk,y", 8), {y}, {refused("x\\x00junk", "it contains a control character")}},
        {"z\n[WARNING] forged", {}, {refused("z\\n[WARNING] forged", "it contains a control character")}},
        {"nope,x", {"", x}, {missing("nope", "nope")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EscapeForLog(c.value));
        zebtest::LogCapture log(KRI_LOG_WARNING);
        EXPECT_EQ(ProcessVendorsList(vendors, c.value), c.dirs);
        EXPECT_EQ(log.Parsed(), c.warnings);
    }
    // A name too long to resolve: reported (the runtime cuts the line).
    zebtest::LogCapture log(KRI_LOG_WARNING);
    const std::string longName(5000, 'v');
    // Allowed by its characters but too long to resolve, so it is treated as a missing vendor and
    // keeps an empty entry.
    EXPECT_EQ(ProcessVendorsList(vendors, longName), std::vector<std::string>{""});
    const std::vector<zebtest::LogLine> lines = log.Parsed();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].function, "ProcessVendorsList");
    // Just the beginning is compared, up to the first 100 letters of the name, since the end of
    // the line is cut off.
    EXPECT_EQ(lines[0].message.rfind("[ZEB]:vendor \"" + longName.substr(0, 100), 0), 0u);
}

}  // namespace
