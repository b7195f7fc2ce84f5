// SceneInstance: a loaded scene asset turned into a flat set of runtime entities with fresh ids,
// which the renderer builds its GPU scene from and animates every frame.
//
// Instancing walks the scene depth first: mesh instances are placed in the world (composed with
// the transform of the sub-scene record that holds them), primitives get their mesh assets and
// overrides their material assets, and lights, cameras, environment maps and light fields are
// copied as they are. The entity lists are in instancing order, the renderer's order. Every entity
// remembers the (scene, record) it came from, so that keyframe tracks, which name records by uuid,
// drive the entities made from those records and nothing else. A scene met again while it is
// being instanced is skipped.
//
// Keyframe animation: every track of a scene is resampled into per-frame transform slots, one
// per mesh instance and per camera, at one frame every 0.01 s whatever the time stamps say.
// update_animation interpolates two stored frames (lerp of positions, slerp of rotations) and
// writes positions and rotations of the mesh instances; it allocates nothing.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "asset_system/scene/scene_records.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qel {

struct MeshInstanceEntity {
    uint64_t id;  // fresh for every instancing
    float3 position{0, 0, 0};
    quaternion rotation{0, 0, 0, 1};
    float3 scale{1, 1, 1};
    uint8_t kind = 0;  // 0 drawn from a mesh asset, 1 dynamic mesh filled at run time
    AssetId mesh = 0;  // Mesh or Primitive asset, 0 for a dynamic mesh
    bool ownsMesh = false;
    uint32_t numVertices = 0;
    uint32_t numTriangles = 0;
    AssetId materialOverride = 0;

    MeshInstanceEntity();
};

struct CameraEntity {
    uint64_t id;
    CameraAsset camera;
    CameraEntity();
};
struct LightEntity {
    uint64_t id;
    LightAsset light;
    LightEntity();
};
struct EnvironmentMapEntity {
    uint64_t id;
    EnvironmentMapAsset environmentMap;
    EnvironmentMapEntity();
};
struct LightFieldEntity {
    uint64_t id;
    LightFieldAsset lightField;
    LightFieldEntity();
};

// The record an entity was made from.
struct EntitySource {
    const SceneAsset* scene;
    uint32_t record;  // index in the scene's instance or camera array
};

// The transforms of one frame: `count` slots.
struct FrameTransforms {
    const TransformFrameData* transforms;
    uint32_t count;

    // out[i] = lerp of positions and slerp of rotations at t, for every slot. Frames of different
    // sizes are reported (Warning, "FrameTransforms") and `out` is left as it is; out must hold
    // count slots.
    void interpolate(const FrameTransforms& next, float t, TransformFrameData* out, uint32_t outCount) const;
};

// Keyframe data of an instance: frameCount frames of instanceCount and of cameraCount slots,
// stored frame after frame (frameCount x (instanceCount + cameraCount) x 28 bytes).
struct SceneAnimation {
    explicit SceneAnimation(Allocator& allocator);

    Allocator* allocator;
    int32_t frameCount = 0;  // 0 = no animation
    uint32_t instanceCount = 0;
    uint32_t cameraCount = 0;
    float frameInterval = 0.01f;
    Vector<TransformFrameData> instanceFrames;
    Vector<TransformFrameData> cameraFrames;

    // Stores the counts and sizes both frame lists (slots hold identity transforms). False when
    // the lists cannot grow; the animation is empty then.
    bool init(int32_t frames, uint32_t instances, uint32_t cameras, float interval);
    void clear();
    // Frame i (0 <= i < frameCount, else "Keyframe index out of bounds" is reported and frame 0
    // of an empty view is returned).
    FrameTransforms instance_frame(int32_t i) const;
    FrameTransforms camera_frame(int32_t i) const;
    TransformFrameData* instance_slots(int32_t i) { return instanceFrames.data() + size_t(i) * instanceCount; }
    TransformFrameData* camera_slots(int32_t i) { return cameraFrames.data() + size_t(i) * cameraCount; }

