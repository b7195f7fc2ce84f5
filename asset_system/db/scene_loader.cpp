/*
 * Loads scene files into SceneAsset objects and brings in the assets they refer to. read_stage
 * fills the entry with the file's bytes, and parse_stage replaces them with a parsed scene. In
 * between, create_scene_assets goes through the records, resolves their references against a base
 * directory and overwrites the string ids in the fields with asset ids. A sub-scene is created the
 * same way and loads at once, so loading recurses until the innermost scene is done.
 * register_asset_type has to run before a scene is requested, and unload undoes what parse_stage
 * stored.
 */
#include "asset_system/db/scene_loader.h"

#include <cstdio>
#include <cstring>

#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/scene/scene_json.h"
#include "core/log.h"
#include "core/path.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";
constexpr uint32_t kInternalPrefixLength = 9;  // "internal:"

AssetDB& db() { return *Singleton<AssetDB>::get(); }

// Passes no content, as the type's load stages fetch it by name. The asset loads before the call
// returns, which lets callers test it with failed() straight away; an id other than 0 does not
// mean that the load worked.
AssetId create(const char* name, EAssetType type, uint32_t flags) {
    const DataBuffer empty{};
    return db().create_asset(name, type, &empty, flags, /* loadNow= */ true);
}

// True when the asset failed to load. It stays the scene's dependency, so that the scene's other
// references to it do not load (and report) it again. One another holder unloaded (Created) is
// loaded again by its user.
bool failed(AssetId id) { return id != 0 && db().get_entry(id)->status == EAssetStatus::Failed; }

EFileType path_file_type(const char* path) {
    ScratchScope scope;
    String extension(*scope.allocator());
    file_extension_lower(path, extension);
    return file_type_from_extension(text_span(extension.c_str()));
}

// Resolves a reference field and creates its asset; the id (0 for a refused reference) replaces
// the field.
void create_reference(uint64_t& field, const char* base, EAssetType type, uint32_t flags) {
    ScratchScope scope;
    String path(*scope.allocator());
    // The field changes meaning here, from string id to asset id, so a field must go through this
    // once: a second pass would look up an asset id as a string.
    field = resolve_asset_reference(lookup_string(field), base, path) ? create(path.c_str(), type, flags) : 0;
}

// Starts from the flags the scene was loaded with, so options given for a scene reach its meshes.
// STL files get smooth normals whatever the record says.
uint32_t mesh_flags(const InstanceAsset& instance, const char* path, uint32_t sceneFlags) {
    uint32_t flags = sceneFlags;
    if (instance.smooth || path_file_type(path) == EFileType::Stl) flags |= uint32_t(EMeshLoadFlags::SmoothNormals);
    if (instance.convertAxis) flags |= uint32_t(EMeshLoadFlags::ConvertAxis);
    return flags;
}

// The result becomes the sub-scene's own scene flags, and through them reaches the meshes further
// down. For a URDF file the axis conversion is passed as the forced variant.
uint32_t subscene_flags(const InstanceAsset& instance, const char* path, uint32_t sceneFlags) {
    uint32_t flags = sceneFlags;
    if (instance.smooth) flags |= uint32_t(EMeshLoadFlags::SmoothNormals);
    if (instance.convertAxis) {
        flags |= uint32_t(path_file_type(path) == EFileType::Urdf ? EMeshLoadFlags::ForceConvertAxis
                                                                    : EMeshLoadFlags::ConvertAxis);
    }
    return flags;
}

// Works on the override's texture fields in place and skips it whole when it has no properties, in
// which case no material is made from it at instancing either.
void create_override_textures(MaterialAsset& material, const char* base) {
    if (material.properties == 0) return;
    uint64_t* textures[] = {&material.albedoTexture, &material.normalTexture, &material.armTexture,
                            &material.emissionTexture};
    for (uint64_t* texture : textures) {
        if (*texture == 0) continue;
        // Only albedo holds colours to be read as sRGB here; the other three textures load without
        // the flag.
        const uint32_t flags = texture == &material.albedoTexture ? uint32_t(ETextureLoadFlags::Srgb) : 0u;
        create_reference(*texture, base, EAssetType::Texture, flags);
        // A texture that does not load (its stage said why, once) leaves the material as if it
        // named none: its colour or factor, a flat normal, neutral roughness, metalness and
        // occlusion, rather than the texture list's black stand-in.
        if (failed(*texture)) *texture = 0;
    }
    // The sampler's text is its description, not a path.
    if (material.sampler != 0) material.sampler = create(lookup_string(material.sampler), EAssetType::Sampler, 0);
}

