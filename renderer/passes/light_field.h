// Voxel light field (library program 80): when the scene has no splats, records the ray march of
// the scene's voxel light field over every pixel of the camera's region into the overlay target,
// depth-tested against the frame's depth; LightFieldCompositePass (renderer/passes/composite.h)
// then merges it as it merges splats. Binds the frame camera, "_VoxelLightFieldPropertiesCB" (the
// 176-byte block, renderer/light_field.h), "_LightFieldOctree" and "_VoxelLightFieldData".
// Parameters: LightFieldParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

struct LightFieldParams {
    const SceneBindings* scene;
    RenderResources* resources;
    TransientPool* pool;
    uint32_t width;
    uint32_t height;
    CommandBuffer* commandBuffer;
    RenderTexture* overlayTarget;
    RenderTexture* depthTarget;
};

class LightFieldPass {
public:
    explicit LightFieldPass(Allocator& allocator) : mAllocator(&allocator) {}
    bool setup(GraphicsDevice* device);  // the pipeline and the properties buffer; always true
    void reload();                       // the pipeline only
    void release();                      // the pipeline and the buffer
    // Whether `scene` has a voxel light field to draw.
    static bool has_light_field(const SceneBindings& scene) {
        return scene.lightFieldProperties != nullptr && scene.lightFieldNodes != nullptr &&
               scene.lightFieldVoxels != nullptr;
    }
    // False, recording nothing, when the scene has no voxel light field.
    bool record(const LightFieldParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mPipeline = nullptr;
    ConstantBuffer* mPropertiesBuffer = nullptr;  // "_VoxelLightFieldPropertiesCB", 176 bytes
};

}  // namespace qel
