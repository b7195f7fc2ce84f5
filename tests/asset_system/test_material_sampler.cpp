// Material and sampler assets: name forms, the handler table, the default material with its
// sampler, the creator's blocks, and the sampler keywords.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/scene/scene_records.h"
#include "asset_test_env.h"
#include "gpu/gpu_types.h"

using namespace qel;
using namespace qel::test;

namespace {

// Shared helpers for the material and sampler tests. Each works through the running database: a
// material is named, created or loaded, then read back from its entry as a raw MaterialAsset
// record.
class MaterialAssets : public AssetSystemTest {
public:
    // Reads the entry's data block without checking it, so the id must belong to a Ready material.
    // A failed asset has a null data pointer, and the reference would then be taken through null.
    const MaterialAsset& material(AssetId id) { return *static_cast<const MaterialAsset*>(db().get_entry(id)->data.data); }
    AssetId default_sampler() { return make_asset_id("default_sampler", EAssetType::Sampler); }
    // Compares the whole record byte for byte with a freshly constructed one whose sampler is the
    // default sampler's id. One field left behind by a handler is therefore enough to make this
    // false, and a field added to the record later is covered without touching this helper.
    bool is_default(const MaterialAsset& m) {
        MaterialAsset expected;
        expected.sampler = default_sampler();
        return std::memcmp(&m, &expected, sizeof m) == 0;
    }
    // Loads at once, so the caller can look at the entry's status, data and log lines as soon as
    // this returns.
    AssetId material_with(const char* name, const DataBuffer& data) {
        return db().create_asset(name, EAssetType::Material, &data, 0, /* loadNow= */ true);
    }
};

// The default allocator, refusing blocks of one size while armed.
class RefusingAllocator final : public Allocator {
public:
    explicit RefusingAllocator(Allocator& inner) : mInner(inner) {}
    // Only an exact match of the requested size is refused. Every other request goes to the inner
    // allocator, so the system keeps working around the one allocation a test wants to fail.
    void* allocate(uint64_t size, uint32_t alignment) override {
        return mArmed && size == mRefusedSize ? nullptr : mInner.allocate(size, alignment);
    }
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override {
        return mInner.reallocate(block, size, alignment);
    }
    void deallocate(void* block) override { mInner.deallocate(block); }
    uint64_t allocation_size(void* block) override { return mInner.allocation_size(block); }

    // Off by default, so starting and stopping the system is not disturbed. Tests switch it on
    // just around the call under test.
    bool mArmed = false;
    uint64_t mRefusedSize = 0;

private:
    // Held by reference: the inner allocator must outlive this object.
    Allocator& mInner;
};

class RefusedMaterials : public MaterialAssets {
public:
    // Keeps the base fixture from starting the system, because SetUp below starts it on the
    // refusing allocator instead.
    bool start_with_system() const override { return false; }
    void SetUp() override {
        MaterialAssets::SetUp();
        mRefusing = new RefusingAllocator(heap());
        AssetImportOps ops = import_op_doubles();
        startup_asset_system(*mRefusing, "resources", nullptr, nullptr, &ops);
        // Drops whatever startup logged, so each test compares only the lines it caused.
        log().take();
    }
    void TearDown() override {
        // The system goes down first, while the allocator that handed out its blocks still exists;
        // deleting the allocator earlier would leave the shutdown freeing through a dead object.
        shutdown_asset_system();
        delete mRefusing;
        MaterialAssets::TearDown();
    }
    RefusingAllocator* mRefusing = nullptr;
};

}  // namespace