// Uses the allocator the scene itself carries, so it works for any scene made by parse_stage.
void destroy_scene(SceneAsset* scene) { allocator_delete(*scene->allocator, scene); }

}  // namespace

// Writes a normalized path to out and returns true, or empties out and returns false for a refused
// internal reference. The path also serves as the asset's name, so different spellings of one file
// need to end up the same to share one asset.
bool resolve_asset_reference(const char* reference, const char* base, String& out) {
    if (is_internal_name(reference)) {
        out.assign(db().get_root_path());
        out.append("/");
        out.append(reference + kInternalPrefixLength);
        normalize_path(out);
        // The resources directory holds what "internal:" names; a reference leaving it is refused.
        // (The scope opens after `out` has grown: its memory may belong to the caller's scope.)
        bool inside = false;
        {
            ScratchScope scope;
            String root(*scope.allocator(), db().get_root_path());
            normalize_path(root);
            // Both sides are normalized before the comparison, because a plain prefix test would
            // accept "..": "internal:../x" begins with the root until the dots are resolved, and
            // lies outside it afterwards.
            inside = path_prefix_length(root.c_str(), out.c_str()) != kNoPathPrefix;
        }
        if (!inside) {
            QEL_LOG_WARNING(kCategory, "Internal reference leaves the resources directory: %s", reference);
            out.assign("");
        }
        return inside;
    }
    // The base counts for relative references alone; an absolute one is taken as written.
    if (is_relative_path(reference)) {
        out.assign(base);
        out.append("/");
        out.append(reference);
    } else {
        out.assign(reference);
    }
    normalize_path(out);
    return true;
}

// An absolute root folder replaces the scene's directory, and a relative one is appended to it:
// "scenes" with root "assets" gives "scenes/assets". An empty root leaves a trailing slash, which
// resolve_asset_reference normalizes away after joining.
void scene_reference_base(const SceneAsset& scene, const char* sceneDir, String& out) {
    const char* root = lookup_string(scene.rootFolder);
    if (root[0] != 0 && !is_relative_path(root)) {
        out.assign(root);
        return;
    }
    out.assign(sceneDir);
    out.append("/");
    out.append(root);
}

// Replaces the references of the instance records. A refused one becomes 0, which the later
// instancing takes as no asset, so one bad reference does not fail the scene.
void create_instance_assets(SceneAsset& scene, const char* base, uint32_t sceneFlags) {
    ScratchScope scope;
    String path(*scope.allocator());
    for (uint32_t i = 0; i < scene.instanceArray.size(); ++i) {
        InstanceAsset& instance = scene.instanceArray[i];
        switch (instance.type) {
            case EInstanceType::Mesh:
                if (!resolve_asset_reference(lookup_string(instance.data.mesh.uri), base, path)) {
                    instance.data.mesh.uri = 0;
                } else {
                    instance.data.mesh.uri =
                        create(path.c_str(), EAssetType::Mesh, mesh_flags(instance, path.c_str(), sceneFlags));
                }
                create_override_textures(instance.matOverride, base);
                break;
            case EInstanceType::Primitive:
            // These two have no file of their own, so only the override's textures are loaded; a
            // primitive's mesh is created when the scene is instanced.
            case EInstanceType::DynamicMesh:
                create_override_textures(instance.matOverride, base);
                break;
            case EInstanceType::SubScene: {
                const bool resolved = resolve_asset_reference(lookup_string(instance.data.subscene.uri), base, path);
                // Cleared right after the string has been read, so that the exits below leave 0,
                // the value instancing skips.
                instance.data.subscene.uri = 0;
                if (!resolved) break;
                // A scene that is loading now includes itself, directly or through others.
                const AssetId id = make_asset_id(path.c_str(), EAssetType::Scene);
                if (db().get_entry(id)->status == EAssetStatus::Loading) {
                    QEL_LOG_WARNING(kCategory, "Scene includes itself, the sub-scene is skipped: %s", path.c_str());
                    break;
                }
                instance.data.subscene.uri =
                    create(path.c_str(), EAssetType::Scene, subscene_flags(instance, path.c_str(), sceneFlags));
                break;
            }
        }
    }
}

