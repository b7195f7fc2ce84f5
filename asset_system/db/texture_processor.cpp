/*
 * Makes mip chains on the CPU and, on the GPU, the data that image-based lighting needs from an
 * environment map. The GPU passes feed one another: the radiance pass turns a lat-long image or
 * cube into a square half-float chain, the CDF pass makes a table from that chain, and the
 * prefilter and SH projection take both. Each checks its inputs, uploads them, records its work,
 * waits for the queue and reads the result back. They share one command buffer, so they must run
 * one at a time, between startup and shutdown. Mip generation touches none of that state.
 */
#include "asset_system/db/texture_processor.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/half.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

// Bytes of a packed square chain at 8 bytes a texel (four half floats). Sides halve and stop at 1:
// side 128 with 7 mips has 16384 + 4096 + 1024 + 256 + 64 + 16 + 4 = 21844 texels, or 174752
// bytes. The passes size buffers with this and valid_radiance compares against it, so the two
// cannot drift apart.
uint64_t radiance_chain_bytes(uint32_t side, uint32_t mips) {
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < mips; ++i) {
        const uint64_t s = (side >> i) > 0 ? (side >> i) : 1;
        bytes += s * s * 8;
    }
    return bytes;
}

// Chooses floor(log2(height)) - 7, the level with 128 to 255 rows. A height of 1024 gives 10 - 7 =
// 3, which has 128 rows; 1000 gives 9 - 7 = 2, which has 250. Lower maps use level 0, and very
// tall ones stop at the last mip.
uint32_t ibl_cdf_mip_level(uint32_t height, uint32_t mips) {
    int32_t log2h = 0;
    for (uint32_t h = height; h > 1; h >>= 1) ++log2h;
    int32_t level = log2h - 7;
    // Signed arithmetic matters here: a low height or a mip count of 0 gives a negative level,
    // which the return turns into 0 instead of a huge unsigned number.
    if (level > int32_t(mips) - 1) level = int32_t(mips) - 1;
    return level < 0 ? 0u : uint32_t(level);
}

// A cube keeps its face width; a lat-long image gives half its width rounded up, so 2049 becomes
// 1025. Smaller results are raised to kIblMinSize, the least width valid_radiance accepts in the
// later passes.
uint32_t radiance_map_side(const TextureAsset& source) {
    const uint32_t side = source.type == ETextureType::Cube ? source.width : source.width / 2 + source.width % 2;
    return side > kIblMinSize ? side : kIblMinSize;
}

// The smaller of the level's side in the chain and its table entry, so a level is not computed
// larger than it is stored. The prefilter uses this for offsets, dispatch sizes and upscaling,
// which must agree. `level` must be a valid index of the table.
uint32_t prefilter_side(uint32_t W, uint32_t level) {
    const uint32_t side = (W >> level) > 0 ? (W >> level) : 1;
    return side < kIblPrefilterSides[level] ? side : kIblPrefilterSides[level];
}

// Bilinear resize of one square RGBA half-float level from side C to side A; both must be at least
// 1 and the buffers must not overlap. With A equal to C the weights are 0 and each texel maps to
// itself, so callers need no special case.
void upscale_ibl_level(const uint16_t* src, uint32_t C, uint16_t* dst, uint32_t A) {
    const float scale = float(C) / float(A), last = float(C - 1);
#pragma omp parallel for schedule(static) if (uint64_t(A) * A >= 16384)
    for (int64_t yy = 0; yy < int64_t(A); ++yy) {
        // Maps texel centre to texel centre, then clamps to the edge. From C = 4 to A = 8 the
        // scale is 0.5: row 0 gives -0.25 and becomes 0, row 1 gives 0.25, and row 7 gives 3.25
        // and becomes 3, where y1 stays 3 too.
        const float fy = std::fmin(std::fmax((float(yy) + 0.5f) * scale - 0.5f, 0.0f), last);
        const uint32_t y0 = uint32_t(fy), y1 = y0 + 1 < C ? y0 + 1 : y0;
        const float ty = fy - float(y0);
        for (uint32_t x = 0; x < A; ++x) {
            const float fx = std::fmin(std::fmax((float(x) + 0.5f) * scale - 0.5f, 0.0f), last);
            const uint32_t x0 = uint32_t(fx), x1 = x0 + 1 < C ? x0 + 1 : x0;
            const float tx = fx - float(x0);
            const uint16_t* a = src + (uint64_t(y0) * C + x0) * 4;
            const uint16_t* b = src + (uint64_t(y0) * C + x1) * 4;
            const uint16_t* c = src + (uint64_t(y1) * C + x0) * 4;
            const uint16_t* d = src + (uint64_t(y1) * C + x1) * 4;
            uint16_t* out = dst + (uint64_t(yy) * A + x) * 4;
            for (uint32_t k = 0; k < 4; ++k) {
                // Half floats are blended as floats, since their bit patterns cannot be averaged
                // as integers.
                const float top = half_to_float(a[k]) + (half_to_float(b[k]) - half_to_float(a[k])) * tx;
                const float bottom = half_to_float(c[k]) + (half_to_float(d[k]) - half_to_float(c[k])) * tx;
                out[k] = float_to_half(top + (bottom - top) * ty);
            }
        }
    }
}

