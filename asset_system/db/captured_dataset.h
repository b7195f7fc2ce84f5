// Captured datasets: a directory of photographs with a "transforms.json" file holding the camera
// model and, per photograph, its path, sharpness and 4 x 4 camera transform. Read as assets of
// type CapturedDataset (the name is the directory), written back by write_transforms_json.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "core/allocator.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

class LinearAllocator;

struct CapturedDatasetFrame {
    QEL_RELOCATABLE;

    explicit CapturedDatasetFrame(Allocator& owner) : allocator(&owner), filePath(owner) {}
    CapturedDatasetFrame(const CapturedDatasetFrame& other) = default;
    CapturedDatasetFrame& operator=(const CapturedDatasetFrame& other);

    Allocator* allocator;
    String filePath;
    float sharpness = 0.0f;
    float transformMatrix[16] = {};  // column-major: (row r, column c) at c * 4 + r
};

struct CapturedDataset {
    explicit CapturedDataset(Allocator& owner) : allocator(&owner), cameraModel(owner), frames(owner) {}

    Allocator* allocator;
    uint32_t type = 0;  // 0: the "transforms.json" kind, the only one
    float cameraAngleX = 0, cameraAngleY = 0;
    float flX = 0, flY = 0;
    float k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    float p1 = 0, p2 = 0;
    bool isFisheye = false;
    float cx = 0, cy = 0;
    float w = 0, h = 0;
    float aabbScale = 1.0f;
    String cameraModel;  // read, never written
    Vector<CapturedDatasetFrame> frames;
};

// The payload between the two load stages: the text of "transforms.json", NUL-terminated.
struct CapturedDatasetSource {
    explicit CapturedDatasetSource(Allocator& owner) : allocator(&owner), text(owner) {}

    Allocator* allocator;
    uint32_t type = 0;
    Vector<uint8_t> text;
};

namespace dataset_loader {
void register_asset_type();
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace dataset_loader

// Reads the text into `out` with the document in `scratch`. A syntax error, or a root that is not
// an object, is logged (Error, "ASSETDB", "JSON parse error at offset %zu: %s") and gives
// InvalidData; so does a number beyond the range of a float (1e39), which the writer could not
// write back: logged naming `path` (the file, "transforms.json" when null) and the member.
// Members of another kind than expected keep their defaults; texts are kept whole, NULs included.
EAssetResult parse_transforms_json(const char* text, CapturedDataset& out, LinearAllocator& scratch,
                                   const char* path = nullptr);
// Writes "<directory>/transforms.json" (four-space indent) aside and renames it over the old one;
// false when the text cannot be made or written.
bool write_transforms_json(const CapturedDataset& dataset, const char* directory);
// Creates the directory (with its parents) when missing, then write_transforms_json; false for a
// dataset type other than 0 (logged) or a file-system failure.
bool save_captured_dataset(const CapturedDataset& dataset, const char* directory);

}  // namespace qel
