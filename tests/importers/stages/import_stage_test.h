// Test environment of the importers behind the asset stages: the memory system with a tracking
// allocator, the thread registered, the StringCache, a CaptureLogger, and the asset system started
// with the table a module fills (fill_import_ops). Every test ends with the asset system shut
// down, the scratch allocator back where it started and no block left.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "asset_system/db/asset_system.h"
#include "importers/stages/mesh_asset_stages.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"

namespace qel::test {

class ImportStageTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        mLog = new CaptureLogger();
        AssetImportOps ops;
        fill_import_ops(ops);
        startup_asset_system(heap(), "resources", nullptr, nullptr, &ops);
        mLog->take();  // start-up reports the shader library these tests do without
    }
    void TearDown() override {
        if (Singleton<AssetDB>::exists()) shutdown_asset_system();
        delete mLog;
        EngineTest::TearDown();
    }

    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    CaptureLogger& log() { return *mLog; }

    // Creates and loads at once; the id (the entry through db().get_entry).
    AssetId load(const std::string& name, EAssetType type, uint32_t flags = 0) {
        const DataBuffer empty{};
        return db().create_asset(name.c_str(), type, &empty, flags, /* loadNow= */ true);
    }
    EAssetStatus status(AssetId id) { return db().get_entry(id)->status; }
    template <typename T>
    T* payload(AssetId id) {
        return static_cast<T*>(db().get_entry(id)->data.data);
    }

private:
    CaptureLogger* mLog = nullptr;
};

inline std::string log_line(const char* level, const char* category, const std::string& text) {
    return std::string("[") + level + "][" + category + "] " + text;
}

}  // namespace qel::test
