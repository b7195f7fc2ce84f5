// Another engine copy meeting the SDK's records: a record the SDK made is written by this copy's
// scene JSON writer and read back by its reader, raw numbers are stored into record fields the
// way a file read by another module can fill them, and animation tracks and scenes are handed to
// the SDK on an allocator of this module that counts its blocks and can be told to refuse large
// requests.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "asset_system/scene/camera_profile.h"
#include "asset_system/scene/scene_json.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string.h"
#include "core/string_cache.h"

namespace nb = nanobind;
using namespace qel;

namespace {

// Writes `instance` into a one-instance scene document and reads the document back, with this
// module's own memory system and StringCache. The texts the instance refers to are interned here
// first: ids are hashes of their texts, so they name the same texts in both modules.
std::pair<InstanceAsset, std::string> scene_json_round_trip(const InstanceAsset& instance,
                                                            const std::vector<std::string>& texts) {
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    Allocator& heap = *memory_globals::default_allocator();
    Singleton<StringCache>::create(heap);
    for (const std::string& text : texts) intern_string(text.c_str());

    bool ok = false;
    std::pair<InstanceAsset, std::string> result;
    {
        SceneAsset written(heap);
        written.instanceArray.resize(1);
        written.instanceArray[0] = instance;
        String json(heap);
        SceneAsset read(heap);
        ok = write_scene_asset_json(written, json, /* pretty= */ true) &&
             parse_scene_asset_json(TextSpan{json.c_str(), json.length()}, read) && read.instanceArray.size() == 1;
        if (ok) result = {read.instanceArray[0], std::string(json.c_str(), json.length())};
    }

    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    memory_globals::shutdown();
    if (!ok) throw std::runtime_error("the scene document did not round-trip");
    return result;
}

// Stores the low bytes of `value` over a field, at the field's own width.
template <typename F>
void store(F& field, uint64_t value) {
    static_assert(sizeof(F) <= sizeof(value));
    std::memcpy(&field, &value, sizeof(F));
}

[[noreturn]] void unknown_field(const std::string& name) { throw std::invalid_argument("no field " + name); }

// The allocator of the animation tracks made here: a tracking heap whose blocks the tests count,
// refusing any request above `limit` bytes as an exhausted heap would.
class TrackAllocatorWithLimit final : public Allocator {
public:
    void* allocate(uint64_t size, uint32_t alignment) override {
        return size > mLimit ? nullptr : mInner.allocate(size, alignment);
    }
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override {
        return size > mLimit ? nullptr : mInner.reallocate(block, size, alignment);
    }
    void deallocate(void* block) override { mInner.deallocate(block); }
    uint64_t allocation_size(void* block) override { return mInner.allocation_size(block); }

    uint64_t live_blocks() const { return mInner.live_blocks(); }
    void set_limit(uint64_t limit) { mLimit = limit; }

private:
    TrackAllocator mInner;
    uint64_t mLimit = ~uint64_t(0);
};

// Static storage: the tracks handed to Python keep a pointer to it for as long as they live.
TrackAllocatorWithLimit gTrackAllocator;

// A track of `frames` keyframes numbered by their time stamps, its storage grown by the vector's
// own rule, so that its capacity is not its size.
AnimationAsset make_animation(uint32_t frames) {
    AnimationAsset track(gTrackAllocator);
    track.frameArray.resize(frames);
    for (uint32_t i = 0; i < frames; ++i) track.frameArray[i].timeStamp = float(i);
    return track;
}

// (size, capacity, storage address) of a record array.
template <typename T>
std::tuple<uint32_t, uint32_t, uintptr_t> storage_of(const Vector<T>& array) {
    return std::make_tuple(array.size(), array.capacity(), reinterpret_cast<uintptr_t>(array.data()));
}

// A scene of `instances` instances and `animations` tracks of `frames` keyframes, grown by the
// vector's own rule, so that capacities are not sizes.
SceneAsset make_scene(uint32_t instances, uint32_t animations, uint32_t frames) {
    SceneAsset scene(gTrackAllocator);
    scene.instanceArray.resize(instances);
    for (uint32_t i = 0; i < instances; ++i) scene.instanceArray[i].uuid = i;
    scene.animationArray.resize(animations);
    for (uint32_t i = 0; i < animations; ++i) scene.animationArray[i] = make_animation(frames);
    return scene;
}

}  // namespace

