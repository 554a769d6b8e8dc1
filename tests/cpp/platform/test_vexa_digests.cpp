// Launch digests: with them on, a launch lists the CRC-32 of every tensor its
// query read, taken when the launch runs, over the view's elements in
// logical order.
#include <cstring>

#include "test_vexa_support.h"

namespace {

using namespace vexa_test;

// Bit by bit, as zlib computes it.
uint32_t Crc32(const std::vector<unsigned char>& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // Each step shifts out the lowest bit and, if it was 1, folds in the reflected polynomial;
        // the final inversion makes the CRC of no bytes 0.
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

template <class T>
std::vector<unsigned char> BytesOf(const std::vector<T>& values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

class VexaDigests : public VexaTest {
protected:
    // Digests go off again even after a failed ASSERT, which OffByDefault needs when it runs
    // later.
    void TearDown() override {
        vexaSetLaunchDigests(0);
        VexaTest::TearDown();
    }
};

TEST_F(VexaDigests, LaunchListsWhatItReadsWhenItRuns) {
    vexaSetLaunchDigests(1);
    ASSERT_EQ(vexaLaunchDigests(), 1);
    ViewMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(m.Query(&ws, &ex), 0) << kriGetRecentErrMsg();
    // Element 5 is inside b's view, at i = 0, s = 2, h = 1 (2 + 1 * 3). bLogical is built from the
    // changed store, so a digest taken at the query would not match.
    m.bStore[5] = 42.0f;  // after the query, before the launch
    ASSERT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0) << kriGetRecentErrMsg();

    std::vector<float> aLogical, bLogical;
    for (int64_t i = 0; i < 2; ++i) {
        for (int64_t s = 0; s < 3; ++s) {
            for (int64_t h = 0; h < 4; ++h) {
                // a starts at element 4 with strides 20, 4, 1, so index (1, 2, 3) is element 4 +
                // 20 + 8 + 3 = 35; b's last two dimensions are swapped in storage.
                aLogical.push_back(m.aStore[static_cast<size_t>(4 + i * 20 + s * 4 + h)]);
                bLogical.push_back(m.bStore[static_cast<size_t>(i * 12 + s + h * 3)]);
            }
        }
    }
    const Json reads = Entries("launch", "krinnMulAdd").at(0)["reads"];
    ASSERT_EQ(reads.size(), 4u);
    const std::vector<std::pair<const char*, const void*>> named = {
        {"a", m.aStore.data()}, {"b", m.bStore.data()}, {"c", m.c.data()}, {"out", m.out.data()}};
    for (size_t i = 0; i < named.size(); ++i) {
        EXPECT_EQ(reads[i]["name"], named[i].first);
        // The recorded address is the storage's base, not the view's first element: a's view
        // starts 4 floats further on.
        EXPECT_EQ(reads[i]["data"], reinterpret_cast<uintptr_t>(named[i].second));
    }
    EXPECT_EQ(reads[0]["crc32"], Crc32(BytesOf(aLogical)));
    EXPECT_EQ(reads[1]["crc32"], Crc32(BytesOf(bLogical)));
    EXPECT_EQ(reads[2]["crc32"], Crc32(BytesOf(m.c)));
}

TEST_F(VexaDigests, OffByDefault) {
    FloatMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(m.Query(&ws, &ex), 0) << kriGetRecentErrMsg();
    ASSERT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0) << kriGetRecentErrMsg();
    // The key itself is absent, not just an empty list.
    EXPECT_FALSE(Entries("launch", "krinnMulAdd").at(0).contains("reads"));
}

}  // namespace
