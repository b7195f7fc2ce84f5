/*
 * Owns the non-geometry data of a scene and passes each step of its life on to the members in a
 * suitable order. build fills the CPU side, create_material_buffer sizes the material table from
 * the registered pairs, and upload and upload_materials record the copies. Between builds, update
 * recomputes lights and cameras while refresh_materials repacks existing records. The texture
 * manager is shared: lights, cameras and materials all receive it. clear empties the object for
 * another scene, and release ends its use.
 */
#include "renderer/scene_resources.h"

#include "asset_system/db/asset_db.h"
#include "asset_system/db/mesh_asset.h"
#include "asset_system/db/scene_instance.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"

namespace qel {

GraphicsBuffer* scene_buffer(GraphicsDevice* device, uint64_t elements, uint32_t stride, EBufferFlags flags,
                             const char* name) {
    // At least one element: an empty buffer cannot be made, and the passes bind each of them.
    const uint64_t count = elements > 0 ? elements : 1;
    // The product is computed in 64 bits. With a stride of 64, 0 elements give 64 bytes and 10
    // give 640.
    return GraphicsAPI::create_buffer(device, count * stride, stride, EBufferType::GPU, flags, name);
}

// Takes the pointer by reference so that the owner's copy becomes null and a second call does
// nothing.
void destroy_scene_buffer(GraphicsBuffer*& buffer) {
    if (buffer != nullptr) GraphicsAPI::destroy_buffer(buffer);
    buffer = nullptr;
}

SceneResources::SceneResources(Allocator& allocator)
    : mLights(allocator),
      mGaussianSplats(allocator),
      mCameraSet(allocator),
      mTextureManager(allocator),
      mVoxelLightField(allocator),
      mMaterials(allocator) {}

SceneResources::~SceneResources() {
    // The material buffer stands for the rest: clear destroys it along with the members' GPU data.
    QEL_ASSERT_MSG(mMaterialBuffer == nullptr, "SceneResources: destroyed with GPU data; release it first.");
}

void SceneResources::init(GraphicsDevice* device) {
    mLights.init(device);
    mCameraSet.init(device);
    mGaussianSplats.set_device(device);
    mTextureManager.set_device(device);
    mVoxelLightField.set_device(device);
    // "default_sampler" must get sampler index 0.
    mMaterials.init(mTextureManager);
}

// Without a device, only lights and cameras are built and the result is true.
bool SceneResources::build(const SceneInstance& scene, GraphicsDevice* device, uint64_t storageBufferLimit) {
    mLights.build(scene, mTextureManager);
    mCameraSet.update(scene, mTextureManager);
    // The splat and light-field buffers need the device; a splat or light-field buffer the device
    // cannot bind refuses the scene in build_gpu_data.
    bool refused = false;
    if (device != nullptr) {
        refused = !mGaussianSplats.build(scene, storageBufferLimit,
                                         gaussian_splat_limit(GraphicsAPI::get_compute_limits(device)));
        // The build call stands left of || so that it runs even when the splats were refused.
        // Swapped, the short circuit would skip the light field after a refusal.
        refused = !mVoxelLightField.build(scene, storageBufferLimit) || refused;
    }
    return !refused;
}

void SceneResources::upload(CommandBuffer* cmdb) {
    mLights.upload(cmdb);
    mCameraSet.upload(cmdb);
    mGaussianSplats.upload(cmdb);
    mVoxelLightField.upload(cmdb);
}

void SceneResources::release_staging() { mGaussianSplats.release_staging(); }

// Splats and the light field are left out: they change only through build.
void SceneResources::update(const SceneInstance& scene) {
    mLights.build(scene, mTextureManager);
    mCameraSet.update(scene, mTextureManager);
}

void SceneResources::refresh_materials(const SceneInstance& scene) {
    // Material values follow their assets; no material is added after the build.
    AssetDB* db = Singleton<AssetDB>::get();
    const uint32_t count = scene.mesh_instance_count();
    for (uint32_t i = 0; i < count; ++i) {
        const MeshInstanceEntity* entity = scene.meshInstances[i];
        // An instance of this kind has its override as its only material, registered as (override,
        // 0). Others use each mesh material with the override: materials 5 and 9 with override 3
        // refresh (5, 3) and (9, 3). A pair shared by several instances is repacked once for each.
        if (entity->kind == 1) {
            if (entity->materialOverride != 0) refresh_material(entity->materialOverride, 0);
            continue;
        }
        const MeshAsset* mesh =
            db != nullptr ? static_cast<const MeshAsset*>(db->get_ready_buffer(entity->mesh)->data) : nullptr;
        if (mesh == nullptr) continue;
        for (AssetId material : mesh->mMaterials) refresh_material(material, entity->materialOverride);
    }
}

void SceneResources::upload_materials(CommandBuffer* cmdb) {
    mLights.upload(cmdb);
    // Writes into mMaterialBuffer, so create_material_buffer has to come first.
    mMaterials.upload(cmdb, mMaterialBuffer);
}

bool SceneResources::create_material_buffer(GraphicsDevice* device) {
    // Uniform: the forward programs read a table of up to kUniformMaterialRecords as a uniform block.
    mMaterialBuffer = scene_buffer(device, mMaterials.count(), sizeof(MaterialData), EBufferFlags::Uniform, "Materials");
    return mMaterialBuffer != nullptr;
}

void SceneResources::destroy_material_buffer() { destroy_scene_buffer(mMaterialBuffer); }

void SceneResources::clear() {
    mMaterials.clear();
    mTextureManager.clear();
    mCameraSet.clear();
    mLights.clear();

    destroy_material_buffer();
    mTextureManager.release_gpu_resources();
    mCameraSet.release_buffers();
    mLights.release_gpu_data();
    mGaussianSplats.release_gpu_data();
    mVoxelLightField.release_gpu_data();
}

void SceneResources::release() {
    // clear also destroys the material buffer, which satisfies the destructor's assertion.
    clear();
    mMaterials.release();
    mLights.release();
    mCameraSet.release();
    mGaussianSplats.release_gpu_data();
}

}  // namespace qel
