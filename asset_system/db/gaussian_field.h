// The gaussian-splat record and the payload of "gaussian_field" assets: what the asset database
// makes and frees, the splat importers fill, and the rendering scene uploads to the splat
// shaders. The spherical-harmonic colour operations on these records are in
// importers/gaussian_splat.h.
//
// GaussianSplat is a GPU data format (element stride 144, uploaded byte for byte), little-endian
// with no gaps:
//   0   position  3 x f32, the light field's local space
//   12  rotation  4 x f32 quaternion (x, y, z, w), w the scalar part
//   28  scale     3 x f32, standard deviation along the rotated axes
//   40  sh        16 slots of (R, G, B) half floats: slot 0 the DC band, 1-3 band 1, 4-8 band 2,
//                 9-15 band 3, in the basis order of evaluate_sh
//   136 opacity   f32 in 0 to 1 (already through the importer's activation)
//   140 instance  u32, 0 in imported data, the light field's index once uploaded
// A new record is all zero except rotation w = 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qel {

// Three IEEE binary16 values (R, G, B or x, y, z).
struct half3 {
    uint16_t x = 0, y = 0, z = 0;
};
static_assert(sizeof(half3) == 6);

constexpr uint32_t kSplatShSlots = 16;

struct GaussianSplat {
    float3 position;
    quaternion rotation;  // identity by default: (0, 0, 0, 1)
    float3 scale;
    half3 sh[kSplatShSlots];
    float opacity = 0.0f;
    uint32_t instanceIndex = 0;
};
static_assert(sizeof(GaussianSplat) == 144, "GaussianSplat is a GPU record of 144 bytes");
static_assert(offsetof(GaussianSplat, position) == 0);
static_assert(offsetof(GaussianSplat, rotation) == 12);
static_assert(offsetof(GaussianSplat, scale) == 28);
static_assert(offsetof(GaussianSplat, sh) == 40);
static_assert(offsetof(GaussianSplat, opacity) == 136);
static_assert(offsetof(GaussianSplat, instanceIndex) == 140);

// Payload of a "gaussian_field" asset: the allocator it was made from and the splats over the
// same allocator. Made empty by the asset system; an importer only resizes and fills mSplats,
// and when it refuses the file may say why in mFailure (a static text).
struct GaussianFieldData {
    explicit GaussianFieldData(Allocator& allocator) : mAllocator(&allocator), mSplats(allocator) {}

    Allocator* mAllocator;
    Vector<GaussianSplat> mSplats;
    const char* mFailure = nullptr;
};

struct ComputeLimits;

// The most splats one scene may hold on a device of these limits: its splat records (144 bytes
// each) must fit the device's largest allocation (they are read through the buffer's address),
// and the splat passes' sort keys and indices (4 bytes a splat) one storage binding. On lavapipe
// (2 GiB, 128 MiB) that is 14,913,080 splats.
uint32_t gaussian_splat_limit(const ComputeLimits& limits);

// Why the last load of the gaussian field `id` failed, as a text that follows the file's name
// ("the file does not exist or cannot be opened", "its header declares 20000000 splats, above the
// device's limit of 14913080"), or null when the asset system kept none.
const char* gaussian_field_failure(AssetId id);

}  // namespace qel