namespace {

constexpr float4 kInputClear{0.0f, 0.0f, 0.0f, 1.0f};

// The samplers of the passes: linear, wrapping, LOD 0 to 15 ("_LinearWrapSampler") or 0 to 7
// ("_LinearSampler").
SamplerDesc linear_sampler(uint8_t maxLod) {
    SamplerDesc desc;
    desc.mFilter = ESamplerFilter::Linear;
    desc.mMaxAnisotropy = 1;
    desc.mMinLod = 0;
    desc.mMaxLod = maxLod;
    desc.mBorderColour = {0.0f, 0.0f, 0.0f, 1.0f};
    return desc;
}

GraphicsBuffer* make_buffer(GraphicsDevice* device, uint64_t size, uint32_t stride, EBufferType type) {
    return GraphicsAPI::create_buffer(device, size, stride, type, EBufferFlags::None, nullptr);
}

// Buffers and textures of one pass, destroyed together when it ends.
struct PassResources {
    // add does not check this bound. The passes here use at most four: two for the CDF input, one
    // output and one readback.
    GraphicsBuffer* buffers[8] = {};
    uint32_t bufferCount = 0;
    Texture* texture = nullptr;
    Sampler* sampler = nullptr;
    bool needsSampler = true;

    // Null is recorded too, so a failed creation shows in complete() and callers need no check
    // after each buffer.
    GraphicsBuffer* add(GraphicsBuffer* buffer) {
        buffers[bufferCount++] = buffer;
        return buffer;
    }
    bool complete() const {
        for (uint32_t i = 0; i < bufferCount; ++i) {
            if (buffers[i] == nullptr) return false;
        }
        return texture != nullptr && (sampler != nullptr || !needsSampler);
    }
    // Runs on every return from a pass, early ones included. Where work was submitted,
    // submit_and_wait has already returned, so the GPU no longer uses these objects.
    ~PassResources() {
        for (uint32_t i = 0; i < bufferCount; ++i) {
            if (buffers[i] != nullptr) GraphicsAPI::destroy_buffer(buffers[i]);
        }
        if (texture != nullptr) GraphicsAPI::destroy_texture(texture);
        if (sampler != nullptr) GraphicsAPI::destroy_sampler(sampler);
    }
};

void read_back(GraphicsBuffer* readback, Vector<uint8_t>& out, uint64_t size) {
    out.resize(uint32_t(size));
    const void* data = GraphicsAPI::map_buffer(readback);
    // resize takes 32 bits, so the comparison with the 64-bit size prevents an overrun when the
    // size was cut or the room was not obtained. Callers repeat the comparison on the vector to
    // detect that failure.
    if (data != nullptr && out.size() == size) std::memcpy(out.data(), data, size);
    GraphicsAPI::unmap_buffer(readback);
}

// The CDF input of the prefilter and SH passes: a GPU buffer staged through an upload buffer, both
// owned by the pass; stage_cdf fills and copies them once the pass is complete.
struct CdfInput {
    GraphicsBuffer* upload = nullptr;
    GraphicsBuffer* cdf = nullptr;
};

// Also fills pass.sampler, so a pass that uses this must not create its own. Failures are not
// reported here; they surface in pass.complete().
CdfInput add_cdf_input(GraphicsDevice* device, PassResources& pass) {
    CdfInput in;
    in.upload = pass.add(make_buffer(device, kIblCdfBytes, 2, EBufferType::Upload));
    in.cdf = pass.add(make_buffer(device, kIblCdfBytes, 2, EBufferType::GPU));
    const SamplerDesc linear = linear_sampler(7);
    pass.sampler = GraphicsAPI::create_sampler(device, &linear);
    return in;
}

// Reads kIblCdfBytes bytes whatever the vector's size, so callers check the size first. The GPU
// copy is only recorded: the command buffer must have been reset before, and the dispatches that
// read the CDF must come after.
void stage_cdf(CommandBuffer* cmdb, const CdfInput& in, const Vector<uint8_t>& cdf) {
    GraphicsAPI::set_buffer_data(in.upload, cdf.data(), kIblCdfBytes, 0);
    GraphicsAPI::cmdb_copy_buffer(cmdb, in.upload, 0, in.cdf, 0, kIblCdfBytes);
}

// Describes `out` as a square RGBA16F 2D chain of side W with the environment-map mip count and
// the scale exponent of the map it is made from.
void describe_ibl_chain(TextureAsset& out, uint32_t W, uint32_t scaleExponent) {
    // Sets the description only. The caller provides the texels, radiance_chain_bytes(W,
    // kIblMipCount) bytes of them.
    out.scaleExponent = scaleExponent;
    out.format = ETextureFormat::RGBA16_Float;
    out.type = ETextureType::Tex2D;
    out.width = W;
    out.height = W;
    out.depth = 1;
    out.mips = kIblMipCount;
}

}  // namespace

