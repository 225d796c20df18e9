// The registry item table keeps its names as views of text it holds: they must survive later adds
// (new blocks, a grown map) and go only with ClearRegItems.
#include "model/reg_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RegItems, NamesStayWholeAcrossBlocksAndSharedKeyPaths) {
    kv::ClearRegItems();
    // Value names from empty to longer than a block, under a few shared key paths.
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < 3000; ++i)
        names.push_back(i % 500 == 7 ? std::u16string(20000 + i, u'v') : u"value " + std::u16string(i % 40, u'x'));
    auto keyOf = [](uint32_t i) { return u"Software\\Key" + std::u16string(1, static_cast<char16_t>(u'A' + i % 5)); };
    for (uint32_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(kv::AddRegItem(1000 + i, 0x80000001, false, 4, 4, 0, keyOf(i).c_str(), names[i].c_str()));
    ASSERT_TRUE(kv::AddRegItem(1, 0x80000002, true, 0, 0, 0, u"Software\\KeyA", u"ignored"));
    EXPECT_EQ(kv::CountRegItems(), names.size() + 1);

    for (uint32_t i = 0; i < names.size(); ++i) {
        const kv::RegItem* item = kv::FindRegItem(1000 + i);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->keyPath, keyOf(i));
        EXPECT_EQ(item->valueName, names[i]) << i;
    }
    const kv::RegItem* key = kv::FindRegItem(1);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->isKey);
    EXPECT_TRUE(key->valueName.empty());
    EXPECT_EQ(key->keyPath.data(), kv::FindRegItem(1000)->keyPath.data()); // one copy of the path

    // A KestOID added again answers with the newer item.
    ASSERT_TRUE(kv::AddRegItem(1000, 0x80000001, false, 1, 2, 0, u"Other", u"newer"));
    EXPECT_EQ(kv::FindRegItem(1000)->valueName, u"newer");

    kv::ClearRegItems();
    EXPECT_EQ(kv::CountRegItems(), 0u);
    EXPECT_EQ(kv::FindRegItem(1001), nullptr);
    ASSERT_TRUE(kv::AddRegItem(5, 0x80000001, false, 4, 4, 0, u"K", u"after clearing"));
    EXPECT_EQ(kv::FindRegItem(5)->valueName, u"after clearing");
    kv::ClearRegItems();
}

} // namespace
