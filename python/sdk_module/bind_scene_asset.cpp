// SceneAsset, the scene file functions, and the registration of every asset class. The order of
// the class binders is part of the interface: module attributes that several enumerations export
// (Off, Anisotropy, ...) stay bound to the member exported last.
//
// A scene owns six arrays on the SDK's record allocator. The copies and moves nanobind makes of it
// are deep copies (the record's copy constructor: new arrays on the source's allocator, animations
// with their frames), and destroying it or calling cleanup() releases every array.
#include <string>

#include "asset_system/scene/scene_json.h"
#include "core/memory_globals.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"
#include "python/sdk_module/sdk_files.h"
#include "python/sdk_module/sdk_runtime.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

using S = SceneAsset;

// Gives back all array storage; the scene stays usable, `version` and `rootFolder` unchanged.
void cleanup(S& scene) {
    scene.instanceArray.reserve(0);
    scene.lightArray.reserve(0);
    scene.cameraArray.reserve(0);
    scene.envMapArray.reserve(0);
    scene.animationArray.reserve(0);  // each animation releases its frames first
    scene.lightFieldArray.reserve(0);
}

// Five counts: the light fields are not shown.
std::string scene_repr(const S& scene) {
    ReprText out;
    out << "SceneAsset(version=" << scene.version << ", rootFolder=" << text_of(scene.rootFolder)
        << ", instanceArray.size=" << scene.instanceArray.size() << ", lightArray.size=" << scene.lightArray.size()
        << ", cameraArray.size=" << scene.cameraArray.size() << ", envMapArray.size=" << scene.envMapArray.size()
        << ", animationArray.size=" << scene.animationArray.size() << ")";
    return out.text;
}

// Instances, cameras, lights and environment maps of the file are appended to what the scene
// holds; its animations and light fields are resized to the file's counts and read over the
// existing ones. A file that does not parse, whose root is not an object or that states another
// version than 1 changes nothing.
bool import_scene_file(const std::string& path, S& scene) {
    const char* file = path_argument(path);
    require_started();
    FileContent content(file);
    if (content.result() != EFileResult::Success) {
        QEL_LOG_ERROR("SceneAsset", "Failed to read the scene file %s: %s.", file, content.reason());
        return false;
    }
    // The reader's document lives in the calling thread's scratch memory; the writers need none.
    ThreadAllocatorScope threadAllocators;
    return parse_scene_asset_json(content.text(), scene, file);
}

// Files do not keep `enabled`: an instance read back is enabled, and the renderer loads files
// only. One warning per export, however many instances it concerns.
void warn_disabled_instances(const S& scene) {
    uint32_t disabled = 0;
    uint32_t first = 0;
    for (uint32_t i = 0; i < scene.instanceArray.size(); ++i) {
        if (scene.instanceArray[i].enabled) continue;
        if (disabled++ == 0) first = i;
    }
    if (disabled == 0) return;
    QEL_LOG_WARNING("SceneAsset",
                    "export_scene_file: %u instance(s) have enabled=False (the first is instance %u); scene files do "
                    "not keep the flag, so they are read back enabled and rendered.",
                    disabled, first);
}

void export_scene_file(const std::string& path, const S& scene) {
    const char* file = path_argument(path);
    require_started();
    String text(*memory_globals::default_allocator());
    SceneWriteRefusal refusal{};
    // The writer refuses numbers JSON cannot hold rather than write a cut text; then no file is
    // touched, and the error says where the number sits.
    if (!write_scene_asset_json(scene, text, /* pretty= */ true, &refusal)) {
        if (refusal.path[0] != '\0') {
            throw nb::value_error(("export_scene_file: the number at " + std::string(refusal.path) +
                                   " is NaN or infinity, which JSON cannot store; nothing was written.")
                                      .c_str());
        }
        // The only other refusal: a text too long for a String or for the memory left.
        PyErr_SetString(PyExc_MemoryError, "export_scene_file: not enough memory for the scene's text.");
        throw nb::python_error();
    }
    write_text_file(file, text);
    warn_disabled_instances(scene);
}

}  // namespace

void bind_scene_asset(nb::module_& m) {
    bind_material_asset(m);
    bind_instance_asset(m);
    bind_camera_profile_asset(m);
    bind_camera_asset(m);
    bind_light_asset(m);
    bind_environment_map_asset(m);
    bind_animation_asset(m);
    bind_light_field_asset(m);

    RecordClass<S> scene(
        m, "SceneAsset",
        "Top-level scene container holding all instances, lights, cameras, environment maps, animations and light "
        "fields.");
    // An empty scene holds no memory: it may be made before startup(), but its arrays grow only
    // while the SDK runs.
    scene.cls()
        .def("__init__", [](S* self) { new (self) S(record_allocator()); },
             "Construct an empty scene using the SDK's default allocator.")
        .def("cleanup", &cleanup, "Release all the memory owned by the scene.");
    scene.field("version", &S::version, "Scene file format version.")
        .text("rootFolder", &S::rootFolder, "Root folder used to resolve relative asset paths within the scene.")
        .array("instance", &S::instanceArray,
               {
                   "Return the instance at the given index. An InstanceAsset is a renderable object placed in the "
                   "scene.",
                   "Replace the instance at the given index. An InstanceAsset is a renderable object placed in the "
                   "scene.",
                   "Resize the instance array to the given length.",
                   "Return the number of instance entries.",
               })
        .array("light", &S::lightArray,
               {
                   "Return the light at the given index. A LightAsset is a directional, point, spot or area light "
                   "source.",
                   "Replace the light at the given index. A LightAsset is a directional, point, spot or area light "
                   "source.",
                   "Resize the light array to the given length.",
                   "Return the number of light entries.",
               })
        .array("camera", &S::cameraArray,
               {
                   "Return the camera at the given index. A CameraAsset is a view used to render the scene.",
                   "Replace the camera at the given index. A CameraAsset is a view used to render the scene.",
                   "Resize the camera array to the given length.",
                   "Return the number of camera entries.",
               })
        .array("env_map", &S::envMapArray,
               {
                   "Return the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.",
                   "Replace the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.",
                   "Resize the env_map array to the given length.",
                   "Return the number of env_map entries.",
               })
        .array("animation", &S::animationArray,
               {
                   "Return the animation at the given index. An AnimationAsset drives the transform of a target "
                   "asset over time.",
                   "Replace the animation at the given index. An AnimationAsset drives the transform of a target "
                   "asset over time.",
                   "Resize the animation array to the given length.",
                   "Return the number of animation entries.",
               })
        .array("light_field", &S::lightFieldArray,
               {
                   "Return the light_field at the given index. A LightFieldAsset is a captured radiance field placed "
                   "in the scene.",
                   "Replace the light_field at the given index. A LightFieldAsset is a captured radiance field "
                   "placed in the scene.",
                   "Resize the light_field array to the given length.",
                   "Return the number of light_field entries.",
               });
    scene.cls().def("__repr__", &scene_repr);

    m.def("import_scene_file", &import_scene_file, nb::arg("path"), nb::arg("scene"),
          "Load a JSON scene file from 'path' into the given SceneAsset. Returns True on success.");
    m.def("export_scene_file", &export_scene_file, nb::arg("path"), nb::arg("scene"),
          "Serialize 'scene' to JSON and write it to 'path'.");
}

}  // namespace qel::sdk
