// The runtime stand-ins: handle records, their release, the recent error
// text and the application log.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kri/kri_handles.h"
#include "zeb_test_support.h"

namespace {

// A null pointer gives an empty vector whatever n says, so an accessor that returns null shows up
// as a failed comparison instead of a read through null. Otherwise p must point to at least n
// values.
std::vector<int64_t> Dims(const int64_t* p, uint64_t n) {
    return p == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(p, p + n);
}

// The three vectors are overwritten after the handle is made, while the caller's arrays are still
// alive. A handle that had kept the callers' pointers would then report nines. Each field is read
// twice, through the single accessors and through the one-call view, so the two ways of reading
// must agree.
TEST(RuntimeHandles, TensorKeepsItsOwnCopyOfTheCallersArrays) {
    std::vector<int64_t> sizes = {2, 3, 4};
    std::vector<int64_t> strides = {12, 4, 1};
    std::vector<int64_t> storage = {30};
    // Never filled, because only its address is compared. Its 30 elements do cover the view
    // described: the last element lies at 5 + 1*12 + 2*4 + 3*1 = 28.
    float buffer[30];
    kriTensor* t =
        kriCreateTensor(sizes.data(), sizes.size(), 27, strides.data(), 5, 47, storage.data(), storage.size(), buffer);
    ASSERT_NE(t, nullptr);
    sizes = {9, 9, 9};
    strides = {9, 9, 9};
    storage = {9};

    EXPECT_EQ(kriInspectTensorRank(t), 3u);
    EXPECT_EQ(Dims(kriInspectTensorSizes(t), 3), (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(Dims(kriInspectTensorStrides(t), 3), (std::vector<int64_t>{12, 4, 1}));
    EXPECT_EQ(kriInspectTensorStorageRank(t), 1u);
    EXPECT_EQ(Dims(kriInspectTensorStorageDims(t), 1), std::vector<int64_t>{30});
    EXPECT_EQ(kriInspectTensorOffset(t), 5);
    EXPECT_EQ(kriInspectTensorDataType(t), 27);
    EXPECT_EQ(kriInspectTensorFormat(t), 47);
    EXPECT_EQ(kriInspectTensorData(t), buffer);

    // The arrays in the view are read through pointers, so all comparisons come before the handle
    // is destroyed.
    kriTensorView v;
    kriInspectTensor(t, &v);
    EXPECT_EQ(v.rank, 3u);
    EXPECT_EQ(Dims(v.sizes, v.rank), (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(Dims(v.strides, v.rank), (std::vector<int64_t>{12, 4, 1}));
    EXPECT_EQ(Dims(v.storageDims, v.storageRank), std::vector<int64_t>{30});
    EXPECT_EQ(v.offset, 5);
    EXPECT_EQ(v.dataType, 27);
    EXPECT_EQ(v.format, 47);
    EXPECT_EQ(v.data, buffer);
    kriDestroyTensor(t);
}

TEST(RuntimeHandles, InspectingANullTensorGivesWhatTheSingleCallsGive) {
    kriTensorView v;
    // Filling the struct with a nonzero pattern first makes a field that the call leaves untouched
    // fail the checks below, where zeroed memory could pass by chance.
    std::memset(&v, 0x5A, sizeof(v));
    kriInspectTensor(nullptr, &v);
    // Rank, data type and format are compared with what the single calls return for null, so this
    // test fixes that both agree without fixing the values themselves.
    EXPECT_EQ(v.rank, kriInspectTensorRank(nullptr));
    EXPECT_EQ(v.sizes, nullptr);
    EXPECT_EQ(v.strides, nullptr);
    EXPECT_EQ(v.storageRank, 0u);
    EXPECT_EQ(v.storageDims, nullptr);
    EXPECT_EQ(v.offset, 0);
    EXPECT_EQ(v.dataType, kriInspectTensorDataType(nullptr));
    EXPECT_EQ(v.format, kriInspectTensorFormat(nullptr));
    EXPECT_EQ(v.data, nullptr);
}

// With no strides given, each one is the product of the sizes after it: for {2, 3, 4} that is 3*4
// = 12, then 4, then 1. The data pointer is null here too, and a handle is still expected.
TEST(RuntimeHandles, NullStridesDescribeAContiguousView) {
    const int64_t sizes[] = {2, 3, 4};
    const int64_t storage[] = {24};
    kriTensor* t = kriCreateTensor(sizes, 3, 0, nullptr, 0, 47, storage, 1, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Dims(kriInspectTensorStrides(t), 3), (std::vector<int64_t>{12, 4, 1}));
    kriDestroyTensor(t);
}

// Null sizes and strides are accepted here because their count is 0; the same null with a count of
// 2 is refused in CountWithoutItsArrayGivesNoHandle. The storage still has one dimension of one
// element, which holds the scalar.
TEST(RuntimeHandles, ZeroDimensionalTensorHasEmptyArrays) {
    const int64_t storage[] = {1};
    double value = 0.5;
    kriTensor* t = kriCreateTensor(nullptr, 0, 11, nullptr, 0, 2, storage, 1, &value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kriInspectTensorRank(t), 0u);
    EXPECT_EQ(kriInspectTensorData(t), &value);
    kriDestroyTensor(t);
}

TEST(RuntimeHandles, IntArrayKeepsItsOwnCopyOfTheValues) {
    std::vector<int64_t> values = {7, -1, 64};
    kriIntArray* a = kriCreateIntArray(values.data(), values.size());
    ASSERT_NE(a, nullptr);
    // Same length as before, so the values are replaced in the memory the array was made from; a
    // handle without its own copy would read zeros.
    values = {0, 0, 0};
    EXPECT_EQ(Dims(kriInspectIntArrayData(a), kriInspectIntArraySize(a)), (std::vector<int64_t>{7, -1, 64}));
    kriDestroyIntArray(a);

    kriIntArray* empty = kriCreateIntArray(nullptr, 0);
    ASSERT_NE(empty, nullptr) << "an empty list is an array of size 0, not null";
    EXPECT_EQ(kriInspectIntArraySize(empty), 0u);
    kriDestroyIntArray(empty);
}

TEST(RuntimeHandles, TensorListKeepsItsOwnElementArray) {
    const int64_t sizes[] = {4};
    const int64_t storage[] = {4};
    float buffer[4];
    // The list takes these tensors over: destroying it destroys them, so the test never destroys
    // them one by one.
    std::vector<const kriTensor*> elements = {
        kriCreateTensor(sizes, 1, 0, nullptr, 0, 2, storage, 1, buffer),
        nullptr,  // an undefined tensor keeps its place
        kriCreateTensor(sizes, 1, 1, nullptr, 0, 2, storage, 1, buffer),
    };
    // Keeps the pointers for comparison, since elements itself is about to be overwritten.
    const std::vector<const kriTensor*> original = elements;
    kriTensorList* list = kriCreateTensorList(elements.data(), elements.size());
    ASSERT_NE(list, nullptr);
    // Clears the array the list was made from. A list that still pointed at it would return null
    // for places 0 and 2.
    elements.assign(3, nullptr);
    ASSERT_EQ(kriInspectTensorListSize(list), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kriInspectTensorListAt(list, i), original[i]) << i;
    }
    // Index 3 equals the size, the first one out of range, and must give null rather than whatever
    // lies after the array.
    EXPECT_EQ(kriInspectTensorListAt(list, 3), nullptr) << "past the end";
    kriDestroyTensorList(list);
}

TEST(RuntimeHandles, EveryDestroyAcceptsNull) {
    const int64_t before = kriInspectLiveHandles();
    // Each call is paired with its name so that a failure in the loop says which destroy refused
    // null. The live count afterwards shows that a null destroy is not counted as a release.
    const std::vector<std::pair<const char*, std::function<kriStatus()>>> destroys = {
        {"kriDestroyTensor", [] { return kriDestroyTensor(nullptr); }},
        {"kriDestroyIntArray", [] { return kriDestroyIntArray(nullptr); }},
        {"kriDestroyTensorList", [] { return kriDestroyTensorList(nullptr); }},
    };
    for (const auto& [name, destroy] : destroys) {
        EXPECT_EQ(destroy(), 0) << name;
    }
    EXPECT_EQ(kriInspectLiveHandles(), before);
}

// The null element adds nothing to the count, so three handles are live and the single destroy
// must take all three away. Destroying an element separately as well would release it twice.
TEST(RuntimeHandles, DestroyingATensorListFreesItsElements) {
    const int64_t before = kriInspectLiveHandles();
    const int64_t sizes[] = {2};
    const int64_t storage[] = {2};
    float buffer[2];
    const kriTensor* elements[] = {
        kriCreateTensor(sizes, 1, 0, nullptr, 0, 2, storage, 1, buffer),
        kriCreateTensor(sizes, 1, 0, nullptr, 0, 2, storage, 1, buffer),
        nullptr,
    };
    kriTensorList* list = kriCreateTensorList(elements, 3);
    EXPECT_EQ(kriInspectLiveHandles(), before + 3) << "two tensors and the list";
    kriDestroyTensorList(list);
    EXPECT_EQ(kriInspectLiveHandles(), before);
}

TEST(RuntimeHandles, LiveCountReturnsToItsStartAfterEveryKind) {
    const int64_t before = kriInspectLiveHandles();
    const int64_t sizes[] = {3};
    const int64_t storage[] = {3};
    const int64_t values[] = {1, 2};
    float buffer[3];
    kriTensor* t = kriCreateTensor(sizes, 1, 0, nullptr, 0, 2, storage, 1, buffer);
    kriIntArray* a = kriCreateIntArray(values, 2);
    const kriTensor* inList[] = {kriCreateTensor(sizes, 1, 0, nullptr, 0, 2, storage, 1, buffer)};
    kriTensorList* l = kriCreateTensorList(inList, 1);
    // The four are t, a, the tensor inside the list and the list. Three destroy calls bring the
    // count back because the last one releases two handles.
    EXPECT_EQ(kriInspectLiveHandles(), before + 4);
    kriDestroyTensor(t);
    kriDestroyIntArray(a);
    kriDestroyTensorList(l);
    EXPECT_EQ(kriInspectLiveHandles(), before);
}

// A launch makes its handles on the calling thread and the queue's thread
// destroys them. Records of every size, all alive at once, made again from
// what the other thread released: none may share memory with another or
// keep the last user's values.
TEST(RuntimeHandles, HandlesDestroyedOnAnotherThreadComeBackIntact) {
    const int64_t before = kriInspectLiveHandles();
    float buffer[1];
    // The first round fills the other thread with released records; the later rounds can be served
    // from them.
    for (int round = 0; round < 3; ++round) {
        std::vector<kriTensor*> tensors;
        std::vector<kriIntArray*> arrays;
        // All 500 pairs are made before any is checked. If two handles shared memory, the later
        // one would have overwritten the earlier one's values by the time the second loop reads
        // them.
        for (int i = 0; i < 500; ++i) {
            // Ranks 0 to 12: small records and records too big to recycle.
            const uint64_t rank = static_cast<uint64_t>(i % 13);
            // Storage has one dimension more than the view, so mixing up the two counts is
            // noticed, and rank 0 still has a storage dimension.
            std::vector<int64_t> sizes(rank), strides(rank), storage(rank + 1);
            for (uint64_t d = 0; d < rank; ++d) {
                // The values depend on the handle, and the sizes on the round too, so leftovers
                // stand out. For i = 15 in round 1 the rank is 2, the sizes are {16, 17}, the
                // strides {30, 31} and the storage {45, 46, 47}.
                sizes[d] = i + round + static_cast<int64_t>(d);
                strides[d] = 2 * i + static_cast<int64_t>(d);
            }
            for (uint64_t d = 0; d <= rank; ++d)
                storage[d] = 3 * i + static_cast<int64_t>(d);
            tensors.push_back(
                kriCreateTensor(sizes.data(), rank, 0, strides.data(), i, 2, storage.data(), rank + 1, buffer));
            // Lengths run from 0 to 39, with i as the value: i = 43 gives three times 43, and i =
            // 40 gives an empty array.
            std::vector<int64_t> values(static_cast<size_t>(i % 40), i);
            arrays.push_back(kriCreateIntArray(values.data(), values.size()));
        }
        for (int i = 0; i < 500; ++i) {
            const kriTensor* t = tensors[static_cast<size_t>(i)];
            const uint64_t rank = static_cast<uint64_t>(i % 13);
            // The ranks are asserted, not just expected, because the loops below index the
            // handle's arrays up to them.
            ASSERT_EQ(kriInspectTensorRank(t), rank) << "handle " << i << ", round " << round;
            ASSERT_EQ(kriInspectTensorStorageRank(t), rank + 1);
            ASSERT_EQ(kriInspectTensorOffset(t), i);
            for (uint64_t d = 0; d < rank; ++d) {
                ASSERT_EQ(kriInspectTensorSizes(t)[d], i + round + static_cast<int64_t>(d));
                ASSERT_EQ(kriInspectTensorStrides(t)[d], 2 * i + static_cast<int64_t>(d));
            }
            for (uint64_t d = 0; d <= rank; ++d)
                ASSERT_EQ(kriInspectTensorStorageDims(t)[d], 3 * i + static_cast<int64_t>(d));
            const kriIntArray* a = arrays[static_cast<size_t>(i)];
            ASSERT_EQ(Dims(kriInspectIntArrayData(a), kriInspectIntArraySize(a)),
                      std::vector<int64_t>(static_cast<size_t>(i % 40), i));
        }
        // A new thread each round, which ends at the join, so the records it released have to find
        // their way back from a thread that is gone.
        std::thread other([&] {
            for (kriTensor* t : tensors)
                kriDestroyTensor(t);
            for (kriIntArray* a : arrays)
                kriDestroyIntArray(a);
        });
        other.join();
        EXPECT_EQ(kriInspectLiveHandles(), before);
    }
}

// Each thread counts what it creates and destroys; a thread that ends
// leaves its count behind, so the total stays exact.
TEST(RuntimeHandles, LiveCountStaysExactAcrossThreadsThatEnd) {
    const int64_t before = kriInspectLiveHandles();
    const int64_t sizes[] = {2};
    float buffer[2];
    std::vector<kriTensor*> made;
    std::thread([&] {
        for (int i = 0; i < 5; ++i)
            made.push_back(kriCreateTensor(sizes, 1, 0, nullptr, 0, 2, sizes, 1, buffer));
    }).join();
    EXPECT_EQ(kriInspectLiveHandles(), before + 5);
    // This thread only destroys, so its own share is 3 down while the first thread's is 5 up. Only
    // the sum over ended and running threads gives the 2 still alive.
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            kriDestroyTensor(made[static_cast<size_t>(i)]);
    }).join();
    EXPECT_EQ(kriInspectLiveHandles(), before + 2);
    kriDestroyTensor(made[3]);
    kriDestroyTensor(made[4]);
    EXPECT_EQ(kriInspectLiveHandles(), before);
}

// A count without its array cannot be described: no handle, and a reason.
TEST(RuntimeHandles, CountWithoutItsArrayGivesNoHandle) {
    const int64_t dims[] = {4};
    float buffer[4];
    // The creator returns a plain const void pointer so that tensor and int array calls fit in one
    // table.
    struct Case {
        const char* what;
        std::function<const void*()> create;
        const char* error;
    };
    // Each case has exactly one array missing, and the text must name that argument and its count.
    // The lambdas refer to dims and buffer, which outlive the table.
    const std::vector<Case> cases = {
        {"sizes", [&] { return kriCreateTensor(nullptr, 2, 0, nullptr, 0, 2, dims, 1, buffer); },
         "kriCreateTensor: viewDims is null but viewDimsNum is 2"},
        {"storage dims", [&] { return kriCreateTensor(dims, 1, 0, nullptr, 0, 2, nullptr, 1, buffer); },
         "kriCreateTensor: storageDims is null but storageDimsNum is 1"},
        {"int values", [] { return kriCreateIntArray(nullptr, 3); }, "kriCreateIntArray: value is null but size is 3"},
    };
    const int64_t before = kriInspectLiveHandles();
    for (const Case& c : cases) {
        // Cleared before each case, so that the text compared below comes from this call and not
        // from the case before.
        kriSetRecentErrMsg("");
        EXPECT_EQ(c.create(), nullptr) << c.what;
        EXPECT_STREQ(kriGetRecentErrMsg(), c.error) << c.what;
    }
    EXPECT_EQ(kriInspectLiveHandles(), before);
}

TEST(RuntimeErrorText, IsKeptPerThreadAndNeverNull) {
    kriSetRecentErrMsg("main thread text");
    std::string seenFirst, seenAfterSet;
    // Starts as true so that the check fails unless the thread really ran and saw a pointer.
    bool wasNull = true;
    std::thread other([&] {
        const char* first = kriGetRecentErrMsg();
        wasNull = first == nullptr;
        // Building a std::string from a null pointer is undefined, so null is replaced by a
        // marker.
        seenFirst = first != nullptr ? first : "<null>";
        kriSetRecentErrMsg("other thread text");
        // Copied into a string while the thread is running, since the text belongs to that thread.
        seenAfterSet = kriGetRecentErrMsg();
    });
    other.join();
    EXPECT_FALSE(wasNull);
    EXPECT_EQ(seenFirst, "") << "a new thread starts without text";
    EXPECT_EQ(seenAfterSet, "other thread text");
    EXPECT_STREQ(kriGetRecentErrMsg(), "main thread text");

    // Setting null clears the text: the getter then returns an empty string, so callers can print
    // it without a check.
    kriSetRecentErrMsg(nullptr);
    ASSERT_NE(kriGetRecentErrMsg(), nullptr);
    EXPECT_STREQ(kriGetRecentErrMsg(), "");
}

// A line is expected when logging is on and level is at least configured: with 2 configured, level
// 1 is dropped while 2 and 3 are written.
struct LogCase {
    int configured;  // lowest level written, -1 off
    int level;
    bool written;
};

class RuntimeLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(RuntimeLog, WritesALineOnlyWhenTheLevelIsEnabled) {
    const LogCase c = GetParam();
    zebtest::LogCapture log(c.configured);
    EXPECT_EQ(kriLogLevelEnabled(c.level), c.written ? 1 : 0);
    kriAppLog(c.level, "op_file.cpp", "RunOp", 42, "[ZEB]:dlopen %s failed, error:%s.", "libx.so", "gone");
    const auto lines = log.Lines();
    if (!c.written) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    // Indexed by the level, so a case that expects a line must use a level from 0 to 3.
    static const char* kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    // Asserted so that lines[0] below is not read from an empty result.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              std::string("[") + kNames[c.level] + "] op_file.cpp:42 RunOp: [ZEB]:dlopen libx.so failed, error:gone.");
}

INSTANTIATE_TEST_SUITE_P(Levels, RuntimeLog,
                         ::testing::Values(LogCase{-1, 2, false}, LogCase{-1, 3, false}, LogCase{2, 1, false},
                                           LogCase{2, 2, true}, LogCase{2, 3, true}, LogCase{1, 1, true},
                                           LogCase{0, 0, true}));

// All three lines must remain, in call order; a log that started afresh on each call would keep
// just the last.
TEST(RuntimeLogFile, AppendsOneLinePerCall) {
    zebtest::LogCapture log(KRI_LOG_INFO);
    for (int i = 0; i < 3; ++i) {
        kriAppLog(KRI_LOG_INFO, "f.cpp", "F", 1, "line %d", i);
    }
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[INFO] f.cpp:1 F: line 0", "[INFO] f.cpp:1 F: line 1",
                                                     "[INFO] f.cpp:1 F: line 2"}));
}