NB_MODULE(qel_record_probe, m) {
    m.def("scene_json_round_trip", &scene_json_round_trip, nb::arg("instance"), nb::arg("texts"));

    m.def("store_raw", [](MaterialAsset& r, const std::string& field, uint64_t value) {
        if (field == "opacity") return store(r.opacity, value);
        if (field == "clipping") return store(r.clipping, value);
        if (field == "sidedness") return store(r.sidedness, value);
        if (field == "normalMode") return store(r.normalMode, value);
        if (field == "features") return store(r.features, value);
        unknown_field(field);
    });
    m.def("store_raw", [](InstanceAsset& r, const std::string& field, uint64_t value) {
        if (field == "type") return store(r.type, value);
        unknown_field(field);
    });
    m.def("store_raw", [](CameraAsset& r, const std::string& field, uint64_t value) {
        if (field == "antiAliasing") return store(r.antiAliasing, value);
        unknown_field(field);
    });
    m.def("store_raw", [](LightFieldAsset& r, const std::string& field, uint64_t value) {
        if (field == "type") return store(r.type, value);
        unknown_field(field);
    });
    m.def("store_raw", [](LightAsset& r, const std::string& field, uint64_t value) {
        if (field == "type") return store(r.type, value);
        if (field == "unit") return store(r.unit, value);
        unknown_field(field);
    });
    m.def("store_raw", [](EnvironmentMapAsset& r, const std::string& field, uint64_t value) {
        if (field == "layout") return store(r.layout, value);
        if (field == "parallax") return store(r.parallax, value);
        unknown_field(field);
    });
    m.def("store_raw", [](ColorManagementData& r, const std::string& field, uint64_t value) {
        if (field == "toneMapper") return store(r.toneMapper, value);
        unknown_field(field);
    });

    // Returned by value: the SDK's move hook makes the Python object's own copy and this
    // module's temporary is then destroyed.
    m.def("make_animation", &make_animation, nb::arg("frames"));
    // Returned by reference under the copy policy: the SDK's copy hook makes the new object.
    m.def(
        "copy_animation", [](const AnimationAsset& track) -> const AnimationAsset& { return track; },
        nb::arg("track"), nb::rv_policy::copy);
    // (size, capacity, storage address) of a track's frame list.
    m.def("frame_storage", [](const AnimationAsset& track) { return storage_of(track.frameArray); });
    // Scenes: the same pair of hooks as the tracks above.
    m.def("make_scene", &make_scene, nb::arg("instances"), nb::arg("animations"), nb::arg("frames"));
    m.def(
        "copy_scene", [](const SceneAsset& scene) -> const SceneAsset& { return scene; }, nb::arg("scene"),
        nb::rv_policy::copy);
    // The storage of the six arrays in field order, then of each animation's frames.
    m.def("scene_storage", [](const SceneAsset& scene) {
        std::vector<std::tuple<uint32_t, uint32_t, uintptr_t>> out = {
            storage_of(scene.instanceArray), storage_of(scene.lightArray),   storage_of(scene.cameraArray),
            storage_of(scene.envMapArray),   storage_of(scene.animationArray), storage_of(scene.lightFieldArray),
        };
        for (const AnimationAsset& track : scene.animationArray) out.push_back(storage_of(track.frameArray));
        return out;
    });
    m.def("track_blocks", [] { return gTrackAllocator.live_blocks(); });
    m.def("limit_track_allocations", [](uint64_t limit) { gTrackAllocator.set_limit(limit); }, nb::arg("bytes"));
}
