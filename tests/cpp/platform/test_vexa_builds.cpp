// The variant builds of libvexa.so and the package libraries: which symbols
// each exports, which library a record entry came from, and that a package
// does not reach libvexa.so's pairs through its dependencies.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_vexa_support.h"

namespace {

using namespace vexa_test;

constexpr const char* kHooks[] = {"InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal", "ReleaseHugeMem"};

std::string Package(const std::string& name) {
    return BuildDir() + "/packages/" + name + "/op_api/lib/libcust_vexa.so";
}

// Runs krinnMulAdd of `lib` and returns the "lib" of its two entries.
std::vector<std::string> MulAddMarks(const Library& lib) {
    vexaTraceClear();
    FloatMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    EXPECT_EQ(m.Query(&ws, &ex, lib), 0) << kriGetRecentErrMsg();
    EXPECT_EQ(LaunchOf("krinnMulAdd", lib)(nullptr, 0, ex, nullptr), 0) << kriGetRecentErrMsg();
    EXPECT_EQ(m.out[9], m.Expected(9));
    std::vector<std::string> marks;
    for (const Json& e : zebtest::VexaCalls())
        marks.push_back(e["lib"].get<std::string>());
    return marks;
}

std::vector<std::string> HookMarks(const Library& lib) {
    vexaTraceClear();
    lib.get<int (*)(void*, bool)>(kHooks[0])(nullptr, false);
    lib.get<void (*)(void*, bool)>(kHooks[1])(nullptr, false);
    lib.get<void (*)(void*, bool)>(kHooks[2])(nullptr, false);
    std::vector<std::string> marks;
    for (const Json& e : Entries("hook"))
        marks.push_back(e["lib"].get<std::string>());
    return marks;
}

// DT_NEEDED entries of a loaded library.
std::vector<std::string> Needed(const Library& lib) {
    link_map* map = nullptr;
    if (dlinfo(lib.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return {};
    const char* strtab = nullptr;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB)
            strtab = reinterpret_cast<const char*>(d->d_un.d_ptr);
    }
    std::vector<std::string> needed;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_NEEDED && strtab != nullptr)
            needed.emplace_back(strtab + d->d_un.d_val);
    }
    return needed;
}

class VexaBuilds : public VexaTest {};

TEST_F(VexaBuilds, DefaultLibraryHasThePairsAndTheHooks) {
    for (const char* name : {"krinnMulAddGetWorkspaceSize", "krinnMulAdd", kHooks[0], kHooks[1], kHooks[2]}) {
        EXPECT_NE(DefaultVexa().find(name), nullptr) << name;
    }
    EXPECT_EQ(MulAddMarks(DefaultVexa()), (std::vector<std::string>{"libvexa.so", "libvexa.so"}));
}

TEST_F(VexaBuilds, NoHooksVariantHasThePairsButNoHooks) {
    Library variant(BuildDir() + "/variants/nohooks/libvexa.so");
    for (const char* hook : kHooks) {
        EXPECT_EQ(variant.find(hook), nullptr) << hook;
    }
    EXPECT_NE(variant.find("krinnMulAddGetWorkspaceSize"), nullptr);
    EXPECT_EQ(MulAddMarks(variant), (std::vector<std::string>{"libvexa.so", "libvexa.so"}));
}

TEST_F(VexaBuilds, NoBsaV2VariantLacksOnlyThatPair) {
    Library variant(BuildDir() + "/variants/no_bsa_v2/libvexa.so");
    EXPECT_EQ(variant.find("krinnBlockSparseAttentionV2GetWorkspaceSize"), nullptr);
    EXPECT_EQ(variant.find("krinnBlockSparseAttentionV2"), nullptr);
    for (const char* name : {"krinnBlockSparseAttentionGetWorkspaceSize", "krinnMulAddGetWorkspaceSize", kHooks[0]}) {
        EXPECT_EQ(variant.find(name) != nullptr, DefaultVexa().find(name) != nullptr) << name;
    }
    EXPECT_NE(variant.find("krinnMulAddGetWorkspaceSize"), nullptr);
}