    // The two frames and the blend factor of a playback time wrapped over (N - 1) x interval; a
    // single frame is shown still.
    void wrapped_position(float time, int32_t& current, int32_t& next, float& t) const;
    // The same clamped to [0, (N - 1) x interval].
    void clamped_position(float time, int32_t& current, int32_t& next, float& t) const;
    // The interpolated instance (camera) frame into out (instanceCount or cameraCount slots).
    void sample_wrapped(float time, TransformFrameData* out) const;
    void sample_clamped(float time, TransformFrameData* out) const;
};

class SceneInstance {
public:
    explicit SceneInstance(Allocator& allocator);
    ~SceneInstance();
    SceneInstance(const SceneInstance&) = delete;
    SceneInstance& operator=(const SceneInstance&) = delete;

    // Releases what instancing created (primitive meshes, override materials, the scene asset),
    // frees the entities and the instance itself.
    void destroy();
    // The first step of destroy alone.
    void release_owned_assets();

    // Applies the instance frames at the playback time (seconds) to the mesh instances.
    void update_animation(float time);
    void apply_instance_animation(float time);
    // Applies the camera frames (clamped time) to the cameras' records.
    void apply_camera_animation(float time);

    // Removes the pointer from its list (the entity is not freed).
    void remove_mesh_instance(MeshInstanceEntity* entity);
    void remove_light(LightEntity* entity);
    void remove_camera(CameraEntity* entity);

    AssetId scene_id() const { return scene; }
    uint32_t mesh_instance_count() const { return meshInstances.size(); }
    uint32_t light_count() const { return lights.size(); }
    uint32_t camera_count() const { return cameras.size(); }
    uint32_t environment_map_count() const { return environmentMaps.size(); }
    uint32_t light_field_count() const { return lightFields.size(); }
    SceneAnimation& animation() { return mAnimation; }

    Allocator* allocator;
    AssetId scene = 0;  // held with one reference
    Vector<MeshInstanceEntity*> meshInstances;
    Vector<LightEntity*> lights;
    Vector<EnvironmentMapEntity*> environmentMaps;
    Vector<LightFieldEntity*> lightFields;
    Vector<CameraEntity*> cameras;
    // The record of every mesh instance and camera, in list order.
    Vector<EntitySource> meshSources;
    Vector<EntitySource> cameraSources;
    // Scenes being instanced now, outermost first.
    Vector<const SceneAsset*> instancing;

private:
    SceneAnimation mAnimation;
};

// Loads the scene file as a Scene asset and instances it; null (and the scene asset released)
// when it does not load.
SceneInstance* instantiate_scene(const char* fileName, Allocator& allocator);

// Instancing of a loaded scene into `instance` with the given parent transform (mesh instances
// only), then its lights, cameras, animation, environment maps and light fields.
void instantiate_scene_asset(const SceneAsset& scene, SceneInstance& instance, const float3& position,
                             const quaternion& rotation, const float3& scale);
void instantiate_instances(const SceneAsset& scene, SceneInstance& instance, const float3& position,
                           const quaternion& rotation, const float3& scale);
void instantiate_lights(const SceneAsset& scene, SceneInstance& instance);
void instantiate_cameras(const SceneAsset& scene, SceneInstance& instance);
void instantiate_environment_maps(const SceneAsset& scene, SceneInstance& instance);
void instantiate_light_fields(const SceneAsset& scene, SceneInstance& instance);
// Resamples the scene's tracks into the instance's keyframe data (a scene without tracks leaves
// it as it is). Tracks drive the entities made from the scene's records at or after the given
// list positions (where this instancing of the scene began).
void instantiate_animations(const SceneAsset& scene, SceneInstance& instance, uint32_t meshStart = 0,
                            uint32_t cameraStart = 0);

}  // namespace qel
