#include "importers/splats/spz_importer.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/math.h"
#include "core/memory_globals.h"

namespace qel {

namespace {

constexpr const char* kCategory = "SPZ Importer";
constexpr uint32_t kMagic = 0x5053474E;  // "NGSP"
constexpr uint32_t kInflateStep = 1u << 20;

uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

bool inflate_gzip(const uint8_t* data, uint32_t size, Vector<uint8_t>& out, uint64_t maxBytes) {
    out.resize(0);
    if (maxBytes > kMaxInflatedBytes) maxBytes = kMaxInflatedBytes;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;  // gzip wrapper only
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = data != nullptr ? size : 0;
    bool ok = false;
    for (;;) {
        const uint32_t produced = out.size();
        // Never grow past the cap: a small stream can claim any amount of output.
        if (uint64_t(produced) + kInflateStep > maxBytes) break;
        out.resize(produced + kInflateStep);
        if (out.size() != produced + kInflateStep) break;  // out of memory, reported by Vector
        stream.next_out = out.data() + produced;
        stream.avail_out = kInflateStep;
        const int r = inflate(&stream, Z_NO_FLUSH);
        out.resize(produced + (kInflateStep - stream.avail_out));
        if (r == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (r != Z_OK) break;  // includes Z_BUF_ERROR: input ended before the stream did
    }
    inflateEnd(&stream);
    if (!ok) out.resize(0);
    return ok;
}

namespace spz_importer {

float3 decode_position(const uint8_t bytes[9], uint32_t fractionalBits) {
    const float scale = 1.0f / float(1u << fractionalBits);
    float3 p;
    for (uint32_t a = 0; a < 3; ++a) {
        uint32_t v = uint32_t(bytes[3 * a]) | uint32_t(bytes[3 * a + 1]) << 8 | uint32_t(bytes[3 * a + 2]) << 16;
        if (v & 0x800000u) v |= 0xFF000000u;  // sign-extend
        p[a] = float(int32_t(v)) * scale;
    }
    return p;
}

quaternion decode_rotation_v2(const uint8_t bytes[3]) {
    const float x = float(bytes[0]) / 127.5f - 1.0f;
    const float y = float(bytes[1]) / 127.5f - 1.0f;
    const float z = float(bytes[2]) / 127.5f - 1.0f;
    const float r = 1.0f - x * x - y * y - z * z;
    return quaternion(x, y, z, std::sqrt(r > 0.0f ? r : 0.0f));
}

quaternion decode_rotation_v3(const uint8_t* bytes, uint64_t point) {
    uint32_t c = read_u32(bytes + 4 * point);
    const uint32_t largest = c >> 30;
    quaternion q(0.0f, 0.0f, 0.0f, 0.0f);  // components 0 to 3 are x, y, z, w
    float sum = 0.0f;
    for (int32_t j = 3; j >= 0; --j) {
        if (uint32_t(j) == largest) continue;
        float v = float(c & 0x1FFu) * 0.70710677f / 511.0f;
        if (c & 0x200u) v = -v;
        q[uint32_t(j)] = v;
        sum += v * v;
        c >>= 10;
    }
    q[largest] = std::sqrt(1.0f - sum);
    return q;
}

bool import(const uint8_t* data, uint32_t size, GaussianFieldData* out) {
    Vector<uint8_t> bytes(*memory_globals::default_allocator());
    if (!inflate_gzip(data, size, bytes)) {
        QEL_LOG_WARNING(kCategory, "Failed to decompress gzip data.");
        return false;
    }
    if (bytes.size() < 16) {
        QEL_LOG_WARNING(kCategory, "Decompressed data too small for header.");
        return false;
    }
    const uint8_t* d = bytes.data();
    if (read_u32(d) != kMagic) {
        QEL_LOG_WARNING(kCategory, "Invalid SPZ magic number.");
        return false;
    }
    const uint32_t version = read_u32(d + 4);
    if (!is_supported_version(version)) {
        QEL_LOG_WARNING(kCategory, "Unsupported SPZ version: %u", version);
        return false;
    }
    const uint64_t n = read_u32(d + 8);
    const uint32_t degree = d[12];
    const uint32_t fractionalBits = d[13];
    if (degree > 3) {
        QEL_LOG_WARNING(kCategory, "The importer only supports up to 3 bands of spherical harmonics: %u.", degree);
        return false;
    }
    if (fractionalBits > 23) {
        QEL_LOG_WARNING(kCategory, "Invalid fractional bits: %u", fractionalBits);
        return false;
    }
    static const uint32_t kShBytes[4] = {0, 9, 24, 45};
    const uint64_t rotationBytes = version == 2 ? 3 : 4;
    const uint64_t shBytes = kShBytes[degree];
    const uint64_t required = 16 + n * (9 + 1 + 3 + 3 + rotationBytes + shBytes);
    if (bytes.size() < required) {
        QEL_LOG_WARNING(kCategory, "Decompressed data too small: expected %zu bytes, got %zu.", size_t(required),
                        size_t(bytes.size()));
        return false;
    }

    const uint32_t previous = out->mSplats.size();
    out->mSplats.resize(uint32_t(n));
    if (out->mSplats.size() != n) {
        out->mSplats.resize(previous);  // out of memory, reported by Vector
        return false;
    }

    const uint8_t* positions = d + 16;
    const uint8_t* alphas = positions + 9 * n;
    const uint8_t* colors = alphas + n;
    const uint8_t* scales = colors + 3 * n;
    const uint8_t* rotations = scales + 3 * n;
    const uint8_t* sh = rotations + rotationBytes * n;
    const uint32_t shCoefficients = uint32_t(shBytes / 3);
    GaussianSplat* splats = out->mSplats.data();
    const int64_t count = int64_t(n);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; ++i) {
        GaussianSplat& g = splats[i];
        g.position = decode_position(positions + 9 * i, fractionalBits);
        const quaternion q = version == 2 ? decode_rotation_v2(rotations + 3 * i) : decode_rotation_v3(rotations, uint64_t(i));
        g.rotation = quaternion_normalize(q);
        for (uint32_t a = 0; a < 3; ++a) g.scale[a] = std::fabs(std::exp(float(scales[3 * i + a]) * 0.0625f - 10.0f));
        g.opacity = float(alphas[i]) / 255.0f;
        const uint8_t* c = colors + 3 * i;
        g.sh[0] = float3_to_half3(float3((float(c[0]) / 255.0f - 0.5f) / 0.15f, (float(c[1]) / 255.0f - 0.5f) / 0.15f,
                                         (float(c[2]) / 255.0f - 0.5f) / 0.15f));
        const uint8_t* s = sh + shBytes * uint64_t(i);
        for (uint32_t k = 0; k < shCoefficients; ++k) {
            g.sh[k + 1] = float3_to_half3(float3((float(s[3 * k]) - 128.0f) * 0.0078125f,
                                                 (float(s[3 * k + 1]) - 128.0f) * 0.0078125f,
                                                 (float(s[3 * k + 2]) - 128.0f) * 0.0078125f));
        }
        for (uint32_t k = shCoefficients + 1; k < kSplatShSlots; ++k) g.sh[k] = half3{};
        g.instanceIndex = 0;
    }
    return true;
}

}  // namespace spz_importer
}  // namespace qel
