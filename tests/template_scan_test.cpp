// The scans on devices made by the device tool's templates: every object the scans record can be
// described again, nothing in ROM is recorded, and an unchanged device shows no differences against
// the session just kept.
#include "scan/tests/scan_fixture.h"

#include "tools/kvdevice/devicetool.h"

namespace kvtest {
namespace {

class TemplateScanTest : public ScanTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TemplateScanTest, ScanIsCompleteAndStable) {
    kvtool::TemplateOptions options;
    options.templateName = GetParam();
    options.files = 300;
    options.registryItems = 300;
    options.records = 150;
    std::string error;
    ASSERT_TRUE(kvtool::FillDevice(options, &error)) << error;
    NewStorage();
    ASSERT_EQ(FindDifference(0), 1);
    size_t files = 0, values = 0, records = 0;
    for (const JournalEntry& e : All(ScanList)) {
        ObjectInfo info;
        ASSERT_TRUE(GetOIDInfo(e.KestOID, e.dwOID, &info));
        ASSERT_EQ(ObjectInfoCrc(info), e.propCRC);
        if (e.kind == OBJ_FILE) {
            ++files;
            EXPECT_EQ(info.attr & (DEV_FILE_ATTRIBUTE_INROM | DEV_FILE_ATTRIBUTE_ROMMODULE), 0u);
        }
        values += e.kind == OBJ_REG_VALUE;
        records += e.kind == OBJ_RECORD;
    }
    EXPECT_GE(files, 300u);
    EXPECT_GE(values, 150u);
    EXPECT_GE(records, 150u);
    EXPECT_EQ(CountList(DiffList), CountList(ScanList));
    KeepSession(1);

    ASSERT_EQ(FindDifference(1), 1);
    EXPECT_EQ(CountList(DiffList), 0u) << ::testing::PrintToString(Differences());
}

INSTANTIATE_TEST_SUITE_P(Templates, TemplateScanTest, ::testing::Values("pocketpc", "empty"));

} // namespace
} // namespace kvtest
