// Scene loading, instancing and keyframe playback.
//
// - Load + instantiate + destroy of a 10,000-instance scene (5,000 box primitives sharing one
//   primitive asset, 5,000 mesh instances over 1,000 small real OBJ files), against
//   parse_scene_asset_json of the same bytes (the JSON step alone).
// - update_animation over 10,000 mesh instances x 1,000 frames (280 MB of keyframes), in
//   microseconds per update, against a plain loop doing the same lerp and slerp over the same
//   frame arrays into the same entities. The engine's long-lived allocations are checked
//   unchanged across the timed updates.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "asset_system/db/asset_system.h"
#include "asset_system/db/scene_instance.h"
#include "asset_system/scene/scene_json.h"
#include "core/log.h"
#include "core/math.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/stages/mesh_asset_stages.h"
#include "support/asset_bench.h"

using namespace qel;
namespace fs = std::filesystem;

namespace {

// The tracks of animated_instance rely on this count: 100 tracks at a stride of 100 instances
// cover exactly 10,000.
constexpr uint32_t kInstances = 10000;
constexpr uint32_t kMeshFiles = 1000;
constexpr uint32_t kFrames = 1000;
constexpr const char* kBoxObj = "/usr/share/assimp/models/OBJ/box.obj";

void ensure_engine() { bench::ensure_asset_system(); }

// The scene directory with its 1,000 meshes and "scene.json"; its text.
const std::string& scene_dir() {
    // Runs once per process, on the first call; later calls return the stored path.
    static const std::string dir = [] {
        const fs::path root = fs::temp_directory_path() / "qel-bench-scene";
        fs::create_directories(root / "m");
        for (uint32_t i = 0; i < kMeshFiles; ++i) {
            const fs::path target = root / "m" / ("mesh" + std::to_string(i) + ".obj");
            // Copies left by an earlier run are kept, so a changed source file does not reach an
            // existing folder. copy_file throws if the source is missing.
            if (!fs::exists(target)) fs::copy_file(kBoxObj, target);
        }
        std::string json = R"({"version": 1, "instance_array": [)";
        for (uint32_t i = 0; i < kInstances; ++i) {
            // Ids start at 1 and positions form rows of 100 with unit spacing: i = 250 becomes
            // uuid 251 at [50, 0, 2].
            const std::string head = (i ? ", " : "") + std::string(R"({"uuid": )") + std::to_string(i + 1) +
                                     R"(, "position": [)" + std::to_string(i % 100) + ", 0, " +
                                     std::to_string(i / 100) + "]";
            if (i % 2 == 0) {
                json += head + R"(, "instance_type": "primitive", "primitive_type": "box"})";
            } else {
                // Odd i are meshes. Halving i numbers them 0, 1, 2 and so on, and the modulo
                // spreads them evenly, five instances per file: i = 3 uses mesh1, and i = 2001
                // wraps round to mesh0.
                json += head + R"(, "instance_type": "mesh", "uri": "m/mesh)" + std::to_string((i / 2) % kMeshFiles) +
                        R"(.obj"})";
            }
        }
        json += "]}";
        // Unlike the meshes, the scene text is rewritten on every run. The temporary stream closes
        // at the end of this statement, so the file is complete before the path is returned.
        std::ofstream(root / "scene.json", std::ios::binary | std::ios::trunc) << json;
        return root.string();
    }();
    return dir;
}

// Binary mode and stream buffer iterators keep every byte, whitespace included. A file that cannot
// be opened gives an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_LoadAndInstantiateScene(benchmark::State& state) {
    ensure_engine();
    // The files are written here, before the loop, so making them is not timed.
    const std::string path = scene_dir() + "/scene.json";
    for (auto _ : state) {
        SceneInstance* instance = instantiate_scene(path.c_str(), *memory_globals::default_allocator());
        // The count must equal all 10,000, so the box primitives have to show up as mesh instances
        // as well. SkipWithError does not leave the loop by itself, hence the break.
        if (instance == nullptr || instance->mesh_instance_count() != kInstances) {
            state.SkipWithError("the scene did not instance");
            break;
        }
        instance->destroy();
    }
    state.counters["instances"] = kInstances;
}
BENCHMARK(BM_LoadAndInstantiateScene)->Unit(benchmark::kMillisecond);