TEST_F(MaterialAssets, name_forms_choose_the_source) {
    struct Row {
        const char* name;
        bool isDefault;
        const char* warning;  // or null
        const char* handler;  // the handler called, or null
        const char* rest;
    };
    // A known prefix with a second part reaches an importer's handler. Bare words such as "usd"
    // and the upper-case "USD:" match no handler and quietly give the default material, while
    // "text:" and an unbacked "mem:" give it with a warning.
    const Row rows[] = {
        {"default", true, nullptr, nullptr, nullptr},
        {"name:steel", true, nullptr, nullptr, nullptr},
        {"name:", true, nullptr, nullptr, nullptr},
        {"text:", true, "Text-based materials not yet implemented, using default for: text:", nullptr, nullptr},
        {"text", true, nullptr, nullptr, nullptr},
        {"usd", true, nullptr, nullptr, nullptr},
        {"USD:stage#mat:/dir", true, nullptr, nullptr, nullptr},
        {"mem:", true, "Memory-based material without valid buffer data, using default for: mem:", nullptr, nullptr},
        {"gltf:C:/m/robot.gltf:steel", false, nullptr, "gltf_importer::import_material", "/m/robot.gltf:steel"},
        {"mtl:steel:/models", false, nullptr, "obj_importer::import_material", "/models"},
        {"usd:stage#/Looks/m", false, nullptr, "usd_importer::import_material", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The doubles collect calls across loads, so the list is emptied for each row; otherwise a
        // row without a handler would see the calls of earlier ones.
        import_doubles().calls.clear();
        AssetEntry entry = load(row.name, EAssetType::Material);
        ASSERT_EQ(entry.status, EAssetStatus::Ready);
        EXPECT_EQ(entry.data.size, sizeof(MaterialAsset));
        const MaterialAsset& m = *static_cast<const MaterialAsset*>(entry.data.data);
        EXPECT_EQ(is_default(m), row.isDefault);
        auto lines = log().take();
        if (row.warning != nullptr) {
            EXPECT_EQ(lines, std::vector<std::string>{warning_line(row.warning)});
        } else {
            EXPECT_TRUE(lines.empty());
        }
        if (row.handler != nullptr) {
            EXPECT_EQ(import_doubles().calls, std::vector<std::string>{row.handler});
            // The rest is the text after the second ':'. "gltf:C:/m/robot.gltf:steel" splits into
            // "gltf", "C" and "/m/robot.gltf:steel", so the drive letter counts as the second
            // part; "usd:stage#/Looks/m" has no second ':' and gives an empty rest.
            EXPECT_EQ(import_doubles().lastMaterialRest, row.rest);
            EXPECT_EQ(import_doubles().lastMaterialName, row.name);
            EXPECT_EQ(m.perceptualRoughness, 0.25f);
            // A material filled by its handler does not take the default sampler as a dependency.
            EXPECT_EQ(db().find_dependencies(make_asset_id(row.name, EAssetType::Material)), nullptr);
        } else {
            EXPECT_TRUE(import_doubles().calls.empty());
        }
    }
}

TEST_F(MaterialAssets, default_materials_share_one_default_sampler) {
    load("default", EAssetType::Material);
    load("name:other", EAssetType::Material);
    const AssetId first = make_asset_id("default", EAssetType::Material);
    const AssetId second = make_asset_id("name:other", EAssetType::Material);
    EXPECT_EQ(material(first).sampler, default_sampler());
    EXPECT_EQ(material(second).sampler, default_sampler());
    const AssetEntry* sampler = db().get_entry(default_sampler());
    EXPECT_EQ(sampler->status, EAssetStatus::Ready);
    // One reference for each of the two materials that depend on it, and none from the lookup
    // itself.
    EXPECT_EQ(sampler->refCount, 2);
    EXPECT_EQ((*db().find_dependencies(first))[0], default_sampler());
    EXPECT_EQ((*db().find_dependencies(second))[0], default_sampler());
    db().release_asset(first, true);
    EXPECT_EQ(db().get_entry(default_sampler())->refCount, 1);
    db().release_asset(second, true);
    // The last dependent takes the sampler with it. A missing id yields the address of the shared
    // kNotFound entry rather than null, which is why the pointers are compared.
    EXPECT_EQ(db().get_entry(default_sampler()), &AssetDB::kNotFound);
}

TEST_F(MaterialAssets, memory_materials_copy_the_creators_record_and_leave_it_to_the_creator) {
    MaterialAsset* mine = allocator_new<MaterialAsset>(heap());
    mine->metalness = 0.5f;
    mine->set_properties(EMaterialProperty::Metalness);
    AssetId id = material_with("mem:custom", DataBuffer{sizeof(MaterialAsset), mine});
    // The database holds its own copy, so releasing the asset frees that copy and the creator
    // still has to delete the original.
    EXPECT_NE(db().get_entry(id)->data.data, mine);
    EXPECT_EQ(std::memcmp(&material(id), mine, sizeof(MaterialAsset)), 0);
    EXPECT_EQ(db().find_dependencies(id), nullptr);  // no default sampler needed
    db().release_asset(id, true);
    EXPECT_EQ(mine->metalness, 0.5f);  // still the creator's, still alive
    allocator_delete(heap(), mine);

    // A block of another size: the default material with the warning.
    char wrongSize[8] = {};
    AssetId wrong = material_with("mem:wrong", DataBuffer{sizeof wrongSize, wrongSize});
    EXPECT_TRUE(is_default(material(wrong)));
    EXPECT_TRUE(log().only(warning_line("Memory-based material without valid buffer data, using default for: mem:wrong")));
}

TEST_F(MaterialAssets, a_failed_handler_leaves_the_defaults_even_after_writing_fields) {
    import_doubles().materialHandlerFails = true;
    import_doubles().materialHandlerWrites = true;
    int handle = 7;
    AssetId id = material_with("gltf:part#steel:/models", DataBuffer{sizeof handle, &handle});
    // A handler that reports failure still leaves a Ready asset with default contents, unlike an
    // empty handler slot, which fails the asset.
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    // The handler gets the creator's own pointer, not a copy of the block behind it.
    EXPECT_EQ(import_doubles().lastMaterialData, &handle);
    EXPECT_TRUE(is_default(material(id)));
    EXPECT_TRUE(log().only(warning_line("Importer material without valid data, using default for: gltf:part#steel:/models")));
    EXPECT_EQ(handle, 7);
}

TEST_F(MaterialAssets, a_failing_material_stage_never_frees_the_creators_block) {
    // With the handler slot empty the stage fails; the handle the importer passed (here on the
    // stack) must not reach the database's free of the failed asset.
    asset_import_ops().usd_import_material = nullptr;
    int handle = 3;
    AssetId id = material_with("usd:stage#/Looks/m:/dir", DataBuffer{sizeof handle, &handle});
    const AssetEntry* entry = db().get_entry(id);
    EXPECT_EQ(entry->status, EAssetStatus::Failed);
    EXPECT_EQ(entry->result, EAssetResult::InvalidData);
    // The creator's pointer must not remain in the failed entry, since freeing the entry's data
    // would then free a stack variable.
    EXPECT_EQ(entry->data.data, nullptr);
    EXPECT_TRUE(log().only(error_line("AssetDB: usd_importer::import_material is not available for: usd:stage#/Looks/m:/dir")));
}

TEST_F(RefusedMaterials, out_of_memory_fails_the_material_and_keeps_the_creators_block) {
    // The size of the record the loader allocates for its copy, so that allocation is the one
    // refused.
    mRefusing->mRefusedSize = sizeof(MaterialAsset);
    mRefusing->mArmed = true;
    MaterialAsset mine;
    const DataBuffer data{sizeof mine, &mine};
    // The id comes back even though loading fails; the failure shows only in the entry.
    AssetId id = db().create_asset("mem:refused", EAssetType::Material, &data, 0, true);
    mRefusing->mArmed = false;
    const AssetEntry* entry = db().get_entry(id);
    EXPECT_EQ(entry->status, EAssetStatus::Failed);
    EXPECT_EQ(entry->result, EAssetResult::OutOfMemory);
    // Two lines in this order: the loader's assertion first, then the database's report naming the
    // asset.
    EXPECT_EQ(log().take(), (std::vector<std::string>{assert_line("Material Loader: Out of memory."),
                                                      error_line("Failed to create material for: mem:refused")}));
    // Through the importers' entry point: 0, and the failed asset stays in the database.
    mRefusing->mArmed = true;
    // The three parts are joined with ':' into "mem:x:y". Unlike create_asset, this call answers a
    // failure with 0, so the entry has to be found again through its name.
    EXPECT_EQ(create_material_asset("mem", "x", "y", &data), 0u);
    mRefusing->mArmed = false;
    EXPECT_EQ(db().get_entry(make_asset_id("mem:x:y", EAssetType::Material))->status, EAssetStatus::Failed);
    log().take();
}

TEST_F(RefusedMaterials, out_of_memory_fails_a_sampler_with_its_report) {
    mRefusing->mRefusedSize = sizeof(SamplerDesc);
    mRefusing->mArmed = true;
    AssetEntry entry = load("linear_clamp", EAssetType::Sampler);
    mRefusing->mArmed = false;
    EXPECT_EQ(entry.status, EAssetStatus::Failed);
    EXPECT_EQ(entry.result, EAssetResult::OutOfMemory);
    // A refused sampler logs this single line, without the second report a material gets.
    EXPECT_TRUE(log().only(assert_line("AssetDB: Allocation failed.")));
}

TEST_F(MaterialAssets, importer_materials_of_two_models_in_one_directory_stay_apart) {
    // Both models name their material "steel"; the source carries the model file, and the text
    // after the second ':' stays the directory the handler reads.
    int handleA = 1, handleB = 2;
    String sourceA(heap()), sourceB(heap());
    material_source_name(sourceA, "/models/robot_a.obj", "steel");
    material_source_name(sourceB, "/models/robot_b.obj", "steel");
    EXPECT_STREQ(sourceA.c_str(), "robot_a.obj#steel");
    const DataBuffer dataA{sizeof handleA, &handleA}, dataB{sizeof handleB, &handleB};
    AssetId a = create_material_asset("mtl", sourceA.c_str(), "/models", &dataA);
    EXPECT_EQ(import_doubles().lastMaterialRest, "/models");
    EXPECT_EQ(import_doubles().lastMaterialData, &handleA);
    AssetId b = create_material_asset("mtl", sourceB.c_str(), "/models", &dataB);
    EXPECT_EQ(import_doubles().lastMaterialRest, "/models");
    EXPECT_EQ(import_doubles().lastMaterialData, &handleB);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    // Ids are made from names. With "steel" alone as the source, both would be "mtl:steel:/models"
    // and the second model would share the first one's material.
    EXPECT_NE(a, b);
    EXPECT_STREQ(asset_name(a), "mtl:robot_a.obj#steel:/models");

    // Colons in the model file or the material name cannot move the directory.
    String odd(heap());
    // The directory is cut at the last backslash, then each ':' left in the file or material name
    // becomes '_'. The full name is "gltf:arm_v2.gltf#mat_01:C:/models", whose second ':' still
    // comes right before the directory.
    material_source_name(odd, "C:\\models\\arm:v2.gltf", "mat:01");
    EXPECT_STREQ(odd.c_str(), "arm_v2.gltf#mat_01");
    create_material_asset("gltf", odd.c_str(), "C:/models", nullptr);
    EXPECT_EQ(import_doubles().lastMaterialRest, "C:/models");

    // The documented name form, as given.
    AssetId plain = create_material_asset("gltf", "C:/m/robot.gltf", "steel", nullptr);
    // create_material_asset joins its parts unchanged; replacing colons is left to
    // material_source_name.
    EXPECT_STREQ(asset_name(plain), "gltf:C:/m/robot.gltf:steel");
}

TEST(MaterialRecord, set_properties_ors_bits) {
    MaterialAsset m;
    m.set_properties(4096);
    m.set_properties(8192);
    // 4096 | 8192 = 12288: the second call adds its bit and keeps the first.
    EXPECT_EQ(m.properties, 12288u);
}

// ---- Samplers ---------------------------------------------------------------------------------

TEST_F(MaterialAssets, sampler_keywords) {
    struct Row {
        const char* name;
        ESamplerFilter filter;
        ESamplerAddressMode address;
        uint8_t anisotropy;
        const char* unknown;  // the keyword warned about, or null
    };
    // Words are applied from left to right onto linear, wrap and anisotropy 1. In
    // "aniso8_point_clamp_wrap", "point" replaces the filter that "aniso8" chose but leaves its
    // anisotropy of 8, and "wrap" replaces "clamp".
    const Row rows[] = {
        {"default_sampler", ESamplerFilter::Linear, ESamplerAddressMode::Wrap, 1, nullptr},
        {"linear_clamp_sampler", ESamplerFilter::Linear, ESamplerAddressMode::Clamp, 1, nullptr},
        {"point_mirror", ESamplerFilter::Point, ESamplerAddressMode::Mirror, 1, nullptr},
        {"nearest_border", ESamplerFilter::Point, ESamplerAddressMode::Border, 1, nullptr},
        {"aniso16_repeat", ESamplerFilter::Anisotropic, ESamplerAddressMode::Wrap, 16, nullptr},
        {"aniso4_mirror-once", ESamplerFilter::Anisotropic, ESamplerAddressMode::MirrorOnce, 4, nullptr},
        {"aniso8_point_clamp_wrap", ESamplerFilter::Point, ESamplerAddressMode::Wrap, 8, nullptr},  // later wins
        {"Linear_clamp", ESamplerFilter::Linear, ESamplerAddressMode::Clamp, 1, "Linear"},  // exact match only
        {"trilinear", ESamplerFilter::Linear, ESamplerAddressMode::Wrap, 1, "trilinear"},
        {"_clamp__point_", ESamplerFilter::Point, ESamplerAddressMode::Clamp, 1, nullptr},  // empty words skipped
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AssetEntry entry = load(row.name, EAssetType::Sampler);
        ASSERT_EQ(entry.status, EAssetStatus::Ready);
        ASSERT_EQ(entry.data.size, sizeof(SamplerDesc));
        const SamplerDesc& d = *static_cast<const SamplerDesc*>(entry.data.data);
        EXPECT_EQ(d.mFilter, row.filter);
        EXPECT_EQ(d.mAddressU, row.address);
        EXPECT_EQ(d.mAddressV, row.address);
        EXPECT_EQ(d.mAddressW, row.address);
        EXPECT_EQ(d.mMaxAnisotropy, row.anisotropy);
        // No keyword in these rows changes the level range or the border colour, so they are the
        // same for every row.
        EXPECT_EQ(d.mMinLod, 0);
        EXPECT_EQ(d.mMaxLod, 15);
        EXPECT_EQ(d.mBorderColour.w, 1.0f);
        EXPECT_EQ(d.mBorderColour.x, 0.0f);
        auto lines = log().take();
        if (row.unknown != nullptr) {
            // An unknown word is reported and skipped without failing the sampler: "Linear_clamp"
            // still applies "clamp".
            EXPECT_EQ(lines, std::vector<std::string>{warning_line(std::string("Unknown sampler keyword ") + row.unknown + ".",
                                                                   "Sampler Factory")});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(MaterialAssets, split_string_keeps_empty_pieces) {
    struct Row {
        const char* text;
        const char* delimiter;
        std::vector<std::string> pieces;
    };
    // n delimiters give n + 1 pieces: the four in "_a__b_" yield five, three of them empty. A
    // longer delimiter is matched as a whole, and an empty one returns the text unsplit.
    const Row rows[] = {
        {"a_b_c", "_", {"a", "b", "c"}},
        {"abc", "_", {"abc"}},
        {"", "_", {""}},
        {"_a__b_", "_", {"", "a", "", "b", ""}},
        {"a::b", "::", {"a", "b"}},
        {"a_b", "", {"a_b"}},
    };
    for (const Row& row : rows) {
        Vector<String> out(heap());
        out.push_back(String(heap(), "kept"));  // appends
        split_string(row.text, row.delimiter, out);
        std::vector<std::string> pieces;
        // Starts at 1 to step over the "kept" element that was there before the call.
        for (uint32_t i = 1; i < out.size(); ++i) pieces.push_back(out[i].c_str());
        EXPECT_EQ(pieces, row.pieces) << row.text;
    }
    Vector<String> none(heap());
    split_string(nullptr, "_", none);
    // Null text appends nothing, whereas empty text appends one empty piece.
    EXPECT_EQ(none.size(), 0u);
}