uint32_t downsample_rgba8(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t out = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        // Each channel is summed apart because four bytes reach 1020, which would spill into the
        // next channel. The division rounds down: 255, 255, 255 and 254 sum to 1019 and give 254.
        const uint32_t sum = ((a >> shift) & 0xFFu) + ((b >> shift) & 0xFFu) + ((c >> shift) & 0xFFu) +
                             ((d >> shift) & 0xFFu);
        out |= (sum / 4) << shift;
    }
    return out;
}

// Averages light rather than encoded bytes: two black and two white texels have a linear mean of
// 0.5, which encodes to about 188, where a plain byte mean gives 127. SrgbFilter must reproduce
// this result exactly, so a change here needs the same change there.
uint32_t downsample_rgba8_srgb(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const float4 la = srgb_to_linear(unpack_rgba8(a)), lb = srgb_to_linear(unpack_rgba8(b));
    const float4 lc = srgb_to_linear(unpack_rgba8(c)), ld = srgb_to_linear(unpack_rgba8(d));
    const float4 mean{(la.x + lb.x + lc.x + ld.x) * 0.25f, (la.y + lb.y + lc.y + ld.y) * 0.25f,
                      (la.z + lb.z + lc.z + ld.z) * 0.25f, (la.w + lb.w + lc.w + ld.w) * 0.25f};
    return pack_rgba8(linear_to_srgb(mean));
}

namespace {

// downsample_rgba8_srgb through tables, bit for bit: the linear value of every byte, and for the
// way back the least linear value whose encoding reaches each byte, found once by bisection over
// the float bit patterns of [0, 1] (an encoding grows with its value). A mean within a few ulps of
// such a threshold, where a last-bit difference of pow could move the rounding, is encoded by the
// formula itself.
struct SrgbFilter {
    float toLinear[256];
    uint32_t threshold[256];  // bit patterns; [0] unused

    static uint32_t encode_exactly(float linear) { return detail::unorm8_wrapped(linear_to_srgb(linear)); }

    SrgbFilter() {
        for (uint32_t v = 0; v < 256; ++v) toLinear[v] = srgb_to_linear(float(v) / 255.0f);
        threshold[0] = 0;
        for (uint32_t b = 1; b < 256; ++b) {
            // Non-negative floats sort like their bit patterns, so integer bisection finds the
            // least qualifying value. The search can start at the previous threshold because
            // thresholds do not decrease, and hi always satisfies the condition, since 1.0 encodes
            // to 255.
            uint32_t lo = threshold[b - 1], hi = std::bit_cast<uint32_t>(1.0f);  // encode(hi) >= b
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (encode_exactly(std::bit_cast<float>(mid)) >= b) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            threshold[b] = lo;
        }
    }

