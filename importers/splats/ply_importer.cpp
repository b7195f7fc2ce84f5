/*
 * Drives a PlyReader through a fixed order of calls: the header is parsed, the property groups of
 * "vertex" are requested, their types are checked, and only then is the body read, since the
 * reader fills just the groups requested before it. The groups come back as flat float arrays, one
 * row per vertex, which a single loop converts to splat records. A refusal by the reader or the
 * type check ends in one result value that empties the output and picks its message. splat_count
 * stops after the header.
 */
#include "importers/splats/ply_importer.h"

#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "core/math.h"
#include "core/memory_globals.h"
#include "importers/splats/ply_reader.h"

namespace qel::ply_importer {

namespace {

constexpr uint32_t kMaxRest = 45;

// Non-DC coefficients per channel for F leading rest properties.
uint32_t rest_per_channel(uint32_t f) { return f >= 45 ? 15 : f >= 24 ? 8 : f >= 9 ? 3 : 0; }

// Why a file is refused, as the error line that names it says it.
const char* failure_text(PlyResult result) {
    switch (result) {
        // After a failed parse the reader has no elements, so the first request answers
        // NoElements, not BadHeader; both therefore share this text.
        case PlyResult::BadHeader:
        case PlyResult::NoElements: return "not a PLY header this reader takes";
        case PlyResult::MissingElement: return "the file has no \"vertex\" element";
        case PlyResult::MissingProperty:
            return "the \"vertex\" element lacks a property splats need (x, y, z, rot_0-3, scale_0-2, f_dc_0-2, "
                   "opacity, and f_rest_* in full bands)";
        case PlyResult::MixedTypes: return "a splat property is not a 32-bit float";
        case PlyResult::BadBody: return "the body is truncated or malformed";
        case PlyResult::Ok: break;
    }
    return "unknown";
}

}  // namespace

bool import(const uint8_t* data, uint32_t size, GaussianFieldData* out) {
    Allocator& allocator = *out->mAllocator;
    PlyReader reader(allocator);
    // A header that cannot be parsed leaves no element, so the first request fails.
    reader.parse_header(data, size);

    // F: the leading consecutive f_rest_k of "vertex".
    char restNames[kMaxRest][12];
    const char* restPointers[kMaxRest];
    for (uint32_t k = 0; k < kMaxRest; ++k) {
        std::snprintf(restNames[k], sizeof restNames[k], "f_rest_%u", k);
        restPointers[k] = restNames[k];
    }
    uint32_t f = 0;
    const int32_t vertex = reader.find_element("vertex");
    if (vertex >= 0) {
        const PlyElement& el = reader.elements()[uint32_t(vertex)];
        while (f < kMaxRest && el.find_property(restNames[f]) >= 0) ++f;
    }
    // Counts between full bands are rounded down: 30 rest properties give u = 8, and only the
    // first 24 are requested. A gap ends the count too, so f_rest_0 to 8 followed by f_rest_10
    // gives f = 9 and u = 3.
    const uint32_t u = rest_per_channel(f);

    static const char* const kPosition[] = {"x", "y", "z"};
    static const char* const kRotation[] = {"rot_0", "rot_1", "rot_2", "rot_3"};
    static const char* const kScale[] = {"scale_0", "scale_1", "scale_2"};
    static const char* const kDc[] = {"f_dc_0", "f_dc_1", "f_dc_2"};
    static const char* const kOpacity[] = {"opacity"};
    uint32_t position = 0, rotation = 0, scale = 0, dc = 0, rest = 0, opacity = 0;
    PlyResult r = reader.request("vertex", kPosition, 3, &position);
    if (r == PlyResult::Ok) r = reader.request("vertex", kRotation, 4, &rotation);
    if (r == PlyResult::Ok) r = reader.request("vertex", kScale, 3, &scale);
    if (r == PlyResult::Ok) r = reader.request("vertex", kDc, 3, &dc);
    // Without a request `rest` stays 0, which is also the number of the first group, so every use
    // of it has to test u > 0.
    if (r == PlyResult::Ok && u > 0) r = reader.request("vertex", restPointers, 3 * u, &rest);
    if (r == PlyResult::Ok) r = reader.request("vertex", kOpacity, 1, &opacity);
    if (r == PlyResult::Ok) {
        // Every value is read as a float32: a group of another type is refused.
        for (uint32_t g : {position, rotation, scale, dc, opacity}) {
            if (reader.data(g).type != PlyType::Float32) r = PlyResult::MixedTypes;
        }
        if (u > 0 && reader.data(rest).type != PlyType::Float32) r = PlyResult::MixedTypes;
    }
    if (r == PlyResult::Ok) r = reader.read_body();
    if (r != PlyResult::Ok) {
        out->mSplats.resize(0);
        out->mFailure = failure_text(r);
        return false;
    }

    // All groups come from one element, so they share this count.
    const uint32_t n = reader.data(position).count;
    out->mSplats.resize(n);
    if (out->mSplats.size() != n) {
        out->mSplats.resize(0);  // out of memory, reported by Vector
        out->mFailure = "out of memory for its splats";
        return false;
    }
    const float* p = reader.data(position).floats();
    const float* q = reader.data(rotation).floats();
    const float* s = reader.data(scale).floats();
    const float* c = reader.data(dc).floats();
    const float* o = reader.data(opacity).floats();
    const float* restValues = u > 0 ? reader.data(rest).floats() : nullptr;
    GaussianSplat* splats = out->mSplats.data();
    for (uint32_t i = 0; i < n; ++i) {
        GaussianSplat& g = splats[i];
        g.position = float3_z_up_to_y_up_a(float3(p[3 * i], p[3 * i + 1], p[3 * i + 2]));
        // The file's w sits in the first component here. Normalising does not depend on component
        // order, so the move to x, y, z, w can wait until the next line: (2, 0, 0, 0) becomes (1,
        // 0, 0, 0), then (0, 0, 0, 1) before the axis change.
        const quaternion wxyz = quaternion_normalize(quaternion(q[4 * i], q[4 * i + 1], q[4 * i + 2], q[4 * i + 3]));
        g.rotation = quaternion_z_up_to_y_up_a(quaternion(wxyz.y, wxyz.z, wxyz.w, wxyz.x));
        g.scale = float3_z_up_to_y_up_a(float3(std::fabs(std::exp(s[3 * i])), std::fabs(std::exp(s[3 * i + 1])),
                                               std::fabs(std::exp(s[3 * i + 2]))));
        g.sh[0] = float3_to_half3(float3(c[3 * i], c[3 * i + 1], c[3 * i + 2]));
        // Convert the row's rest values in one straight loop (it vectorises), then place them
        // channel-major: slot j + 1 = (R j, G j, B j).
        uint16_t halves[3 * 15];
        const float* row = restValues + uint64_t(i) * 3 * u;
        for (uint32_t k = 0; k < 3 * u; ++k) halves[k] = float_to_half(row[k]);
        // With u = 3 a row holds 9 values, and slot 1 takes values 0, 3 and 6.
        for (uint32_t j = 0; j < u; ++j) g.sh[j + 1] = half3{halves[j], halves[u + j], halves[2 * u + j]};
        // The remaining slots are written as zero so that evaluating a higher degree than the file
        // holds adds nothing.
        for (uint32_t j = u + 1; j < kSplatShSlots; ++j) g.sh[j] = half3{};
        g.opacity = sigmoid(o[i]);
        g.instanceIndex = 0;
    }
    return true;
}

// Only the header is parsed, so a truncated body goes unnoticed, and *count is left alone on
// false.
bool splat_count(const uint8_t* data, uint32_t size, uint32_t* count) {
    PlyReader reader(*memory_globals::default_allocator());
    if (reader.parse_header(data, size) != PlyResult::Ok) return false;
    const int32_t vertex = reader.find_element("vertex");
    if (vertex < 0) return false;
    *count = reader.elements()[uint32_t(vertex)].count;
    return true;
}

}  // namespace qel::ply_importer