// Gives a camera a profile asset for its aspect ratio. A camera whose reference is refused, whose
// resolution has a zero side or whose profile fails to load ends up with id 0.
void create_camera_profile_assets(SceneAsset& scene, const char* base) {
    ScratchScope scope;
    String path(*scope.allocator());
    for (CameraAsset& camera : scene.cameraArray) {
        if (camera.cameraProfileURI == 0) continue;
        if (!resolve_asset_reference(lookup_string(camera.cameraProfileURI), base, path)) {
            camera.cameraProfileURI = 0;
            continue;
        }
        if (camera.resolution.x == 0 || camera.resolution.y == 0) {
            // No aspect ratio to build the profile's tables for.
            QEL_LOG_WARNING(kCategory, "Camera resolution %ux%u has no aspect ratio, no camera profile for: %s",
                            camera.resolution.x, camera.resolution.y, path.c_str());
            camera.cameraProfileURI = 0;
            continue;
        }
        const float aspect = float(camera.resolution.x) / float(camera.resolution.y);
        char suffix[40];
        // The ratio is part of the name, so cameras of different shapes get separate assets from
        // one profile file, while 1920x1080 and 3840x2160 both give ":1.7778" and share one.
        std::snprintf(suffix, sizeof suffix, ":%.4f", double(aspect));
        path.append(suffix);
        uint32_t flags = 0;
        // The name holds four decimals, while the flags carry the exact ratio as the float's bit
        // pattern: a ratio of 1.0 travels as 0x3F800000. Code reading the flags must copy the bits
        // back, not convert the number.
        std::memcpy(&flags, &aspect, sizeof flags);
        camera.cameraProfileURI = create(path.c_str(), EAssetType::CameraProfile, flags);
        // A profile that does not load (its stages said why) leaves the camera with the defaults.
        if (failed(camera.cameraProfileURI)) camera.cameraProfileURI = 0;
    }
}

// The map's layout travels in the flags argument, so for this asset type the value is a layout and
// not a set of option bits.
void create_environment_assets(SceneAsset& scene, const char* base) {
    for (EnvironmentMapAsset& map : scene.envMapArray) {
        if (map.texture != 0) create_reference(map.texture, base, EAssetType::IBL, uint32_t(map.layout));
    }
}

// The field's type picks the asset type. A field of another type keeps its reference untouched.
void create_light_field_assets(SceneAsset& scene, const char* base) {
    for (LightFieldAsset& field : scene.lightFieldArray) {
        if (field.type == ELightFieldType::GaussianField) {
            create_reference(field.uri, base, EAssetType::GaussianField, 0);
        } else if (field.type == ELightFieldType::SparseGrid) {
            create_reference(field.uri, base, EAssetType::SparseGrid, 0);
        }
    }
}

// Needs a freshly parsed scene, whose reference fields still hold string ids. The base is worked
// out once and shared by all kinds of records.
void create_scene_assets(SceneAsset& scene, const char* sceneDir, uint32_t sceneFlags) {
    ScratchScope scope;
    String base(*scope.allocator());
    scene_reference_base(scene, sceneDir, base);
    create_instance_assets(scene, base.c_str(), sceneFlags);
    create_camera_profile_assets(scene, base.c_str());
    create_environment_assets(scene, base.c_str());
    create_light_field_assets(scene, base.c_str());
}