    uint32_t encode(float linear) const {
        const uint32_t bits = std::bit_cast<uint32_t>(linear);
        uint32_t lo = 0, hi = 255;  // the largest b with threshold[b] <= bits (0 when none)
        while (lo < hi) {
            // Rounded up, because lo = mid would otherwise loop forever once hi is lo + 1. With lo
            // = 0 and hi = 1 this gives 1, and either branch then ends the search.
            const uint32_t mid = (lo + hi + 1) / 2;
            if (threshold[mid] <= bits) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        constexpr uint32_t kUlps = 64;
        const bool nearBelow = lo > 0 && bits - threshold[lo] <= kUlps;
        const bool nearAbove = lo < 255 && threshold[lo + 1] - bits <= kUlps;
        // Values outside [0, 1] and NaN fail the range test and take the formula as well; their
        // bit patterns say nothing useful against the table.
        return nearBelow || nearAbove || !(linear >= 0.0f && linear <= 1.0f) ? encode_exactly(linear) : lo;
    }

    uint32_t operator()(uint32_t a, uint32_t b, uint32_t c, uint32_t d) const {
        uint32_t out = 0;
        for (uint32_t shift = 0; shift < 24; shift += 8) {
            // Adds in the same order as downsample_rgba8_srgb and scales afterwards; another order
            // could change the last bit and break the exact match.
            const float sum = toLinear[(a >> shift) & 0xFFu] + toLinear[(b >> shift) & 0xFFu] +
                              toLinear[(c >> shift) & 0xFFu] + toLinear[(d >> shift) & 0xFFu];
            out |= encode(sum * 0.25f) << shift;
        }
        // Alpha is stored linearly, so it skips the sRGB tables and is averaged as a plain
        // fraction.
        const float alpha = (float(a >> 24) / 255.0f + float(b >> 24) / 255.0f + float(c >> 24) / 255.0f +
                             float(d >> 24) / 255.0f) * 0.25f;
        return out | detail::unorm8_wrapped(alpha) << 24;
    }
};

// Wraps the byte average in a type, so that downsample_level can take either filter as a template
// argument.
struct ByteFilter {
    uint32_t operator()(uint32_t a, uint32_t b, uint32_t c, uint32_t d) const { return downsample_rgba8(a, b, c, d); }
};

template <typename Filter>
void downsample_level(const Filter& filter, const uint32_t* src, uint32_t w, uint32_t h, uint32_t* dst, uint32_t w2,
                      uint32_t h2) {
    // Small levels are not worth waking the threads for.
#pragma omp parallel for schedule(static) if (uint64_t(w2) * h2 >= 16384)
    for (int64_t yy = 0; yy < int64_t(h2); ++yy) {
        const uint32_t y = uint32_t(yy);
        // Both source rows are clamped to the last one. A level 1 high reads row 0 twice; from
        // height 5 to 2, output row 1 reads rows 2 and 3, and row 4 is left out. Columns follow
        // the same rule.
        const uint32_t y0 = 2 * y < h - 1 ? 2 * y : h - 1;
        const uint32_t y1 = 2 * y + 1 < h - 1 ? 2 * y + 1 : h - 1;
        const uint32_t* row0 = src + uint64_t(y0) * w;
        const uint32_t* row1 = src + uint64_t(y1) * w;
        uint32_t* out = dst + uint64_t(y) * w2;
        for (uint32_t x = 0; x < w2; ++x) {
            const uint32_t x0 = 2 * x < w - 1 ? 2 * x : w - 1;
            const uint32_t x1 = 2 * x + 1 < w - 1 ? 2 * x + 1 : w - 1;
            out[x] = filter(row0[x0], row0[x1], row1[x0], row1[x1]);
        }
    }
}

// Fills the levels after the first, down to 1 x 1, of a w x h chain whose room is there; the
// level count.
template <typename Filter>
uint32_t fill_mip_chain(const Filter& filter, uint32_t* texels, uint32_t w, uint32_t h) {
    // Levels lie packed one after the other. A 4 x 2 image fills texels 0 to 7, its 2 x 1 level
    // starts at 8 and its 1 x 1 level at 10, and the result is 3. At least one further level is
    // always written, so a 1 x 1 input must not come here.
    uint32_t mips = 1;
    uint64_t src = 0, dst = uint64_t(w) * h;
    for (;;) {
        const uint32_t w2 = w > 1 ? w / 2 : 1, h2 = h > 1 ? h / 2 : 1;
        downsample_level(filter, texels + src, w, h, texels + dst, w2, h2);
        ++mips;
        if (w2 == 1 && h2 == 1) return mips;
        // The level just written becomes the next source; src must take dst before dst moves past
        // that level.
        src = dst;
        dst += uint64_t(w2) * h2;
        w = w2;
        h = h2;
    }
}

}  // namespace

// Replaces a single-level 2D RGBA8 image by its full chain, in place. False means the texture was
// not given mips: its format, kind or size is not handled, it already has several levels, or the
// room was not obtained. A side of 1 is refused even when the other is longer.
bool TextureProcessor::generate_mips(TextureAsset& texture) {
    const bool srgb = texture.format == ETextureFormat::RGBA8_SRGB;
    if ((texture.format != ETextureFormat::RGBA8_UNorm && !srgb) || texture.type != ETextureType::Tex2D ||
        texture.mips != 1 || texture.width == 1 || texture.height == 1 || texture.width == 0 || texture.height == 0) {
        return false;
    }
    // Counts the halvings of the longer side, as fill_mip_chain runs until both sides are 1. A 300
    // x 200 image goes 300, 150, 75, 37, 18, 9, 4, 2, 1 and so has 9 levels.
    uint32_t levels = 1;
    for (uint32_t side = texture.width > texture.height ? texture.width : texture.height; side > 1; side /= 2) ++levels;
    const uint64_t chainTexels = texture_chain_texels(texture.width, texture.height, levels);
    const uint64_t base = uint64_t(texture.width) * texture.height;
    // The record must describe its texels, and the chain must fit the vector.
    if (uint64_t(texture.texels.size()) != base * 4 || chainTexels * 4 > 0xFFFFFFFFull) return false;
    // Exactly the chain: growing the vector would take twice the level's room.
    texture.texels.reserve(uint32_t(chainTexels * 4));
    if (texture.texels.capacity() != chainTexels * 4) return false;
    // The first level has to stay at the front through this call, because the other levels are
    // computed from it.
    texture.texels.resize_for_overwrite(uint32_t(chainTexels * 4));
    uint32_t* texels = reinterpret_cast<uint32_t*>(texture.texels.data());
    uint32_t mips = 0;
    if (srgb) {
        // Building the tables costs 255 bisections per call, so they are made only for sRGB
        // textures.
        const SrgbFilter filter;
        mips = fill_mip_chain(filter, texels, texture.width, texture.height);
    } else {
        mips = fill_mip_chain(ByteFilter{}, texels, texture.width, texture.height);
    }
    texture.mips = mips;
    return true;
}

TextureProcessor::TextureProcessor(Allocator& allocator)
    : mAllocator(&allocator), mLdbn(allocator), mResourcesDir(allocator) {}

TextureProcessor::~TextureProcessor() { shutdown(); }

// A null device or a second call without a shutdown between is ignored. Missing programs do not
// stop startup: their pointers stay null, and ready() reports them when a pass that needs them is
// asked for.
void TextureProcessor::startup(GraphicsDevice* device, const char* resourcesDir) {
    if (device == nullptr || mDevice != nullptr) return;
    mDevice = device;
    mQueue = GraphicsAPI::get_command_queue(device, EQueueType::Graphics, 0);
    QEL_ASSERT_MSG(mQueue != nullptr, "TextureProcessor: Failed to request command queue 0.");
    mCommandBuffer = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
    QEL_ASSERT_MSG(mCommandBuffer != nullptr, "TextureProcessor: Failed to create command buffer.");

    mResourcesDir.assign(resourcesDir != nullptr ? resourcesDir : "");

    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    auto make = [&](uint32_t index) -> ComputeShader* {
        const CompiledShader* shader = library != nullptr ? library->get_shader(index) : nullptr;
        return shader != nullptr ? GraphicsAPI::create_compute_shader(device, shader) : nullptr;
    };
    mRadianceCube = make(kShaderRadianceCube);
    mRadiance2D = make(kShaderRadiance2D);
    mRadianceMips = make(kShaderRadianceMips);
    mCdfPass1 = make(kShaderCdfPass1);
    mCdfPass2 = make(kShaderCdfPass2);
    mPrefilter = make(kShaderPrefilter);
    mShProjection = make(kShaderShProjection);

    // 64 values of 4 bytes, kept for the processor's lifetime and written anew by each CDF build.
    mCellTotals = make_buffer(device, 256, 4, EBufferType::GPU);
}

// The device pointer tells whether there is anything to release, so the destructor may call this
// after an explicit shutdown. Clearing mLdbnMade lets a later startup load the blue noise again.
// The queue is only forgotten, as it was requested from the device and not created here.
void TextureProcessor::shutdown() {
    if (mDevice == nullptr) return;
    release_compute_pipeline(mCdfPass2);
    release_compute_pipeline(mCdfPass1);
    release_compute_pipeline(mRadianceCube);
    release_compute_pipeline(mRadiance2D);
    release_compute_pipeline(mRadianceMips);
    release_compute_pipeline(mPrefilter);
    release_compute_pipeline(mShProjection);
    mLdbn.release();
    mLdbnMade = false;
    if (mCellTotals != nullptr) GraphicsAPI::destroy_buffer(mCellTotals);
    if (mCommandBuffer != nullptr) GraphicsAPI::destroy_command_buffer(mCommandBuffer);
    mCellTotals = nullptr;
    mCommandBuffer = nullptr;
    mQueue = nullptr;
    mDevice = nullptr;
}

// Each pass calls this before touching the GPU, passing only the programs it uses, so one missing
// program leaves the other passes working.
bool TextureProcessor::ready(const char* pass, ComputeShader* const* shaders, uint32_t count) const {
    if (mDevice == nullptr || mQueue == nullptr || mCommandBuffer == nullptr || mCellTotals == nullptr) {
        QEL_LOG_ERROR("ASSETDB", "TextureProcessor: no GPU device for %s.", pass);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (shaders[i] == nullptr) {
            QEL_LOG_ERROR("ASSETDB", "TextureProcessor: the %s program is missing.", pass);
            return false;
        }
    }
    return true;
}

// Checks the texel size against the description as well, since the upload and the prefilter's copy
// of level 0 rely on the texels being a complete chain.
bool TextureProcessor::valid_radiance(const TextureAsset& radiance, const char* pass) const {
    const uint64_t bytes = radiance_chain_bytes(radiance.width, kIblMipCount);
    if (radiance.format != ETextureFormat::RGBA16_Float || radiance.type != ETextureType::Tex2D ||
        radiance.width < kIblMinSize || radiance.height != radiance.width || radiance.mips != kIblMipCount ||
        radiance.texels.size() != bytes) {
        QEL_LOG_ERROR("ASSETDB", "TextureProcessor: %s needs a square RGBA16F radiance chain of 7 mips, at least %u wide.",
                      pass, kIblMinSize);
        return false;
    }
    return true;
}

// Blocks until the queue is done. Callers depend on it: they map readback buffers, destroy the
// pass's resources and reset the same command buffer right afterwards.
void TextureProcessor::submit_and_wait() {
    GraphicsAPI::close_command_buffer(mCommandBuffer);
    GraphicsAPI::submit_command_buffer(mQueue, mCommandBuffer);
    GraphicsAPI::wait_command_queue(mQueue);
}

// Returns null on failure and leaves the report to the caller. It resets the shared command buffer
// and submits it, so a pass must upload its textures before it starts recording its own commands.
Texture* TextureProcessor::upload_texture(const TextureAsset& texture, Vector<uint8_t>* consumed) {
    const uint64_t bytes = texture.texels.size();
    GraphicsBuffer* upload = make_buffer(mDevice, bytes, 4, EBufferType::Upload);
    if (upload == nullptr) return nullptr;
    GraphicsAPI::set_buffer_data(upload, texture.texels.data(), bytes, 0);
    // Frees the CPU copy once the upload buffer holds it, before the GPU texture is made.
    // `consumed` is meant to be the texture's own texels, which is why `bytes` is read beforehand.
    if (consumed != nullptr) consumed->reserve(0);
    const uint32_t layers = texture.type == ETextureType::Cube ? 6u : 1u;
    Texture* gpu = GraphicsAPI::create_texture(mDevice, texture.type, texture.width, texture.height, layers,
                                               texture.mips > 0 ? texture.mips : 1u, false, texture.format,
                                               &kInputClear, ETextureVideoFlags::None, nullptr);
    if (gpu != nullptr) {
        GraphicsAPI::reset_command_buffer(mCommandBuffer);
        GraphicsAPI::cmdb_copy_buffer_to_texture(mCommandBuffer, upload, 0, gpu);
        submit_and_wait();
    }
    GraphicsAPI::destroy_buffer(upload);
    return gpu;
}

// Consumes the source: once the program check has passed, its texels are gone whether the build
// succeeds or not. Only its description, such as scaleExponent, can be read afterwards.
bool TextureProcessor::build_radiance_map(TextureAsset& source, TextureAsset& out) {
    const bool cube = source.type == ETextureType::Cube;
    ComputeShader* const shaders[] = {cube ? mRadianceCube : mRadiance2D, mRadianceMips};
    if (!ready("radiance", shaders, 2)) return false;
    const uint32_t bpp = texture_bytes_per_texel(source);
    const uint32_t layers = cube ? 6u : 1u;
    const uint32_t mips = source.mips > 0 ? source.mips : 1u;
    // A source of mips keeps them, so the packed upload lands every level where it belongs.
    if ((!cube && source.type != ETextureType::Tex2D) || (cube && (source.height != source.width || source.depth != 6)) ||
        bpp == 0 || source.width == 0 || source.height == 0 ||
        uint64_t(source.texels.size()) != texture_chain_texels(source.width, source.height, mips) * bpp * layers) {
        QEL_LOG_ERROR("ASSETDB", "TextureProcessor: the environment source is not a lat-long image or a square cube.");
        source.texels.reserve(0);
        return false;
    }

    const uint32_t W = radiance_map_side(source);
    const uint64_t chainBytes = radiance_chain_bytes(W, kIblMipCount);
    PassResources pass;
    // The source goes first, alone, so that its CPU copy is gone before the chain is made.
    pass.texture = upload_texture(source, &source.texels);
    // Covers an upload that failed before it released the texels; after a successful one there is
    // nothing left to free.
    source.texels.reserve(0);
    GraphicsBuffer* output = pass.add(make_buffer(mDevice, chainBytes, 8, EBufferType::GPU));
    GraphicsBuffer* readback = pass.add(make_buffer(mDevice, chainBytes, 8, EBufferType::Readback));
    const SamplerDesc wrap = linear_sampler(15);
    pass.sampler = GraphicsAPI::create_sampler(mDevice, &wrap);
    if (!pass.complete()) return false;

    CommandBuffer* cmdb = mCommandBuffer;
    GraphicsAPI::reset_command_buffer(cmdb);
    // Laid out to match the program's constants: the side first, then its reciprocal as a float.
    struct {
        uint32_t width;
        float invWidth;
    } constants{W, 1.0f / float(W)};
    ComputeShader* radiance = shaders[0];
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, radiance, &constants, sizeof constants);
    GraphicsAPI::cmdb_set_compute_shader_texture(cmdb, radiance, cube ? "_InputTexCube" : "_InputTex2D", pass.texture);
    GraphicsAPI::cmdb_set_compute_shader_sampler(cmdb, radiance, "_LinearWrapSampler", pass.sampler);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, radiance, "_OutputBufferRW", output);
    // Groups are rounded up so that a side that is no multiple of 8 is still covered: W = 1025
    // gives 1032 / 8 = 129 groups each way.
    GraphicsAPI::cmdb_dispatch(cmdb, radiance, (W + 7) / 8, (W + 7) / 8, 1, /* nextSet= */ true);
    // The mip program reads the level just written into the same buffer, so that write must be
    // finished first.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, output);

    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mRadianceMips, &W, sizeof W);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mRadianceMips, "_OutputBufferRW", output);
    // Counted from the second level's side, W / 2, at 32 texels a group: W = 1024 gives 512 / 32 =
    // 16 groups each way.
    const uint32_t groups = (W / 2 + 31) / 32;
    GraphicsAPI::cmdb_dispatch(cmdb, mRadianceMips, groups, groups, 1, /* nextSet= */ true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, output);
    GraphicsAPI::cmdb_copy_buffer(cmdb, output, 0, readback, 0, chainBytes);
    submit_and_wait();

    read_back(readback, out.texels, chainBytes);
    if (out.texels.size() != chainBytes) return false;
    describe_ibl_chain(out, W, source.scaleExponent);
    return true;
}

