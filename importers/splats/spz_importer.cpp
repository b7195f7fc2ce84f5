#include "importers/splats/spz_importer.h"

#include <zlib.h>

#include <algorithm>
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

// One gzip stream inflated on demand into a growing byte vector, so that the header can be read
// before the size of the rest is known.
class GzipStream {
public:
    GzipStream(const uint8_t* data, uint32_t size, Vector<char>& out) : mOut(out) {
        mOk = inflateInit2(&mStream, 15 + 16) == Z_OK;  // gzip wrapper only
        mStream.next_in = const_cast<Bytef*>(data);
        mStream.avail_in = data != nullptr ? size : 0;
    }
    ~GzipStream() {
        if (mOk) inflateEnd(&mStream);
    }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Inflates until the output holds `limit` bytes or the stream ends; false when zlib fails,
    // the input ends before the stream does, or the output cannot grow.
    bool inflate_to(uint64_t limit) {
        while (mOk && !mEnded && mOut.size() < limit) {
            const uint32_t produced = mOut.size();
            const uint32_t step = uint32_t(std::min<uint64_t>(kInflateStep, limit - produced));
            mOut.resize(produced + step);  // new bytes are not written: inflate fills them
            if (mOut.size() != produced + step) return false;  // out of memory, reported by Vector
            mStream.next_out = reinterpret_cast<Bytef*>(mOut.data() + produced);
            mStream.avail_out = step;
            const int r = inflate(&mStream, Z_NO_FLUSH);
            mOut.resize(produced + (step - mStream.avail_out));
            if (r == Z_STREAM_END) {
                mEnded = true;
            } else if (r != Z_OK) {
                return false;  // includes Z_BUF_ERROR: input ended before the stream did
            }
        }
        return mOk;
    }
    // Whether the stream ends right here: one more byte may not come out of it.
    bool ends_here() {
        if (!mOk) return false;
        if (mEnded) return true;
        char probe = 0;
        mStream.next_out = reinterpret_cast<Bytef*>(&probe);
        mStream.avail_out = 1;
        const int r = inflate(&mStream, Z_NO_FLUSH);
        mEnded = r == Z_STREAM_END && mStream.avail_out == 1;
        return mEnded;
    }

private:
    Vector<char>& mOut;
    z_stream mStream{};
    bool mOk = false;
    bool mEnded = false;
};

}  // namespace

bool inflate_gzip(const uint8_t* data, uint32_t size, Vector<char>& out, uint64_t maxBytes) {
    out.resize(0);
    if (maxBytes > kMaxInflatedBytes) maxBytes = kMaxInflatedBytes;
    if (data == nullptr) size = 0;
    // The gzip trailer's size field (mod 2^32) sizes the vector once, so that growth copies
    // nothing. It is only a hint from the input: capped by the output cap and by what deflate
    // can expand the input to (at most 1032:1), then rounded to whole steps.
    if (size >= 18) {
        const uint64_t claimed = read_u32(data + size - 4);
        uint64_t hint = claimed < uint64_t(size) * 1032u ? claimed : uint64_t(size) * 1032u;
        hint = (hint / kInflateStep + 1) * kInflateStep;
        if (hint <= maxBytes) out.reserve(uint32_t(hint));
    }
    // Never past the cap: a small stream can claim any amount of output.
    GzipStream stream(data, size, out);
    const bool ok = stream.inflate_to(maxBytes) && stream.ends_here();
    if (!ok) out.reserve(0);
    return ok;
}

namespace spz_importer {

namespace {

// Every byte's decoded value, computed once with the documented float32 formulas, so that the
// per-point loop is table lookups.
struct DecodeTables {
    float scale[256];
    float alpha[256];
    uint16_t color[256];
    uint16_t sh[256];
    DecodeTables() {
        for (uint32_t b = 0; b < 256; ++b) {
            scale[b] = std::fabs(std::exp(float(b) * 0.0625f - 10.0f));
            alpha[b] = float(b) / 255.0f;
            color[b] = float_to_half((float(b) / 255.0f - 0.5f) / 0.15f);
            sh[b] = float_to_half((float(b) - 128.0f) * 0.0078125f);
        }
    }
};

}  // namespace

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
    // The header is inflated first; the rest only up to the size the header declares, so a small
    // file cannot make the importer hold more than its own points.
    Vector<char> bytes(*memory_globals::default_allocator());
    GzipStream stream(data, size, bytes);
    if (!stream.inflate_to(16)) {
        QEL_LOG_WARNING(kCategory, "Failed to decompress gzip data.");
        return false;
    }
    if (bytes.size() < 16) {
        QEL_LOG_WARNING(kCategory, "Decompressed data too small for header.");
        return false;
    }
    const uint8_t* d = reinterpret_cast<const uint8_t*>(bytes.data());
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

    // One allocation for the rest when the input can expand that far (deflate reaches 1032:1).
    const uint64_t limit = std::min(required, kMaxInflatedBytes);
    const uint64_t expected = std::min(limit, uint64_t(size) * 1032u + 16);
    if (expected > bytes.capacity()) bytes.reserve(uint32_t(expected));
    if (!stream.inflate_to(limit) || (bytes.size() >= limit && !stream.ends_here())) {
        QEL_LOG_WARNING(kCategory, "Failed to decompress gzip data.");
        return false;
    }
    if (bytes.size() < required) {
        QEL_LOG_WARNING(kCategory, "Decompressed data too small: expected %zu bytes, got %zu.", size_t(required),
                        size_t(bytes.size()));
        return false;
    }
    d = reinterpret_cast<const uint8_t*>(bytes.data());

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
    static const DecodeTables tables;
    GaussianSplat* splats = out->mSplats.data();
    const int64_t count = int64_t(n);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; ++i) {
        GaussianSplat& g = splats[i];
        g.position = decode_position(positions + 9 * i, fractionalBits);
        const quaternion q = version == 2 ? decode_rotation_v2(rotations + 3 * i) : decode_rotation_v3(rotations, uint64_t(i));
        g.rotation = quaternion_normalize(q);
        const uint8_t* sc = scales + 3 * i;
        g.scale = float3(tables.scale[sc[0]], tables.scale[sc[1]], tables.scale[sc[2]]);
        g.opacity = tables.alpha[alphas[i]];
        const uint8_t* c = colors + 3 * i;
        g.sh[0] = half3{tables.color[c[0]], tables.color[c[1]], tables.color[c[2]]};
        const uint8_t* s = sh + shBytes * uint64_t(i);
        for (uint32_t k = 0; k < shCoefficients; ++k) {
            g.sh[k + 1] = half3{tables.sh[s[3 * k]], tables.sh[s[3 * k + 1]], tables.sh[s[3 * k + 2]]};
        }
        for (uint32_t k = shCoefficients + 1; k < kSplatShSlots; ++k) g.sh[k] = half3{};
        g.instanceIndex = 0;
    }
    return true;
}

}  // namespace spz_importer
}  // namespace qel
