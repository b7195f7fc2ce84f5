// RenderResources: the GPU state every pass shares and that does not depend on the scene: the
// resources directory, the blue-noise tables, the profiler, the 48-byte per-frame constants ring
// ("_GlobalCB") and the 64 x 64 pre-integrated FGD table ("_FGDTexture" with "_FGDSampler") with
// the program that fills it (shader library index 0; its convention is in fgd.glsl).
//
// Created at start-up by init, the FGD table filled once by compute_fgd; release before
// destruction. The blue-noise tables are read only by the path tracers: they are read and
// uploaded when a frame first records one (prepare_blue_noise), so that a device that only
// rasterises holds none of them (about 1.3 MiB of host tables and as much device memory).
#pragma once

#include <cstdint>

#include "asset_system/db/ldbn.h"
#include "core/string.h"
#include "gpu/gpu_types.h"
#include "gpu/rendering_profiler.h"

namespace qel {

inline constexpr uint32_t kGlobalConstantsSize = 48;
inline constexpr uint32_t kFGDTableSize = 64;
inline constexpr uint32_t kFGDShaderIndex = 0;
inline constexpr uint32_t kFGDGroupSize = 8;  // the program's 8 x 8 workgroup

class RenderResources {
public:
    explicit RenderResources(Allocator& allocator);
    ~RenderResources();
    RenderResources(const RenderResources&) = delete;
    RenderResources& operator=(const RenderResources&) = delete;

    // Creates everything (the viewport size is not used). False when an object could not be
    // made (reported, category "RenderResources"); what was made stays until release.
    bool init(GraphicsDevice* device, const char* resourcesPath, uint32_t width, uint32_t height);
    // Fills the FGD table, waiting for the GPU. Without the table or its program: reported,
    // nothing dispatched, false.
    bool compute_fgd(CommandQueue* queue, CommandBuffer* cmdb);
    // The first call reads the blue-noise tables and uploads them through a command buffer of its
    // own on `queue`, waiting for it (the caller's command buffer may be recording); later calls
    // do nothing. Called before a pass that binds ldbn()'s buffers is recorded.
    void prepare_blue_noise(CommandQueue* queue);
    void resize(uint32_t width, uint32_t height) {}
    void release();
    // Creates the FGD program again from the shader library (a library that changed).
    bool reload_shaders();
    void release_shaders();

    LDBN& ldbn() { return mLDBN; }
    RenderingProfiler& profiler() { return mProfiler; }
    ConstantBuffer* global_constants() const { return mGlobalConstants; }
    Texture* fgd_texture() const { return mFGDTexture; }
    Sampler* fgd_sampler() const { return mFGDSampler; }
    const char* resources_path() const { return mResourcesPath.c_str(); }

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    String mResourcesPath;
    LDBN mLDBN;
    RenderingProfiler mProfiler;
    ConstantBuffer* mGlobalConstants = nullptr;
    Texture* mFGDTexture = nullptr;
    Sampler* mFGDSampler = nullptr;
    ComputeShader* mFGDPipeline = nullptr;
    bool mBlueNoiseMade = false;
};

}  // namespace qel