// `level` receives the mip the CDF was built from, but only once the pass's resources exist; on an
// earlier failure it keeps the caller's value.
bool TextureProcessor::build_environment_cdf(const TextureAsset& radiance, Vector<uint8_t>& cdf, uint32_t& level) {
    ComputeShader* const shaders[] = {mCdfPass1, mCdfPass2};
    if (!ready("CDF", shaders, 2) || !valid_radiance(radiance, "the CDF")) return false;
    PassResources pass;
    pass.texture = upload_texture(radiance, nullptr);
    GraphicsBuffer* cdfBuffer = pass.add(make_buffer(mDevice, kIblCdfBytes, 2, EBufferType::GPU));
    GraphicsBuffer* readback = pass.add(make_buffer(mDevice, kIblCdfBytes, 2, EBufferType::Readback));
    // Neither CDF program binds a sampler, so complete() must not wait for one.
    pass.needsSampler = false;
    if (!pass.complete()) return false;
    level = ibl_cdf_mip_level(radiance.height, radiance.mips);

    CommandBuffer* cmdb = mCommandBuffer;
    GraphicsAPI::reset_command_buffer(cmdb);
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mCdfPass1, &level, sizeof level);
    GraphicsAPI::cmdb_set_compute_shader_texture(cmdb, mCdfPass1, "_InputTexture", pass.texture);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mCdfPass1, "_CDFBufferRW", cdfBuffer);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mCdfPass1, "_CellTotalsBufferRW", mCellTotals);
    GraphicsAPI::cmdb_dispatch(cmdb, mCdfPass1, 64, 1, 1, /* nextSet= */ true);
    // Pass 2 reads the cell totals as well as writing the CDF pass 1 wrote into.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, cdfBuffer);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, mCellTotals);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mCdfPass2, "_CDFBufferRW", cdfBuffer);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mCdfPass2, "_CellTotalsBufferRW", mCellTotals);
    GraphicsAPI::cmdb_dispatch(cmdb, mCdfPass2, 1, 1, 1, /* nextSet= */ true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, cdfBuffer);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, mCellTotals);
    GraphicsAPI::cmdb_copy_buffer(cmdb, cdfBuffer, 0, readback, 0, kIblCdfBytes);
    submit_and_wait();

    read_back(readback, cdf, kIblCdfBytes);
    return cdf.size() == kIblCdfBytes;
}

