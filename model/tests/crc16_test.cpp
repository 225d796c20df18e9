// CRC-16: published check values, and the sliced routine against the bytewise one.
#include "model/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

// Holds kv::Crc16 and kv::Crc16Bytewise to the same results, on fixed texts and on seeded random
// bytes, and shows that a running value can be carried from one call into the next.
TEST(Crc16, PublishedCheckValues) {
    struct Case { std::string_view text; uint16_t crc; };
    for (const Case& c : {Case{"123456789", 0x6F91}, Case{"abc", 0x61DA}, Case{"", 0xFFFF}}) {
        EXPECT_EQ(kv::Crc16(c.text.data(), c.text.size()), c.crc) << c.text;
        EXPECT_EQ(kv::Crc16Bytewise(c.text.data(), c.text.size()), c.crc) << c.text;
    }
    // Zero bytes give back the start value unchanged, and the pointer may then be null.
    EXPECT_EQ(kv::Crc16(nullptr, 0, 0x1234), 0x1234);
}

TEST(Crc16, SlicedRoutineMatchesBytewiseAtEveryLengthAndSplit) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t len = 0; len <= data.size(); ++len) {
        const uint16_t whole = kv::Crc16Bytewise(data.data(), len);
        ASSERT_EQ(kv::Crc16(data.data(), len), whole) << len;
        // At len 10 the split is 3: the CRC of the first 3 bytes seeds the call over the other 7.
        const size_t split = len / 3;
        ASSERT_EQ(kv::Crc16(data.data() + split, len - split, kv::Crc16(data.data(), split)), whole) << len;
    }
}

} // namespace