// RuntimeLogEnvironment starts this test in a child process by its full name, so renaming it means
// changing the string there as well. The line numbers 1 and 2 tell the two messages apart.
TEST(RuntimeLogChild, WritesAtTwoLevels) {
    ZEB_CHILD_ONLY();
    kriAppLog(KRI_LOG_INFO, "f.cpp", "F", 1, "info");
    kriAppLog(KRI_LOG_WARNING, "f.cpp", "F", 2, "warning");
}

// TEVRAN_LOG_LEVEL and TEVRAN_LOG_FILE, read by a fresh process.
TEST(RuntimeLogEnvironment, ChoosesTheLevelAndTheFile) {
    struct Case {
        // The text "<unset>" stands for a variable without a value, here and for the file.
        const char* level;
        bool toFile;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"2", true, {"[WARNING] f.cpp:2 F: warning"}},
        {"1", true, {"[INFO] f.cpp:1 F: info", "[WARNING] f.cpp:2 F: warning"}},
        {"<unset>", true, {}},
        {"warning", true, {}},  // not a level: off
        {"2", false, {"[WARNING] f.cpp:2 F: warning"}},
    };
    for (const Case& c : cases) {
        // An array rather than a pointer to a literal, because mkstemp writes the chosen name over
        // the X characters; declared in the loop so each case starts from the template again.
        char path[] = "/tmp/zeb_runtime_log_XXXXXX";
        // Only the name is needed, so the descriptor is closed at once. The file now exists and is
        // empty, so a child that logs nothing reads back as no lines.
        close(mkstemp(path));
        const auto child =
            zebtest::RunChild("RuntimeLogChild.WritesAtTwoLevels",
                              {{"TEVRAN_LOG_LEVEL", c.level}, {"TEVRAN_LOG_FILE", c.toFile ? path : "<unset>"}});
        EXPECT_EQ(child.exitCode, 0) << child.output;
        std::vector<std::string> lines;
        // The file is compared whole, so any extra line in it fails the case.
        if (c.toFile) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
        } else {
            std::istringstream out(child.output);
            for (std::string line; std::getline(out, line);) {
                // The child's output also carries the test runner's own lines; only those with the
                // log's file name are kept.
                if (line.find(" f.cpp:") != std::string::npos)
                    lines.push_back(line);
            }
        }
        EXPECT_EQ(lines, c.lines) << "TEVRAN_LOG_LEVEL=" << c.level << (c.toFile ? " to a file" : " to stderr");
        // Reached even after a mismatch, as the checks above do not return, and needed in the
        // stderr case too, where the file was created but not used.
        std::remove(path);
    }
}

}  // namespace