// Loads the tables on first use. It submits the shared command buffer, so it has to run before the
// prefilter records anything.
void TextureProcessor::prepare_blue_noise() {
    if (mLdbnMade) return;
    // Set before the attempt, so a failed load is not repeated for each environment; the prefilter
    // detects it by the null rank-1 buffer.
    mLdbnMade = true;
    mLdbn.init(mDevice, mResourcesDir.c_str());
    mLdbn.upload(mQueue, mCommandBuffer);
}

// Computes the rougher levels at reduced size on the GPU, then assembles a full chain on the CPU.
// `out` must be another texture than `radiance`, whose first level is copied into it at the end.
bool TextureProcessor::prefilter_environment(const TextureAsset& radiance, const Vector<uint8_t>& cdf, TextureAsset& out) {
    ComputeShader* const shaders[] = {mPrefilter};
    if (!ready("prefilter", shaders, 1) || !valid_radiance(radiance, "the prefilter")) return false;
    prepare_blue_noise();
    if (cdf.size() != kIblCdfBytes || mLdbn.rank1_buffer() == nullptr) {
        QEL_LOG_ERROR("ASSETDB", "TextureProcessor: the prefilter needs a %u-byte CDF and the blue-noise tables.",
                      kIblCdfBytes);
        return false;
    }
    // Levels 1 .. 6 as computed, each at its prefilter_side, one after the other.
    const uint32_t W = radiance.width;
    // Offsets count texels, not bytes. If levels 1 and 2 were 64 and 32 wide, level 2 would start
    // at 4096 and level 3 at 4096 + 1024 = 5120. The entry for level 0 is unused.
    uint32_t computedOffsets[kIblMipCount] = {};
    uint64_t computedTexels = 0;
    for (uint32_t i = 1; i < kIblMipCount; ++i) {
        computedOffsets[i] = uint32_t(computedTexels);
        computedTexels += uint64_t(prefilter_side(W, i)) * prefilter_side(W, i);
    }
    PassResources pass;
    pass.texture = upload_texture(radiance, nullptr);
    const CdfInput in = add_cdf_input(mDevice, pass);
    GraphicsBuffer* output = pass.add(make_buffer(mDevice, computedTexels * 8, 8, EBufferType::GPU));
    GraphicsBuffer* readback = pass.add(make_buffer(mDevice, computedTexels * 8, 8, EBufferType::Readback));
    if (!pass.complete()) return false;

    CommandBuffer* cmdb = mCommandBuffer;
    GraphicsAPI::reset_command_buffer(cmdb);
    stage_cdf(cmdb, in, cdf);
    for (uint32_t i = 1; i < kIblMipCount; ++i) {
        const uint32_t C = prefilter_side(W, i);
        // Side, mip and first output texel. The offsets keep the levels apart in the one output
        // buffer, so a single readback carries all of them.
        const uint32_t constants[3] = {C, i, computedOffsets[i]};
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mPrefilter, constants, sizeof constants);
        GraphicsAPI::cmdb_set_compute_shader_texture(cmdb, mPrefilter, "_InputTexture", pass.texture);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPrefilter, "_EnvMapCDFBuffer", in.cdf);
        GraphicsAPI::cmdb_set_compute_shader_sampler(cmdb, mPrefilter, "_LinearSampler", pass.sampler);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPrefilter, "_OutputH4BufferRW", output);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPrefilter, "_Rank1Buffer", mLdbn.rank1_buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPrefilter, "_ScramblingKeyBuffer",
                                                    mLdbn.scrambling_key_buffer(256));
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPrefilter, "_LDBNOffsetBuffer", mLdbn.offsets_buffer());
        GraphicsAPI::cmdb_dispatch(cmdb, mPrefilter, (C + 7) / 8, (C + 7) / 8, 1, /* nextSet= */ true);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, output);
    }
    GraphicsAPI::cmdb_copy_buffer(cmdb, output, 0, readback, 0, computedTexels * 8);
    submit_and_wait();

    // Level 0 is the radiance map's own; every other level is its computed one, upscaled when
    // computed smaller.
    const uint64_t chainBytes = radiance_chain_bytes(W, kIblMipCount);
    out.texels.resize_for_overwrite(uint32_t(chainBytes));
    if (out.texels.size() != chainBytes) return false;
    std::memcpy(out.texels.data(), radiance.texels.data(), uint64_t(W) * W * 8);
    const uint16_t* computed = static_cast<const uint16_t*>(GraphicsAPI::map_buffer(readback));
    if (computed == nullptr) return false;
    // Counted in 16-bit values, four a texel, so this skips level 0.
    uint16_t* level = reinterpret_cast<uint16_t*>(out.texels.data()) + uint64_t(W) * W * 4;
    for (uint32_t i = 1; i < kIblMipCount; ++i) {
        const uint32_t A = (W >> i) > 0 ? (W >> i) : 1, C = prefilter_side(W, i);
        // `computed` advances by the reduced sides and `level` by the full ones; only the offsets
        // table links the two layouts. A level computed at full size passes through unchanged.
        upscale_ibl_level(computed + uint64_t(computedOffsets[i]) * 4, C, level, A);
        level += uint64_t(A) * A * 4;
    }
    GraphicsAPI::unmap_buffer(readback);
    describe_ibl_chain(out, W, radiance.scaleExponent);
    return true;
}

