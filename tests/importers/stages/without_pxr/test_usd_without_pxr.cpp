// The USD importer in a process whose interpreter cannot import pxr: its own test program, since
// the plugin check is answered once per process.
#include <gtest/gtest.h>

#include "import_stage_test.h"
#include "importers/usd/usd_stage.h"

using namespace qel;
using namespace qel::test;

namespace {

using UsdWithoutPxr = ImportStageTest;

TEST_F(UsdWithoutPxr, FirstLoadReportsEveryPluginAndLaterLoadsFailSilently) {
    ASSERT_TRUE(usd_stage::start_embedded_python(nullptr));  // no site directory with pxr
    TempDir dir;
    const std::string path = dir.write("a.usda", "#usda 1.0\ndef Xform \"X\" {\n}\n");
    EXPECT_EQ(status(load(path, EAssetType::Mesh)), EAssetStatus::Failed);
    std::vector<std::string> expected;
    for (const char* plugin : {"ar", "sdf", "usd", "usdGeom", "usdShade"}) {
        expected.push_back(log_line("ERROR", "USD Importer",
                                    std::string("Missing USD plugin '") + plugin +
                                        "': the usd/ plugin folder must be deployed next to the usd_ms library."));
    }
    std::vector<std::string> lines = log().take();
    std::vector<std::string> importer;
    for (const std::string& l : lines) {
        if (l.find("[USD Importer]") != std::string::npos) importer.push_back(l);
    }
    EXPECT_EQ(importer, expected);

    const std::string second = dir.write("b.usda", "#usda 1.0\ndef Xform \"X\" {\n}\n");
    EXPECT_EQ(status(load(second, EAssetType::Mesh)), EAssetStatus::Failed);
    for (const std::string& l : log().take()) EXPECT_EQ(l.find("[USD Importer]"), std::string::npos) << l;
}

}  // namespace