void BM_PeerParseSceneJson(benchmark::State& state) {
    ensure_engine();
    // The text is read once up front, so this peer times no file access.
    const std::string text = read_all(scene_dir() + "/scene.json");
    for (auto _ : state) {
        SceneAsset scene(*memory_globals::default_allocator());
        const bool ok = parse_scene_asset_json(TextSpan{text.data(), text.size()}, scene);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_PeerParseSceneJson)->Unit(benchmark::kMillisecond);

// An instance of 10,000 dynamic meshes with 1,000 frames of keyframes (100 tracks; the other
// slots hold their rest transforms, which cost the update the same).
SceneInstance& animated_instance() {
    // Both animation benchmarks share this instance and write into the same entities. It is built
    // by whichever runs first and is kept until the process ends, while the source scene lives
    // only until the lambda returns.
    static SceneInstance* instance = [] {
        ensure_engine();
        Allocator& heap = *memory_globals::default_allocator();
        SceneAsset scene(heap);
        scene.instanceArray.resize(kInstances);
        for (uint32_t i = 0; i < kInstances; ++i) {
            InstanceAsset& r = scene.instanceArray[i];
            r.uuid = i + 1;
            // A dynamic mesh is described by its vertex and triangle counts, so no mesh file is
            // named here.
            r.type = EInstanceType::DynamicMesh;
            r.data.dynamicMesh.numVertices = 4;
            r.data.dynamicMesh.numTriangles = 2;
            r.position = float3(float(i % 100), 0, float(i / 100));
        }
        scene.animationArray.resize(100);
        for (uint32_t t = 0; t < 100; ++t) {
            AnimationAsset& track = scene.animationArray[t];
            // Instance ids start at 1, so track t drives the instance at index t * 100, the first
            // of its row: track 3 targets uuid 301, at x = 0, z = 3.
            track.targetUUID = t * 100 + 1;
            track.frameArray.resize(kFrames);
            for (uint32_t f = 0; f < kFrames; ++f) {
                const float a = float(f) * 0.01f;
                track.frameArray[f].transform.position = float3(a, 1, 0);
                // A turn of a radians about y; the half angles keep the quaternion at unit length.
                // Frame 100 has a = 1, so x = 1 and the rotation is (0, 0.479, 0, 0.878).
                // Neighbouring frames differ by 0.01 radians.
                track.frameArray[f].transform.rotation = quaternion(0, std::sin(a / 2), 0, std::cos(a / 2));
            }
        }
        // The first heap is where the object is allocated, the second is its constructor argument.
        SceneInstance* made = allocator_new<SceneInstance>(heap, heap);
        // The root transform is the identity, so the instances stay where the scene puts them.
        instantiate_scene_asset(scene, *made, float3(0, 0, 0), quaternion(0, 0, 0, 1), float3(1, 1, 1));
        return made;
    }();
    return *instance;
}

void BM_UpdateAnimation(benchmark::State& state) {
    SceneInstance& instance = animated_instance();
    // Taken after animated_instance, whose first call allocates the whole instance and would
    // otherwise count against the updates.
    const uint64_t before = memory_globals::allocated_bytes();
    float time = 0.0f;
    for (auto _ : state) {
        instance.update_animation(time);
        time += 0.0137f;
        // Makes the compiler treat the entity writes as observed, so it cannot drop them.
        benchmark::ClobberMemory();
    }
    if (memory_globals::allocated_bytes() != before) state.SkipWithError("an update allocated");
    state.counters["frames"] = double(instance.animation().frameCount);
    state.counters["instances"] = double(instance.mesh_instance_count());
}
BENCHMARK(BM_UpdateAnimation)->Unit(benchmark::kMicrosecond);

// The same blend written as a plain loop over the same arrays.
void BM_PeerPlainLerpSlerp(benchmark::State& state) {
    SceneInstance& instance = animated_instance();
    const SceneAnimation& animation = instance.animation();
    const uint32_t n = animation.instanceCount;
    // Frames are stored one after another, each holding n transforms, so instance i in frame c is
    // at c * n + i.
    const TransformFrameData* frames = animation.instanceFrames.data();
    MeshInstanceEntity* const* entities = instance.meshInstances.data();
    // 1,000 frames span 999 intervals. At least two frames are needed, since a period of zero
    // would make fmod return NaN.
    const float period = float(animation.frameCount - 1) * animation.frameInterval;
    float time = 0.0f;
    for (auto _ : state) {
        // The time wrapped into the period and measured in frames: 12.25 gives c = 12, next = 13
        // and t = 0.25, a blend of three quarters frame 12 and one quarter frame 13.
        const float u = std::fmod(time, period) / animation.frameInterval;
        const int32_t c = int32_t(u);
        // Rounding in the division can put u on the last frame; next then stays at c instead of
        // reading past the array.
        const int32_t next = c + 1 < animation.frameCount ? c + 1 : c;
        const float t = u - float(c);
        const TransformFrameData* a = frames + size_t(c) * n;
        const TransformFrameData* b = frames + size_t(next) * n;
        for (uint32_t i = 0; i < n; ++i) {
            entities[i]->position = a[i].position * (1.0f - t) + b[i].position * t;
            entities[i]->rotation = quaternion_slerp(a[i].rotation, b[i].rotation, t);
        }
        // The same start and step as in BM_UpdateAnimation, so both walk through the same times.
        time += 0.0137f;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeerPlainLerpSlerp)->Unit(benchmark::kMicrosecond);

}  // namespace