namespace scene_loader {

// Leaves the file's bytes in the entry, allocated from the database's allocator; parse_stage frees
// them there once they are parsed.
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    const EFileResult read = read_file_to_buffer(name, entry->data, db().allocator());
    if (read != EFileResult::Success) {
        QEL_LOG_ERROR(kCategory, "Failed to read the scene file %s: %s.", name, file_result_reason(read));
    }
    return file_result_to_asset_result(read);
}

// Owns the new scene until the last lines hand it to the entry, so each failing exit after its
// allocation has to destroy it.
EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (entry->data.data == nullptr || entry->data.size == 0) {
        QEL_LOG_ERROR(kCategory, "No file content buffer for scene: %s", name);
        return EAssetResult::InvalidData;
    }
    SceneAsset* scene = allocator_new<SceneAsset>(db().allocator(), db().allocator());
    if (scene == nullptr) return EAssetResult::OutOfMemory;
    const char* text = static_cast<const char*>(entry->data.data);
    bool parsed = false;
    if (entry->fileType == EFileType::Json) {
        parsed = parse_scene_asset_json(TextSpan{text, entry->data.size}, *scene, name);
    } else if (entry->fileType == EFileType::Urdf) {
        const AssetImportOps& ops = asset_import_ops();
        // The URDF importer is an optional operation. Where it is not set, the load ends with the
        // result of the missing-operation report instead of a parse error.
        if (ops.urdf_import == nullptr) {
            destroy_scene(scene);
            return report_missing_import_op(QEL_IMPORT_OP_NAME(urdf_import), name);
        }
        parsed = ops.urdf_import(text, entry->data.size, ".", *scene);
    } else {
        // parsed is still false here, so an unsupported format goes on into the failure branch
        // below and is cleaned up there.
        QEL_LOG_ERROR(kCategory, "Unsupported scene format for: %s", name);
    }
    if (!parsed) {
        QEL_LOG_WARNING(kCategory, "Failed to parse scene: %s", name);
        destroy_scene(scene);
        return EAssetResult::InvalidData;
    }

    // The text goes before the references load, so a chain of nested scenes does not keep all its
    // files in memory. The entry must also be empty while the scene is not Ready, which unload
    // checks.
    db().allocator().deallocate(entry->data.data);
    entry->data = DataBuffer{};
    {
        ScratchScope scope;
        String sceneDir(*scope.allocator());
        parent_directory(name, sceneDir);
        // A bare file name has no directory. Left empty, the base would begin with the "/" that is
        // appended next and point at the file system's root.
        if (sceneDir.length() == 0) sceneDir.assign("./");
        create_scene_assets(*scene, sceneDir.c_str(), entry->flags);
    }
    if (db().interrupted()) {
        // What it holds is partly loaded: the scene fails, and its assets go with it.
        destroy_scene(scene);
        return EAssetResult::InvalidData;
    }
    // From here on the entry owns the scene. The size is the struct's own, and unload compares it
    // to recognise the buffer.
    entry->data = DataBuffer{uint32_t(sizeof(SceneAsset)), scene};
    return EAssetResult::Success;
}

// A Ready entry holds a SceneAsset, which is destroyed through its own allocator; in other states
// the buffer is expected to be empty. A mismatch is reported but does not fail the unload.
EAssetResult unload(const char*, AssetEntry* entry) {
    if (entry->status == EAssetStatus::Ready) {
        if (entry->data.data == nullptr || entry->data.size != sizeof(SceneAsset)) {
            QEL_REPORT("Incorrect buffer for scene file");
        }
        if (entry->data.data != nullptr) destroy_scene(static_cast<SceneAsset*>(entry->data.data));
        entry->data = DataBuffer{};
    } else if (entry->data.data != nullptr) {
        QEL_REPORT("Scene asset buffer should be empty");
    }
    return EAssetResult::Success;
}

// The reading stage is added before the parsing stage, because parsing works on the bytes that
// reading leaves in the entry.
void register_asset_type() {
    db().add_load_stage(EAssetType::Scene, read_stage);
    db().add_load_stage(EAssetType::Scene, parse_stage);
    db().set_unload(EAssetType::Scene, unload);
}

}  // namespace scene_loader

}  // namespace qel
