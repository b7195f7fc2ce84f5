// TextureProcessor: texture work on whole images. On the CPU the mip chain of an RGBA8 texture;
// on the GPU the environment-map products: the square radiance map with its chain, the
// importance-sampling CDF, the prefiltered map and the diffuse SH (layouts in
// shaders/include/ibl_mapping.glsl).
//
// Every GPU pass resets the processor's command buffer, records, submits, waits for its queue and
// reads back, and destroys whatever it created before it returns: one submission per call. A
// pass reports (Error, "ASSETDB") and returns false when the processor was not started with a
// device or one of its programs is missing, and when its input does not fit the pass.
// Singleton<TextureProcessor> owns it; the asset system starts it with the module's device.
#pragma once

#include "asset_system/db/ldbn.h"
#include "asset_system/db/texture_asset.h"
#include "core/string.h"

namespace qel {

struct GraphicsDevice;
struct CommandQueue;
struct CommandBuffer;
struct GraphicsBuffer;
struct ComputeShader;
struct Texture;

// Library indices of the processor's programs.
enum EIblShader : uint32_t {
    kShaderRadiance2D = 1,
    kShaderRadianceCube = 2,
    kShaderRadianceMips = 3,
    kShaderPrefilter = 4,
    kShaderShProjection = 5,
    kShaderCdfPass1 = 6,
    kShaderCdfPass2 = 7,
};

inline constexpr uint32_t kIblMipCount = 7;
inline constexpr uint32_t kIblMinSize = 64;  // the seventh level must still be a texel
inline constexpr uint32_t kIblCdfBytes = 34960;
inline constexpr uint32_t kIblShBytes = 54;
// The largest side at which prefiltered level i is computed (index 0 unused): a power of two
// giving some 8 texels across the GGX lobe of roughness i / 6 (alpha = roughness^2, a lobe about
// 2 alpha radians wide, texels about sqrt(4 pi) / side radians). A larger level is upscaled from
// that side: the filtered radiance holds no finer detail than its lobe.
inline constexpr uint32_t kIblPrefilterSides[kIblMipCount] = {0, 512, 128, 64, 32, 32, 16};

// Bytes of a square RGBA16F chain of side `side` with `mips` levels.
uint64_t radiance_chain_bytes(uint32_t side, uint32_t mips);
// The radiance level the CDF is built from: floor(log2 height) - 7, clamped to [0, mips - 1].
uint32_t ibl_cdf_mip_level(uint32_t height, uint32_t mips);
// The side W of the radiance map of an environment source: half the width of a lat-long image,
// the face side of a cube; at least kIblMinSize (a smaller source is resampled up). An
// equal-area square of side w / 2 holds w^2 / 4 texels, close to the w^2 / pi that a w-wide
// lat-long image would need at the density of its equator, its densest row of texels; a side of
// w would hold four times that for the same detail.
uint32_t radiance_map_side(const TextureAsset& source);
// The side at which prefiltered level `level` (1 .. 6) of a side-W chain is computed: W >> level
// (at least 1), at most kIblPrefilterSides[level].
uint32_t prefilter_side(uint32_t W, uint32_t level);
// Writes the A x A RGBA16F level `dst` from the C x C level `src` (C <= A) by bilinear
// interpolation between texel centres, clamped at the square's edges.
void upscale_ibl_level(const uint16_t* src, uint32_t C, uint16_t* dst, uint32_t A);

class TextureProcessor {
public:
    explicit TextureProcessor(Allocator& allocator);
    virtual ~TextureProcessor();
    TextureProcessor(const TextureProcessor&) = delete;
    TextureProcessor& operator=(const TextureProcessor&) = delete;

