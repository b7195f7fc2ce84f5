// SceneResources: what a scene's surfaces and lighting read, apart from its geometry. The
// material records ("Materials") with the bindless texture registry they index, the lights and
// environment maps, the cameras, the gaussian splats and the voxel light field.
//
// Per scene: build (CPU side, the splat and light-field staging buffers), then upload and the
// material buffer through RenderingScene::build_gpu_data. Per frame: update follows the assets.
#pragma once

#include <cstdint>

#include "asset_system/db/texture_manager.h"
#include "renderer/camera_set.h"
#include "renderer/gaussian_splats.h"
#include "renderer/light_field.h"
#include "renderer/scene_lights.h"
#include "renderer/scene_materials.h"

namespace qel {

class SceneInstance;

// A scene buffer of `elements` records of `stride` bytes on the GPU, at least one record: an empty
// buffer cannot be made, and the passes bind each of them.
GraphicsBuffer* scene_buffer(GraphicsDevice* device, uint64_t elements, uint32_t stride, EBufferFlags flags,
                             const char* name);
// Destroys the buffer (when there is one) and clears the pointer.
void destroy_scene_buffer(GraphicsBuffer*& buffer);

class SceneResources {
public:
    explicit SceneResources(Allocator& allocator);
    // The material buffer must have been released (release) before.
    ~SceneResources();
    SceneResources(const SceneResources&) = delete;
    SceneResources& operator=(const SceneResources&) = delete;

    // Gives the device to the members and registers the "default_sampler" asset (bindless
    // sampler index 0).
    void init(GraphicsDevice* device);
    // The CPU side: lights and environment maps, cameras, then (with a device) the gaussian
    // splats (against the device's splat limit) and the voxel light field against the
    // storage-buffer limit. False when the splat chunk or a light-field buffer is over the limit
    // (reported by the set).
    bool build(const SceneInstance& scene, GraphicsDevice* device, uint64_t storageBufferLimit);
    // Records the upload of the lights, environment maps, cameras, splats and the light field.
    void upload(CommandBuffer* cmdb);
    // Frees the staging of the recorded upload, once it has run.
    void release_staging();
    // Recomputes the lights, environment maps and cameras from the instance.
    void update(const SceneInstance& scene);
    // Repacks every material record the instance's mesh instances use; adds none.
    void refresh_materials(const SceneInstance& scene);
    // Records the upload of the lights and environment maps (when changed since their last
    // upload), then of every material record, its bytes taken at record time.
    void upload_materials(CommandBuffer* cmdb);

    // "Materials": one record per registered (material, override) pair.
    bool create_material_buffer(GraphicsDevice* device);
    void destroy_material_buffer();
    // Drops the CPU data and the GPU data (arrays keep their capacity).
    void clear();
    // clear, then every member's GPU objects and assets.
    void release();

    // The material index of a (material, override) pair, its record made on first use;
    // kNoMaterial for material 0.
    uint32_t add_material(AssetId material, AssetId materialOverride) {
        return mMaterials.add(material, materialOverride, mTextureManager);
    }
    // Repacks the record of a registered pair from the current assets.
    void refresh_material(AssetId material, AssetId materialOverride) {
        mMaterials.refresh(material, materialOverride, mTextureManager);
    }

    CameraSet& camera_set() { return mCameraSet; }
    const CameraSet& camera_set() const { return mCameraSet; }
    TextureManager& texture_manager() { return mTextureManager; }
    uint32_t material_count() const { return mMaterials.count(); }
    uint32_t light_count() const { return mLights.light_count(); }
    uint32_t env_map_count() const { return mLights.env_map_count(); }
    const SceneMaterials& materials() const { return mMaterials; }
    const SceneLightSet& lights() const { return mLights; }
    const GaussianSplatSet& gaussian_splats() const { return mGaussianSplats; }
    GaussianSplatSet& gaussian_splats() { return mGaussianSplats; }
    const VoxelLightFieldSet& voxel_light_field() const { return mVoxelLightField; }
    GraphicsBuffer* material_buffer() const { return mMaterialBuffer; }  // "Materials"

private:
    SceneLightSet mLights;
    GaussianSplatSet mGaussianSplats;
    CameraSet mCameraSet;
    TextureManager mTextureManager;
    VoxelLightFieldSet mVoxelLightField;
    // The material records with their (material, override) numbering and "default_sampler".
    SceneMaterials mMaterials;
    GraphicsBuffer* mMaterialBuffer = nullptr;
};

}  // namespace qel
