// RenderingScene: the GPU form of a loaded scene instance, the owner of its two parts. The
// geometry (SceneGeometry, scene_geometry.h: vertices, meshlets and their bounds, entities,
// instances, acceleration structures, deformation) and the resources (SceneResources,
// scene_resources.h: materials with the texture registry, lights and environment maps, cameras,
// gaussian splats, the voxel light field). A pass takes the part it reads: scene.geometry(),
// scene.resources(). The scene itself keeps what spans both: the build order, the one staging
// buffer ("Upload Buffer") every record goes through, and the storage-buffer limit check.
//
// Per scene: clear, build (CPU arrays only), build_gpu_data (buffers, structures, connectivity,
// textures; submits and waits on the given queue). Per frame: schedule_instances and
// rebuild_dynamic_acceleration_structures, which only record.
//
// A scene whose buffers (the splat chunk records included) would exceed the device's limit for
// one storage-buffer binding is refused by build_gpu_data, naming the buffer, its size and the
// limit; nothing goes to the GPU and the arrays stop growing at the first geometry that would pass
// the limit. Splat files the scene cannot hold are left out instead (GaussianSplatSet).
#pragma once

#include <cstdint>

#include "renderer/scene_geometry.h"
#include "renderer/scene_resources.h"

namespace qel {

class RenderingScene {
public:
    explicit RenderingScene(Allocator& allocator);
    // GPU objects must have been released (release) before.
    ~RenderingScene();
    RenderingScene(const RenderingScene&) = delete;
    RenderingScene& operator=(const RenderingScene&) = delete;

    // Keeps the device (and its storage-buffer limit), gives it to the members, registers the
    // "default_sampler" asset (bindless sampler index 0) and creates the six deformation
    // pipelines.
    void init(GraphicsDevice* device);
    // The CPU side of a scene: lights and environment maps, cameras, gaussian splats, the voxel
    // light field, then one entity per mesh instance in the instance's order. Reported (and done
    // anyway) when entities are present already. The splat and light-field staging buffers are
    // made here (the splats' freed once build_gpu_data has uploaded them).
    void build(const SceneInstance& scene);
    // Creates and fills the GPU buffers, builds the acceleration structures and connectivity,
    // uploads the registered textures. Submits and waits on `queue` several times. False
    // (reported) when a scene buffer would exceed the device's storage-buffer limit or cannot be
    // made; nothing of the scene's GPU data is left then.
    bool build_gpu_data(CommandQueue* queue, CommandBuffer* cmdb);
    // Recomputes the lights, environment maps, cameras, material records and (when asked) the
    // entity transforms from the instance; the TLAS instances are staged for the next rebuild.
    // Adds nothing.
    void update(const SceneInstance& scene, bool updateTransforms);
    // Records the upload of every entity record, its bytes taken at record time.
    void upload_entities(CommandBuffer* cmdb);
    // Records the upload of the lights and environment maps (when changed since their last
    // upload), then of every material record, its bytes taken at record time.
    void upload_materials(CommandBuffer* cmdb);
    // Records the per-frame deformation passes; nothing without dynamic geometry.
    void schedule_instances(CommandBuffer* cmdb, TransientPool* pool) { mGeometry.schedule_instances(cmdb, pool); }
    // Records the rebuild of the dynamic BLASes and of the TLAS.
    void rebuild_dynamic_acceleration_structures(CommandBuffer* cmdb) {
        mGeometry.rebuild_dynamic_acceleration_structures(cmdb);
    }
    // Drops the CPU data, then the GPU data (arrays keep their capacity).
    void clear();
    // clear, then the pipelines and every member's GPU objects and assets.
    void release();

    SceneGeometry& geometry() { return mGeometry; }
    const SceneGeometry& geometry() const { return mGeometry; }
    SceneResources& resources() { return mResources; }
    const SceneResources& resources() const { return mResources; }
    // "Upload Buffer": the staging of build_gpu_data, given back once its copies ran (null after).
    GraphicsBuffer* upload_buffer() const { return mUploadBuffer; }
    // The bytes a copy of the scene takes on one device: its geometry (SceneGeometry::device_bytes)
    // and every texture the device holds (the scene's and the renderer's own, which a further
    // device makes too).
    uint64_t device_bytes() const;

private:
    bool create_scene_buffers();
    void destroy_scene_buffers();

    // The resources first: the geometry registers its materials with them.
    SceneResources mResources;
    SceneGeometry mGeometry;
    GraphicsDevice* mDevice = nullptr;
    GraphicsBuffer* mUploadBuffer = nullptr;
    bool mSplatsRefused = false;  // a splat chunk or light-field buffer of the built scene is over the limit
};

}  // namespace qel