    Allocator& allocator() const { return *mAllocator; }
    // Singleton hook: init.
    bool startup() { return init(); }
    // True; nothing else.
    bool init() { return true; }
    // With a device: takes graphics queue 0, makes a command buffer, keeps resourcesDir, makes
    // the seven programs (the ShaderLibrary singleton must exist; a missing one leaves them null)
    // and the 256-byte cell-totals buffer. The blue-noise tables are read from resourcesDir and
    // uploaded by the first prefilter, the one pass that reads them: a process whose scenes have
    // no environment map holds none. A null device leaves the processor unstarted.
    void startup(GraphicsDevice* device, const char* resourcesDir);
    // Releases everything startup made; nothing when not started.
    void shutdown();
    bool started() const { return mDevice != nullptr; }

    // The W x W radiance chain (RGBA16F, 7 mips, W = radiance_map_side) of a lat-long Tex2D or a
    // Cube source (RGBA8 sRGB, RGBA16F or RGBA32F; an RGBA32F source within the half range, as
    // decode_environment_image leaves none beyond it). The chain keeps the source's
    // scaleExponent: its texels are the source's values as they are stored, x 2^-scaleExponent
    // of the image's. The source's texels are freed once they are
    // staged for the device, whatever the result: only its description is left. False for an
    // empty source, a cube that is not square, other formats, or no device or program.
    bool build_radiance_map(TextureAsset& source, TextureAsset& out);
    // The 34960-byte CDF of a radiance chain and the level it was built from.
    bool build_environment_cdf(const TextureAsset& radiance, Vector<uint8_t>& cdf, uint32_t& level);
    // The prefiltered chain: level 0 the radiance map's, levels 1 .. 6 GGX-filtered, each
    // computed at prefilter_side and upscaled (upscale_ibl_level) to its own side; the radiance
    // map's scaleExponent.
    bool prefilter_environment(const TextureAsset& radiance, const Vector<uint8_t>& cdf, TextureAsset& out);
    // The 54 SH bytes of a radiance chain.
    bool project_diffuse_sh(const TextureAsset& radiance, const Vector<uint8_t>& cdf, Vector<uint8_t>& sh);

    // Builds the mip chain of a 2D RGBA8 texture (format 13 or 16) with exactly one mip and a
    // width and height both other than 1: each level max(1, w/2) x max(1, h/2) down to 1 x 1, a
    // texel the average of its 2 x 2 block (the last column and row clamped); format 13 averages
    // bytes in integers (truncated), format 16 averages in linear space (downsample_rgba8_srgb's
    // result bit for bit, through tables). The texels grow to exactly the chain. False, with
    // nothing changed, for any other texture or when the texels cannot grow. Rows of a level are
    // split among OpenMP threads; it uses no member.
    static bool generate_mips(TextureAsset& texture);

private:
    // The device, queue, command buffer and the programs a pass needs, else a report and false.
    bool ready(const char* pass, ComputeShader* const* shaders, uint32_t count) const;
    // Whether `radiance` is a radiance chain (format 29, square, 7 mips, its texels), else a report.
    bool valid_radiance(const TextureAsset& radiance, const char* pass) const;
    // A texture of the asset's type, sides, layers, mips and format holding its texels, filled
    // through an upload buffer in a submission of its own; the upload buffer is gone when it
    // returns. `consumed` (the asset's texels, or null) is freed as soon as it is staged, so that
    // no more than two copies of the texels exist at once. Null when a resource cannot be made.
    Texture* upload_texture(const TextureAsset& texture, Vector<uint8_t>* consumed);
    void submit_and_wait();
    // Reads and uploads the blue-noise tables the first time; nothing afterwards.
    void prepare_blue_noise();

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCommandBuffer = nullptr;
    GraphicsBuffer* mCellTotals = nullptr;
    LDBN mLdbn;
    bool mLdbnMade = false;
    String mResourcesDir;
    ComputeShader* mRadianceCube = nullptr;
    ComputeShader* mRadiance2D = nullptr;
    ComputeShader* mRadianceMips = nullptr;
    ComputeShader* mCdfPass1 = nullptr;
    ComputeShader* mCdfPass2 = nullptr;
    ComputeShader* mPrefilter = nullptr;
    ComputeShader* mShProjection = nullptr;
};

// The two filters of generate_mips: one output texel from four input texels.
uint32_t downsample_rgba8(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t downsample_rgba8_srgb(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace qel
