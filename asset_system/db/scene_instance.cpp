/*
 * Turns a loaded scene asset into runtime entities, then moves them by keyframes.
 * instantiate_scene loads the asset and hands it to instantiate_scene_asset, which calls itself
 * through instantiate_instances for nested scenes and appends to the instance's flat lists. Tracks
 * are stored last-but-two, once mesh instances and cameras exist, because the slots are sized and
 * matched by list position. Playback turns a time into two frames and a blend factor and writes
 * the result into the entities. The instance borrows record data from the scene asset but holds
 * references to the primitive meshes and override materials it made, so destroy has to release
 * those before the entities are freed.
 */
#include "asset_system/db/scene_instance.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/math.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/uuid.h"

namespace qel {

namespace {

// Seconds between two stored keyframes. N frames span (N - 1) intervals, so 101 frames play for 1
// second.
constexpr float kFrameInterval = 0.01f;

// The material asset of an instance's override. It is named by the record's bytes (records zero
// their padding), so that every instancing of the same override, each reload included, takes the
// one name and shares the one asset (counted, as the primitive meshes are): a name of its own for
// each instancing would stay interned in the StringCache for the rest of the run. Where an asset of
// that name holds other bytes (two overrides of one hash), the instancing's own id names it.
AssetId create_override_asset(AssetDB& database, const MaterialAsset& record, uint64_t entityId) {
    // The material stage copies the record at once; the block stays ours. Copied as bytes, so that
    // the padding the name hashes is the record's.
    MaterialAsset copy;
    std::memcpy(static_cast<void*>(&copy), &record, sizeof copy);
    const DataBuffer data{uint32_t(sizeof(MaterialAsset)), &copy};
    // Room for either name: the prefix has 22 characters, followed by 16 hex digits or by at most
    // 20 decimal digits.
    char name[64];
    std::snprintf(name, sizeof name, "mem:material_override_%016llx",
                  static_cast<unsigned long long>(StringCache::hash(reinterpret_cast<const char*>(&copy), sizeof copy)));
    // get_entry gives a record of type Unknown for a name the database does not hold.
    const AssetEntry* named = database.get_entry(make_asset_id(name, EAssetType::Material));
    // Three outcomes: an unknown name is free and gets used, a name holding the same bytes is
    // shared, and a name holding other bytes or no data at all is left alone in favour of the id.
    if (named->type != EAssetType::Unknown && (named->data.data == nullptr || named->data.size != sizeof copy ||
                                               std::memcmp(named->data.data, &copy, sizeof copy) != 0)) {
        std::snprintf(name, sizeof name, "mem:material_override_%llu", static_cast<unsigned long long>(entityId));
    }
    // The reference obtained here belongs to the entity that stores the id; release_owned_assets
    // gives it back.
    return database.create_asset(name, EAssetType::Material, &data, 0, /* loadNow= */ true);
}

// Dereferences the singleton unchecked, so the database must exist. instantiate_scene and destroy
// test for it before they get here; a direct call of instantiate_instances relies on its caller
// for that.
AssetDB& db() { return *Singleton<AssetDB>::get(); }

// Takes the entity from the instance's own allocator, the one the destructor frees it with. The
// result can be null, and callers then skip the record, so one failed allocation costs one entity
// and not the whole scene.
template <typename T>
T* new_entity(SceneInstance& instance) {
    return allocator_new<T>(*instance.allocator);
}

template <typename T>
void free_entities(Allocator& allocator, Vector<T*>& list) {
    for (T* entity : list) allocator_delete(allocator, entity);
    // The pointers are dangling once the loop is done, so the list must not keep them.
    list.clear();
}

// Closes the gap by shifting instead of swapping in the last element, because list order is the
// renderer's order: removing B from [A, B, C] leaves [A, C]. A pointer that is not in the list is
// reported and changes nothing.
template <typename T>
void remove_pointer(Vector<T*>& list, T* entity) {
    for (uint32_t i = 0; i < list.size(); ++i) {
        if (list[i] != entity) continue;
        for (uint32_t j = i + 1; j < list.size(); ++j) list[j - 1] = list[j];
        list.resize(list.size() - 1);
        return;
    }
    QEL_REPORT("Trying to remove outside vector.");
}

// Mixes two keyframes at t, where 0 gives a and 1 gives b: positions 0 and 4 at t = 0.25 give 1.
// Rotations go through slerp so that the result stays a rotation. There is no scale in a keyframe,
// so animation leaves an entity's scale alone.
TransformFrameData blend(const TransformFrameData& a, const TransformFrameData& b, float t) {
    TransformFrameData out;
    out.position = a.position * (1.0f - t) + b.position * t;
    out.rotation = quaternion_slerp(a.rotation, b.rotation, t);
    return out;
}

TransformFrameData rest_of(const float3& position, const quaternion& rotation) {
    TransformFrameData rest;
    rest.position = position;
    rest.rotation = rotation;
    return rest;
}

// Compares asset addresses against the chain of scenes open at the moment, not against everything
// instanced so far. A scene that holds B twice gets B twice, while A holding B holding A stops at
// the inner A.
bool is_being_instanced(const SceneInstance& instance, const SceneAsset* scene) {
    for (const SceneAsset* s : instance.instancing) {
        if (s == scene) return true;
    }
    return false;
}

}  // namespace

// The id has no default value in the struct, so the constructor has to supply it. It is also the
// fallback name of the material override, which is why the entity is made before its override
// asset.
MeshInstanceEntity::MeshInstanceEntity() { assign_new_uuid(&id); }
CameraEntity::CameraEntity() { assign_new_uuid(&id); }
LightEntity::LightEntity() { assign_new_uuid(&id); }
EnvironmentMapEntity::EnvironmentMapEntity() { assign_new_uuid(&id); }
LightFieldEntity::LightFieldEntity() { assign_new_uuid(&id); }

// ---- Keyframe data ------------------------------------------------------------------------------

void FrameTransforms::interpolate(const FrameTransforms& next, float t, TransformFrameData* out,
                                  uint32_t outCount) const {
    // out may be larger than the frame, and its extra slots are then left untouched. Two empty
    // views pass this test and write nothing.
    if (count != next.count || outCount < count) {
        QEL_LOG_WARNING("FrameTransforms", "interpolate: Number of transforms does not match");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) out[i] = blend(transforms[i], next.transforms[i], t);
}

SceneAnimation::SceneAnimation(Allocator& owner) : allocator(&owner), instanceFrames(owner), cameraFrames(owner) {}

// Starts from an empty animation, so every failing exit leaves no frames behind. Zero or negative
// frames count as success with nothing stored, and a caller that goes on to fill slots has to test
// for that itself.
bool SceneAnimation::init(int32_t frames, uint32_t instances, uint32_t cameras, float interval) {
    clear();
    if (frames <= 0) return true;
    // Slot counts beyond a Vector's 32-bit size cannot be stored.
    if (uint64_t(frames) * instances > 0xFFFFFFFFull || uint64_t(frames) * cameras > 0xFFFFFFFFull) return false;
    // The products fit 32 bits because of the test above: 70000 frames of 70000 instances, 4.9
    // billion slots, have been refused by now.
    instanceFrames.resize(uint32_t(frames) * instances);
    cameraFrames.resize(uint32_t(frames) * cameras);
    // resize gives no result here, so a list that did not reach its size is how a failed growth
    // shows.
    if (instanceFrames.size() != uint32_t(frames) * instances || cameraFrames.size() != uint32_t(frames) * cameras) {
        clear();
        return false;
    }
    // The counts are set once both lists have their full size, since the samplers trust them as
    // bounds and do not look at the list sizes.
    frameCount = frames;
    instanceCount = instances;
    cameraCount = cameras;
    frameInterval = interval;
    return true;
}

// A frameCount of 0 is what the sampling and apply methods test before they touch the lists. The
// interval is kept as it was; init writes it anew.
void SceneAnimation::clear() {
    instanceFrames.reserve(0);
    cameraFrames.reserve(0);
    frameCount = 0;
    instanceCount = 0;
    cameraCount = 0;
}

// Returns a view into the stored list, valid until init or clear changes it. Frames lie one after
// another: with 3 instances, frame 2 starts at slot 6.
FrameTransforms SceneAnimation::instance_frame(int32_t i) const {
    if (i < 0 || i >= frameCount) {
        QEL_REPORT("Keyframe index out of bounds");
        return FrameTransforms{nullptr, 0};
    }
    return FrameTransforms{instanceFrames.data() + size_t(i) * instanceCount, instanceCount};
}

// Same layout as the instance frames, but in a list of its own with a stride of cameraCount.
FrameTransforms SceneAnimation::camera_frame(int32_t i) const {
    if (i < 0 || i >= frameCount) {
        QEL_REPORT("Keyframe index out of bounds");
        return FrameTransforms{nullptr, 0};
    }
    return FrameTransforms{cameraFrames.data() + size_t(i) * cameraCount, cameraCount};
}

void SceneAnimation::wrapped_position(float time, int32_t& current, int32_t& next, float& t) const {
    const int32_t last = frameCount - 1;
    if (last <= 0) {
        // One keyframe: no cycle to wrap over, the keyframe is shown still.
        current = next = 0;
        t = 0.0f;
        return;
    }
    // The last keyframe marks the end of the cycle: a time of exactly one cycle gives remainder 0
    // and shows frame 0 again. An infinite time makes fmod return NaN, which the next lines turn
    // into frame 0 with t = 0.
    const float u = std::fmod(time, float(last) * frameInterval) / frameInterval;
    // Clamped as a float first: converting a value outside the int range (or NaN) is undefined.
    const float whole = std::isnan(u) ? 0.0f : std::fmin(std::fmax(std::trunc(u), 0.0f), float(last));
    current = int32_t(whole);
    // Caps next at the last frame, so that the pair never reads past the stored data.
    next = current + 1 < last ? current + 1 : last;
    t = std::isnan(u) ? 0.0f : u - float(current);
}

void SceneAnimation::clamped_position(float time, int32_t& current, int32_t& next, float& t) const {
    const int32_t last = frameCount - 1;
    const float end = float(last) * frameInterval;
    const float clamped = std::isnan(time) ? 0.0f : std::fmin(std::fmax(time, 0.0f), end);
    // Rounding in the division could land above the last frame, so the quotient is capped before
    // it becomes an index.
    current = last > 0 ? int32_t(std::fmin(std::trunc(clamped / frameInterval), float(last))) : 0;
    next = current + 1 < last ? current + 1 : last;
    t = last > 0 ? (clamped - float(current) * frameInterval) / frameInterval : 0.0f;
}

// out must hold instanceCount slots; that count is passed on as its size and nothing here can
// verify it. Without frames out is left as it is.
void SceneAnimation::sample_wrapped(float time, TransformFrameData* out) const {
    if (frameCount <= 0) return;
    int32_t c = 0, n = 0;
    float t = 0.0f;
    wrapped_position(time, c, n, t);
    instance_frame(c).interpolate(instance_frame(n), t, out, instanceCount);
}

// The camera counterpart, with out holding cameraCount slots and the time clamped instead of
// wrapped.
void SceneAnimation::sample_clamped(float time, TransformFrameData* out) const {
    if (frameCount <= 0) return;
    int32_t c = 0, n = 0;
    float t = 0.0f;
    clamped_position(time, c, n, t);
    camera_frame(c).interpolate(camera_frame(n), t, out, cameraCount);
}

// ---- SceneInstance ------------------------------------------------------------------------------

SceneInstance::SceneInstance(Allocator& owner)
    : allocator(&owner),
      meshInstances(owner),
      lights(owner),
      environmentMaps(owner),
      lightFields(owner),
      cameras(owner),
      meshSources(owner),
      cameraSources(owner),
      instancing(owner),
      mAnimation(owner) {}

// Frees the entities but releases no assets. The ids of the owned assets live in the entities, so
// release_owned_assets has to run first, as destroy arranges.
SceneInstance::~SceneInstance() {
    free_entities(*allocator, meshInstances);
    free_entities(*allocator, lights);
    free_entities(*allocator, environmentMaps);
    free_entities(*allocator, lightFields);
    free_entities(*allocator, cameras);
}

// Gives back the references the entities hold. A mesh that came from a Mesh record is left alone,
// because the entity copied the id from the scene's record without taking a reference. The
// released ids are set to 0, so a second call, such as destroy after a direct call, releases
// nothing twice.
void SceneInstance::release_owned_assets() {
    AssetDB* database = Singleton<AssetDB>::get();
    if (database == nullptr) return;
    for (MeshInstanceEntity* entity : meshInstances) {
        if (entity->ownsMesh && entity->mesh != 0) database->release_asset(entity->mesh, /* destroy= */ true);
        if (entity->ownsMesh) entity->mesh = 0;
        if (entity->materialOverride != 0) database->release_asset(entity->materialOverride, /* destroy= */ true);
        entity->materialOverride = 0;
    }
}

// Ends with the instance deleting itself, so the pointer must not be used afterwards, and the
// instance must have been made with allocator_new on the allocator it stores.
void SceneInstance::destroy() {
    release_owned_assets();
    // The scene goes after the assets made from it. Id 0 means that no scene reference is held, as
    // for an instance filled directly by instantiate_scene_asset.
    if (scene != 0 && Singleton<AssetDB>::exists()) db().release_asset(scene, /* destroy= */ true);
    scene = 0;
    allocator_delete(*allocator, this);
}

void SceneInstance::update_animation(float time) { apply_instance_animation(time); }

// Blends straight from the stored frames into the entities, which spares the buffer that
// sample_wrapped would need. Slot i belongs to entity i of the list.
void SceneInstance::apply_instance_animation(float time) {
    if (mAnimation.frameCount <= 0) return;
    int32_t c = 0, n = 0;
    float t = 0.0f;
    mAnimation.wrapped_position(time, c, n, t);
    const TransformFrameData* a = mAnimation.instanceFrames.data() + size_t(c) * mAnimation.instanceCount;
    const TransformFrameData* b = mAnimation.instanceFrames.data() + size_t(n) * mAnimation.instanceCount;
    // The list may have changed size since the slots were laid out, so the smaller size bounds the
    // loop: with 3 slots and 5 entities, the last two keep their transforms.
    const uint32_t count = mAnimation.instanceCount < meshInstances.size() ? mAnimation.instanceCount
                                                                           : meshInstances.size();
    MeshInstanceEntity* const* entities = meshInstances.data();
    for (uint32_t i = 0; i < count; ++i) {
        const TransformFrameData value = blend(a[i], b[i], t);
        entities[i]->position = value.position;
        entities[i]->rotation = value.rotation;
    }
}

// Uses clamped time, so a camera comes to rest on its last keyframe while the mesh instances go on
// looping. The values go into the camera's own copy of the record, and the scene asset stays
// unchanged.
void SceneInstance::apply_camera_animation(float time) {
    if (mAnimation.frameCount <= 0) return;
    int32_t c = 0, n = 0;
    float t = 0.0f;
    mAnimation.clamped_position(time, c, n, t);
    const TransformFrameData* a = mAnimation.cameraFrames.data() + size_t(c) * mAnimation.cameraCount;
    const TransformFrameData* b = mAnimation.cameraFrames.data() + size_t(n) * mAnimation.cameraCount;
    const uint32_t count = mAnimation.cameraCount < cameras.size() ? mAnimation.cameraCount : cameras.size();
    for (uint32_t i = 0; i < count; ++i) {
        const TransformFrameData value = blend(a[i], b[i], t);
        cameras[i]->camera.position = value.position;
        cameras[i]->camera.rotation = value.rotation;
    }
}

void SceneInstance::remove_mesh_instance(MeshInstanceEntity* entity) { remove_pointer(meshInstances, entity); }
void SceneInstance::remove_light(LightEntity* entity) { remove_pointer(lights, entity); }
void SceneInstance::remove_camera(CameraEntity* entity) { remove_pointer(cameras, entity); }

// ---- Instancing ---------------------------------------------------------------------------------

SceneInstance* instantiate_scene(const char* fileName, Allocator& allocator) {
    AssetDB* database = Singleton<AssetDB>::get();
    if (database == nullptr) return nullptr;
    const DataBuffer empty{};
    // The buffer is empty because the content comes from the file: the Scene load stages read it
    // by name. Loading at once means that the status can be judged on the next lines.
    const AssetId id = database->create_asset(fileName, EAssetType::Scene, &empty, 0, /* loadNow= */ true);
    if (id == 0) return nullptr;
    if (database->get_entry(id)->status != EAssetStatus::Ready) {
        // A failed scene must not stay in the database: fixed on disk, it loads again next time.
        database->release_asset(id, /* destroy= */ true);
        return nullptr;
    }
    // The allocator appears twice, first to allocate the instance and then as its constructor
    // argument for entities and lists.
    SceneInstance* instance = allocator_new<SceneInstance>(allocator, allocator);
    if (instance == nullptr) {
        database->release_asset(id, /* destroy= */ true);
        return nullptr;
    }
    const SceneAsset& scene = *static_cast<const SceneAsset*>(database->get_entry(id)->data.data);
    // The outermost scene has no parent, so it gets the identity transform: no offset, no
    // rotation, scale 1.
    instantiate_scene_asset(scene, *instance, float3{0, 0, 0}, quaternion{0, 0, 0, 1}, float3{1, 1, 1});
    // From here on the instance owns the reference taken by create_asset, and destroy releases it.
    instance->scene = id;
    return instance;
}

// The order matters: nested scenes are reached through the instance records, so their entities
// join the lists first, and tracks are matched only after this scene's own mesh instances and
// cameras are in place.
void instantiate_scene_asset(const SceneAsset& scene, SceneInstance& instance, const float3& position,
                             const quaternion& rotation, const float3& scale) {
    if (is_being_instanced(instance, &scene)) return;
    instance.instancing.push_back(&scene);
    // Taken before nested scenes add theirs, so the range from here on can include their mesh
    // instances; the scene test in instantiate_animations sorts them out.
    const uint32_t meshStart = instance.meshInstances.size();
    instantiate_instances(scene, instance, position, rotation, scale);
    instantiate_lights(scene, instance);
    // Taken after the nested scenes are done, so the cameras from here on are this scene's own.
    const uint32_t cameraStart = instance.cameras.size();
    instantiate_cameras(scene, instance);
    instantiate_animations(scene, instance, meshStart, cameraStart);
    instantiate_environment_maps(scene, instance);
    instantiate_light_fields(scene, instance);
    // Takes this scene off the open chain again, so that a sibling record naming it can still be
    // instanced.
    instance.instancing.resize(instance.instancing.size() - 1);
}

void instantiate_instances(const SceneAsset& scene, SceneInstance& instance, const float3& position,
                           const quaternion& rotation, const float3& scale) {
    AssetDB& database = db();
    for (uint32_t i = 0; i < scene.instanceArray.size(); ++i) {
        const InstanceAsset& record = scene.instanceArray[i];
        if (record.type == EInstanceType::SubScene) {
            // Id 0 is what the loader leaves for a sub-scene it refused or that includes itself.
            // Such a record, or one whose scene is not Ready, adds nothing and the rest of the
            // scene carries on.
            const AssetEntry* entry = database.get_entry(record.data.subscene.uri);
            if (record.data.subscene.uri == 0 || entry->status != EAssetStatus::Ready || entry->data.data == nullptr) {
                continue;
            }
            // Nested scenes are placed by their own record's transform, as stored.
            instantiate_scene_asset(*static_cast<const SceneAsset*>(entry->data.data), instance, record.position,
                                    record.rotation, record.scale);
            continue;
        }
        if (record.type != EInstanceType::Primitive && record.type != EInstanceType::DynamicMesh &&
            record.type != EInstanceType::Mesh) {
            continue;
        }
        if (record.type == EInstanceType::DynamicMesh &&
            (record.data.dynamicMesh.numVertices == 0 || record.data.dynamicMesh.numTriangles == 0)) {
            QEL_LOG_WARNING("SceneAsset", "Instance of type DynamicMesh has a vertex count or triangle count of 0.");
            continue;
        }
        MeshInstanceEntity* entity = new_entity<MeshInstanceEntity>(instance);
        if (entity == nullptr) continue;
        compose_trs(record.position, record.rotation, record.scale, position, rotation, scale, entity->position,
                    entity->rotation, entity->scale);
        if (record.type == EInstanceType::Primitive) {
            const DataBuffer empty{};
            // Primitive meshes are named by their shape, so instances of one shape ask for the
            // same asset. Each successful call is matched by one release through ownsMesh.
            entity->mesh = database.create_asset(primitive_type_to_string(record.data.primitive.type),
                                                 EAssetType::Primitive, &empty, 0, /* loadNow= */ true);
            entity->ownsMesh = entity->mesh != 0;
        } else if (record.type == EInstanceType::DynamicMesh) {
            entity->kind = 1;
            entity->numVertices = record.data.dynamicMesh.numVertices;
            entity->numTriangles = record.data.dynamicMesh.numTriangles;
        } else {
            // Borrowed from the scene's record, hence ownsMesh stays false. The scene reference
            // keeps the mesh alive.
            entity->mesh = record.data.mesh.uri;
        }
        // Properties of 0 mean that the record overrides nothing; the loader skips the override's
        // textures by the same test.
        if (record.matOverride.properties != 0) {
            entity->materialOverride = create_override_asset(database, record.matOverride, entity->id);
        }
        instance.meshInstances.push_back(entity);
        // Both lists must grow together, since meshSources[j] describes meshInstances[j]. Position
        // and record index can differ: if record 0 is skipped, records 1 and 2 end up at positions
        // 0 and 1.
        instance.meshSources.push_back(EntitySource{&scene, i});
    }
}

// Lights are copied by value and take no parent transform.
void instantiate_lights(const SceneAsset& scene, SceneInstance& instance) {
    for (const LightAsset& record : scene.lightArray) {
        LightEntity* entity = new_entity<LightEntity>(instance);
        if (entity == nullptr) continue;
        entity->light = record;
        instance.lights.push_back(entity);
    }
}

void instantiate_cameras(const SceneAsset& scene, SceneInstance& instance) {
    for (uint32_t i = 0; i < scene.cameraArray.size(); ++i) {
        CameraEntity* entity = new_entity<CameraEntity>(instance);
        if (entity == nullptr) continue;
        entity->camera = scene.cameraArray[i];
        instance.cameras.push_back(entity);
        // Pushed in step with the camera list, so that a track can find its camera through the
        // record's uuid.
        instance.cameraSources.push_back(EntitySource{&scene, i});
    }
}

void instantiate_environment_maps(const SceneAsset& scene, SceneInstance& instance) {
    for (const EnvironmentMapAsset& record : scene.envMapArray) {
        EnvironmentMapEntity* entity = new_entity<EnvironmentMapEntity>(instance);
        if (entity == nullptr) continue;
        entity->environmentMap = record;
        instance.environmentMaps.push_back(entity);
    }
}

void instantiate_light_fields(const SceneAsset& scene, SceneInstance& instance) {
    for (const LightFieldAsset& record : scene.lightFieldArray) {
        // A field without an asset has nothing to show, so no entity is made for it.
        if (record.uri == 0) continue;
        LightFieldEntity* entity = new_entity<LightFieldEntity>(instance);
        if (entity == nullptr) continue;
        entity->lightField = record;
        instance.lightFields.push_back(entity);
    }
}

// Lays out one column of slots per entity, fills all of them with rest transforms, then overwrites
// the columns that have a track. An entity without a track therefore holds still during playback.
void instantiate_animations(const SceneAsset& scene, SceneInstance& instance, uint32_t meshStart,
                            uint32_t cameraStart) {
    const Vector<AnimationAsset>& tracks = scene.animationArray;
    if (tracks.size() == 0) return;
    // All tracks share one frame count, taken from the first. The lengths are compared before init
    // runs, so refused tracks leave the existing keyframe data as it is.
    const uint32_t frames = tracks[0].frameArray.size();
    for (const AnimationAsset& track : tracks) {
        if (track.frameArray.size() != frames) {
            QEL_LOG_WARNING("Scene Instance", "The file contains animations of varying lengths, unsupported.");
            return;
        }
    }
    SceneAnimation& animation = instance.animation();
    // Counts cover the whole instance, not just this scene's share, because playback pairs slots
    // with list positions from 0.
    const uint32_t instances = instance.meshInstances.size();
    const uint32_t cameras = instance.cameras.size();
    if (!animation.init(int32_t(frames), instances, cameras, kFrameInterval) || frames == 0) return;

    // Rest transforms: every slot holds its entity as instanced.
    for (uint32_t f = 0; f < frames; ++f) {
        TransformFrameData* slots = animation.instance_slots(int32_t(f));
        for (uint32_t j = 0; j < instances; ++j) {
            slots[j] = rest_of(instance.meshInstances[j]->position, instance.meshInstances[j]->rotation);
        }
        TransformFrameData* cameraSlots = animation.camera_slots(int32_t(f));
        for (uint32_t k = 0; k < cameras; ++k) {
            cameraSlots[k] = rest_of(instance.cameras[k]->camera.position, instance.cameras[k]->camera.rotation);
        }
    }

    // A track drives the entity made from this scene's record with its target uuid in this
    // instancing of the scene (those from meshStart and cameraStart on).
    for (const AnimationAsset& track : tracks) {
        bool applied = false;
        for (uint32_t j = meshStart; j < instances && !applied; ++j) {
            const EntitySource& source = instance.meshSources[j];
            // The scene test has to come first: the record index of an entity from another scene
            // means nothing in this scene's array and could lie beyond its end.
            if (source.scene != &scene || scene.instanceArray[source.record].uuid != track.targetUUID) continue;
            // Writes one column through all frames: with 4 instances and j = 2, these are list
            // positions 2, 6, 10 and so on.
            for (uint32_t f = 0; f < frames; ++f) animation.instance_slots(int32_t(f))[j] = track.frameArray[f].transform;
            applied = true;
        }
        // Cameras are searched only when no mesh instance matched, so a track drives at most one
        // entity.
        for (uint32_t k = cameraStart; k < cameras && !applied; ++k) {
            const EntitySource& source = instance.cameraSources[k];
            if (source.scene != &scene || scene.cameraArray[source.record].uuid != track.targetUUID) continue;
            for (uint32_t f = 0; f < frames; ++f) animation.camera_slots(int32_t(f))[k] = track.frameArray[f].transform;
            applied = true;
        }
    }
}

}  // namespace qel
