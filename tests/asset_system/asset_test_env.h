// Test environment of the asset-system tests: the memory system with a tracking default
// allocator, the thread registered, the StringCache and a CaptureLogger, as a module sets them
// up; the asset system is started with the importer doubles below. Every test ends with the
// asset system shut down, the scratch allocator back where it started and no block left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_system/db/asset_system.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"

namespace qel::test {

// What the importer doubles saw and what they are told to do. Reset before every test.
struct ImportDoubles {
    // Calls, by operation text ("obj_importer::load", "compute_tangents" ...), in order.
    std::vector<std::string> calls;
    // Arguments of the last calls.
    std::string lastDirectory;
    bool lastConvertAxis = false;
    std::string lastMaterialName;
    std::string lastMaterialRest;
    const void* lastMaterialData = nullptr;
    // Switches.
    bool readerFails = false;
    bool importerFails = false;
    bool materialHandlerFails = false;
    bool materialHandlerWrites = true;  // a handler writes fields before it answers

    int count(const std::string& operation) const {
        int n = 0;
        for (const std::string& call : calls) n += call == operation;
        return n;
    }
};
ImportDoubles& import_doubles();

// A table whose every slot holds a double: readers leave a reader block from the database's
// allocator, importers swap it for a MeshAsset with one triangle and one submesh, post-processing
// and builders fill meshes, PLY/SPZ doubles accept data starting with "ply"/"spz", material
// handlers copy a marker roughness of 0.25.
AssetImportOps import_op_doubles();

class AssetSystemTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        import_doubles() = ImportDoubles{};
        mLog = new CaptureLogger();
        if (start_with_system()) start();
        mLog->take();  // start-up reports the missing shader library
    }

    void TearDown() override {
        if (Singleton<AssetDB>::exists()) shutdown_asset_system();
        delete mLog;
        EngineTest::TearDown();
    }

public:
    // Whether SetUp starts the asset system (with the doubles, no cache).
    virtual bool start_with_system() const { return true; }
    void start(const char* cacheRoot = nullptr) {
        AssetImportOps ops = import_op_doubles();
        startup_asset_system(heap(), "resources", nullptr, cacheRoot, &ops);
    }

    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    CaptureLogger& log() { return *mLog; }

    // Creates and loads at once; the entry after it.
    AssetEntry load(const char* name, EAssetType type, uint32_t flags = 0) {
        const DataBuffer empty{};
        AssetId id = db().create_asset(name, type, &empty, flags, /* loadNow= */ true);
        return *db().get_entry(id);
    }

private:
    CaptureLogger* mLog = nullptr;
};

// "[WARNING][ASSETDB] text" and its kin.
inline std::string warning_line(const std::string& text, const char* category = "ASSETDB") {
    return std::string("[WARNING][") + category + "] " + text;
}
inline std::string error_line(const std::string& text, const char* category = "ASSETDB") {
    return std::string("[ERROR][") + category + "] " + text;
}
inline std::string info_line(const std::string& text, const char* category = "ASSETDB") {
    return std::string("[INFO][") + category + "] " + text;
}

}  // namespace qel::test
