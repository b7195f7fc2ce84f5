// Asset identifiers and the enumerations shared by the whole asset system.
//
// An AssetId is the StringId of "<type name>|<asset name>", interned in the StringCache, so that one
// file loaded as two asset types gives two assets and the name can be read back from the id. The
// small helpers below classify files by extension and read fixed-width hexadecimal fields back out
// of generated names.
#pragma once

#include <cstdint>

#include "asset_system/scene/text_span.h"
#include "core/file.h"
#include "core/string.h"

namespace qel {

using AssetId = uint64_t;

enum class EAssetType : uint32_t {
    Unknown = 0,
    Binary = 1,
    Texture = 2,
    IBL = 3,
    Mesh = 4,
    Material = 5,
    Sampler = 6,
    Primitive = 7,
    CameraProfile = 8,
    Animation = 9,
    GaussianField = 10,
    VoxelLightField = 11,
    SparseGrid = 12,
    LUT = 13,
    Scene = 14,
    CapturedDataset = 15,
};
inline constexpr uint32_t kAssetTypeCount = 16;

enum class EAssetStatus : int32_t {
    Empty = 0,
    Created = 1,
    Loading = 2,
    Ready = 3,
    Failed = -1,
};

enum class EAssetResult : uint32_t {
    Success = 0,
    OutOfMemory = 1,
    URINotFound = 2,
    InvalidData = 3,
    AssetNotFound = 4,
    AssetWrongState = 5,
};

// File kinds by lower-case extension. 12 and 22 are unused on purpose: no extension maps to them.
enum class EFileType : uint32_t {
    Json = 0,
    Obj = 1,
    Stl = 2,
    Gltf = 3,
    Glb = 4,
    Png = 5,
    Jpg = 6,
    Bmp = 7,
    Tga = 8,
    Hdr = 9,
    Dds = 10,
    Exr = 11,
    Urdf = 13,
    Ply = 14,
    Spz = 15,
    Cube = 16,
    SmCube = 17,
    Usd = 18,
    Usda = 19,
    Usdc = 20,
    Usdz = 21,
    Unknown = 23,
};

// Interns "<type name>|<name>" ("NO_NAME" for a null name) and returns its id; 0 without a StringCache.
AssetId make_asset_id(const char* name, EAssetType type);
// The stored text of the id after its first '|' (the whole text when it has none); "" for 0 or an
// id the StringCache does not hold. Points into the StringCache.
const char* asset_name(AssetId id);

// Fixed texts (static storage): "invalid", "Invalid Status" and "Invalid Result" for other values.
const char* asset_type_to_string(EAssetType type);
const char* asset_status_to_string(EAssetStatus status);
const char* asset_result_to_string(EAssetResult result);

// Extension of the path's last component ('/' and '\\' both separate), with its dot, lower-cased;
// empty for no extension, a leading-dot-only name, "." and "..". The path must not be null.
void file_extension_lower(const char* path, String& out);
// Whole-span comparison against the table; anything else (upper case included) is Unknown.
EFileType file_type_from_extension(TextSpan extension);
// Canonical extension, ".unknown" for 12, 22, 23 and larger values.
const char* file_type_to_extension(EFileType type);
EAssetResult file_result_to_asset_result(EFileResult result);
// Size in bytes from the file's status, 0 when it does not exist or its status cannot be read.
uint64_t file_size_if_exists(const char* path);

// Exactly the first 16 (8) characters as hexadecimal; 0 when the span is shorter or one of them is
// not a hexadecimal digit. Characters after them are ignored.
uint64_t parse_hex_u64(TextSpan text);
uint32_t parse_hex_u32(TextSpan text);

// True for a non-null name starting with "internal:" (resolved against the resources directory).
bool is_internal_name(const char* name);

}  // namespace qel