TEST_F(VexaBuilds, PackageEntriesCarryThePackageName) {
    Library pkg(Package("pkg_muladd"));
    EXPECT_EQ(MulAddMarks(pkg), (std::vector<std::string>{"pkg_muladd", "pkg_muladd"}));
    EXPECT_EQ(HookMarks(pkg), (std::vector<std::string>{"pkg_muladd", "pkg_muladd", "pkg_muladd"}));
}

// dlsym on a handle also searches the handle's dependencies: a package must
// not find libvexa.so's pairs there, even with libvexa.so loaded.
TEST_F(VexaBuilds, PackageDoesNotExposePairsItLacks) {
    ASSERT_NE(DefaultVexa().find("krinnMulAddGetWorkspaceSize"), nullptr);
    Library pkg(Package("pkg_no_muladd"));
    EXPECT_EQ(pkg.find("krinnMulAddGetWorkspaceSize"), nullptr);
    EXPECT_EQ(pkg.find("krinnMulAdd"), nullptr);
    EXPECT_EQ(HookMarks(pkg), (std::vector<std::string>{"pkg_no_muladd", "pkg_no_muladd", "pkg_no_muladd"}));

    Library withPair(Package("pkg_muladd"));
    const auto needed = Needed(withPair);
    ASSERT_FALSE(needed.empty());
    for (const std::string& dep : needed) {
        EXPECT_NE(dep, "libvexa.so");
        void* h = dlopen(dep.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr) << dep << " is loaded as a dependency";
        EXPECT_EQ(dlsym(h, "krinnMulAddGetWorkspaceSize"), nullptr) << dep << " exports a pair";
        EXPECT_EQ(dlsym(h, "InitHugeMemThreadLocal"), nullptr) << dep << " exports a hook";
        dlclose(h);
    }
}

// Executors queried but never launched go away with their library.
TEST_F(VexaBuilds, UnlaunchedExecutorsAreFreedAtUnload) {
    const int64_t before = vexaLiveExecutors();
    {
        Library pkg(Package("pkg_muladd"));
        FloatMulAdd m;
        for (int i = 0; i < 3; ++i) {
            uint64_t ws = 0;
            kriOpExecutor* ex = nullptr;
            ASSERT_EQ(m.Query(&ws, &ex, pkg), 0);
        }
        EXPECT_EQ(vexaLiveExecutors(), before + 3);
    }
    ASSERT_EQ(dlopen(Package("pkg_muladd").c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "still loaded";
    EXPECT_EQ(vexaLiveExecutors(), before);
}

// Unloading a library while another thread, idle, still has executors of
// it in its pools (two launched and given back there, one never launched):
// they go with the library, and that thread's end calls nothing of the
// unloaded code.
TEST_F(VexaBuilds, UnloadWhileAnotherThreadIsIdleInThePools) {
    const int64_t before = vexaLiveExecutors();
    auto pkg = std::make_unique<Library>(Package("pkg_muladd"));
    std::mutex mu;
    std::condition_variable cv;
    int stage = 0;  // 1: the thread is idle; 2: it may end
    std::thread idle([&] {
        FloatMulAdd m;
        for (int i = 0; i < 3; ++i) {
            uint64_t ws = 0;
            kriOpExecutor* ex = nullptr;
            EXPECT_EQ(m.Query(&ws, &ex, *pkg), 0);
            if (i < 2) {
                EXPECT_EQ(LaunchOf("krinnMulAdd", *pkg)(nullptr, 0, ex, nullptr), 0);
            }
        }
        std::unique_lock<std::mutex> lock(mu);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stage == 1; });
    }
    EXPECT_EQ(vexaLiveExecutors(), before + 1);
    pkg.reset();
    EXPECT_EQ(dlopen(Package("pkg_muladd").c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "still loaded";
    EXPECT_EQ(vexaLiveExecutors(), before);
    {
        std::lock_guard<std::mutex> lock(mu);
        stage = 2;
        cv.notify_all();
    }
    idle.join();
}

}  // namespace