// Takes the same radiance chain and CDF as the prefilter but needs no blue noise, and returns raw
// bytes rather than a texture.
bool TextureProcessor::project_diffuse_sh(const TextureAsset& radiance, const Vector<uint8_t>& cdf, Vector<uint8_t>& sh) {
    ComputeShader* const shaders[] = {mShProjection};
    if (!ready("SH projection", shaders, 1) || !valid_radiance(radiance, "the SH projection")) return false;
    if (cdf.size() != kIblCdfBytes) {
        QEL_LOG_ERROR("ASSETDB", "TextureProcessor: the SH projection needs a %u-byte CDF.", kIblCdfBytes);
        return false;
    }
    PassResources pass;
    pass.texture = upload_texture(radiance, nullptr);
    const CdfInput in = add_cdf_input(mDevice, pass);
    GraphicsBuffer* output = pass.add(make_buffer(mDevice, kIblShBytes, 6, EBufferType::GPU));
    GraphicsBuffer* readback = pass.add(make_buffer(mDevice, kIblShBytes, 6, EBufferType::Readback));
    if (!pass.complete()) return false;

    CommandBuffer* cmdb = mCommandBuffer;
    GraphicsAPI::reset_command_buffer(cmdb);
    // The size check above is what allows this fixed-size read of the CDF.
    stage_cdf(cmdb, in, cdf);
    GraphicsAPI::cmdb_set_compute_shader_texture(cmdb, mShProjection, "_InputTexture", pass.texture);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mShProjection, "_EnvMapCDFBuffer", in.cdf);
    GraphicsAPI::cmdb_set_compute_shader_sampler(cmdb, mShProjection, "_LinearSampler", pass.sampler);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mShProjection, "_OutputH3BufferRW", output);
    // One group does the whole projection, since the output has a fixed size whatever the width of
    // the map.
    GraphicsAPI::cmdb_dispatch(cmdb, mShProjection, 1, 1, 1, /* nextSet= */ true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, output);
    GraphicsAPI::cmdb_copy_buffer(cmdb, output, 0, readback, 0, kIblShBytes);
    submit_and_wait();

    read_back(readback, sh, kIblShBytes);
    // A vector of any other length means the result could not be stored, and the caller must not
    // use it.
    return sh.size() == kIblShBytes;
}

}  // namespace qel
