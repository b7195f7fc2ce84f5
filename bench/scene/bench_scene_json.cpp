// Scene JSON reading and writing against a bare rapidjson parse and write of the same bytes.
//
// Scenes: 10,000 mesh instances, each with a material override and three textures; 100
// animation tracks of 1,000 keyframes each; and ever larger instance scenes, far beyond what
// the 64 MiB scratch allocator holds, to find the largest one that reads and writes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "asset_system/scene/json_support.h"
#include "asset_system/scene/scene_json.h"
#include "support/engine_bench.h"

using namespace qel;

namespace {

using bench::ensure_engine;
using bench::heap;

// The output depends on count alone. Names are distinct for each instance, while the mesh and
// texture paths repeat every 50: instances 7 and 57 share meshes/part_7.glb. So 10,000 instances
// give 10,000 names but only 50 mesh paths and 150 texture paths.
void fill_instances(SceneAsset& scene, uint32_t count) {
    scene.instanceArray.resize(count);
    char text[96];
    for (uint32_t i = 0; i < count; ++i) {
        InstanceAsset& instance = scene.instanceArray[i];
        // The ids start at 2^62, where neighbouring doubles are 1024 apart, so they survive a
        // round trip only as 64-bit integers; as doubles, nearby ids would collapse into one.
        instance.uuid = 0x4000000000000000ull + i;
        std::snprintf(text, sizeof text, "instance_%u", i);
        instance.name = intern_string(text);
        // Rows of 100 with 0.5 spacing. The division is on integers before the cast: i = 250 gives
        // x = 50 * 0.5 = 25 and z = 2 * 0.5 = 1.
        instance.position = float3{float(i % 100) * 0.5f, 0.0f, float(i / 100) * 0.5f};
        // A unit quaternion, 45 degrees about y: sin and cos of 22.5 degrees.
        instance.rotation = quaternion{0.0f, 0.38268343f, 0.0f, 0.9238795f};
        std::snprintf(text, sizeof text, "meshes/part_%u.glb", i % 50);
        instance.data.mesh.uri = intern_string(text);
        MaterialAsset& m = instance.matOverride;
        // The mask names the same six properties that get values below.
        m.set_properties(EMaterialProperty::AlbedoColor | EMaterialProperty::PerceptualRoughness |
                         EMaterialProperty::Metalness | EMaterialProperty::AlbedoTexture |
                         EMaterialProperty::NormalTexture | EMaterialProperty::ArmTexture);
        m.albedoColor = float4{0.8f, 0.7f, 0.6f, 1.0f};
        m.perceptualRoughness = 0.4f;
        m.metalness = 0.1f;
        std::snprintf(text, sizeof text, "textures/part_%u_albedo.png", i % 50);
        m.albedoTexture = intern_string(text);
        std::snprintf(text, sizeof text, "textures/part_%u_normal.png", i % 50);
        m.normalTexture = intern_string(text);
        std::snprintf(text, sizeof text, "textures/part_%u_arm.png", i % 50);
        m.armTexture = intern_string(text);
    }
}

// Makes tracks * frames keyframes and no instances, so the target ids 0 to tracks - 1 belong to
// nothing this function creates. Positions vary with frame and track; the rotation is the same
// everywhere.
void fill_tracks(SceneAsset& scene, uint32_t tracks, uint32_t frames) {
    scene.animationArray.resize(tracks);
    for (uint32_t t = 0; t < tracks; ++t) {
        AnimationAsset& track = scene.animationArray[t];
        track.uuid = 1000 + t;
        track.targetUUID = t;
        track.type = EAnimationType::Transform;
        track.frameArray.resize(frames);
        for (uint32_t f = 0; f < frames; ++f) {
            FrameAsset& frame = track.frameArray[f];
            // Keys are 1/60 s apart, so 1,000 frames end at 999 / 60 = 16.65 s.
            frame.timeStamp = float(f) / 60.0f;
            frame.transform.position = float3{float(f) * 0.01f, 1.0f, float(t) * 0.1f};
            frame.transform.rotation = quaternion{0.0f, 0.1305262f, 0.0f, 0.9914449f};
        }
    }
}

// The values index the two cached texts and travel through the benchmark arguments as integers, so
// a new sample needs a larger array and its own branch in sample_text.
enum class ESample { Instances, Tracks };

// The pretty text of one sample scene, made once.
const std::string& sample_text(ESample sample) {
    static std::string texts[2];
    std::string& text = texts[int(sample)];
    // An empty string marks a text not built yet. The benchmarks call this before their timed
    // loops, so building is never timed, and the first call also starts the engine that their own
    // heap() calls rely on.
    if (text.empty()) {
        ensure_engine();
        SceneAsset scene(heap());
        if (sample == ESample::Instances) {
            fill_instances(scene, 10000);
        } else {
            fill_tracks(scene, 100, 1000);
        }
        String out(heap());
        write_scene_asset_json(scene, out, true);
        // The copy outlives out, which is destroyed at the end of this block.
        text.assign(out.c_str(), out.length());
    }
    return text;
}

// Engine and peer are both rated by the size of the sample text, the writers too, whatever length
// they produce. The cast comes before the product to keep it in 64 bits.
void set_bytes(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["MB"] = double(text.size()) / 1e6;
}

void BM_SceneRead(benchmark::State& state) {
    const std::string& text = sample_text(ESample(state.range(0)));
    for (auto _ : state) {
        // A fresh scene for each pass keeps earlier results out of the parse; its construction and
        // destruction are part of the measured time, as with the document in the rapidjson peer.
        SceneAsset scene(heap());
        bool ok = parse_scene_asset_json(TextSpan{text.data(), text.size()}, scene);
        benchmark::DoNotOptimize(ok);
    }
    set_bytes(state, text);
}

void BM_RapidjsonParse(benchmark::State& state) {
    const std::string& text = sample_text(ESample(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(document.HasParseError());
    }
    set_bytes(state, text);
}

void BM_SceneWrite(benchmark::State& state) {
    const std::string& text = sample_text(ESample(state.range(0)));
    SceneAsset scene(heap());
    // The scene to write comes from the sample text, once and outside the timing, just as the
    // rapidjson writer starts from a parsed document.
    parse_scene_asset_json(TextSpan{text.data(), text.size()}, scene);
    for (auto _ : state) {
        // Starting from an empty string puts the growth of the output into the timing; the peer's
        // buffer is also new each time.
        String out(heap());
        bool ok = write_scene_asset_json(scene, out, true);
        benchmark::DoNotOptimize(ok);
    }
    set_bytes(state, text);
}

void BM_RapidjsonWrite(benchmark::State& state) {
    const std::string& text = sample_text(ESample(state.range(0)));
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetSize());
    }
    set_bytes(state, text);
}

// One write and one read of a scene of range(0) instances (override and three textures each).
void BM_LargeSceneRoundTrip(benchmark::State& state) {
    // Needed here because this benchmark never goes through sample_text.
    ensure_engine();
    SceneAsset scene(heap());
    fill_instances(scene, uint32_t(state.range(0)));
    bool ok = true;
    uint64_t bytes = 0;
    for (auto _ : state) {
        String out(heap());
        // After a failure the short circuit skips the remaining steps, so a failed write is not
        // followed by a parse.
        ok = ok && write_scene_asset_json(scene, out, true);
        bytes = out.length();
        SceneAsset back(heap());
        ok = ok && parse_scene_asset_json(TextSpan{out.c_str(), out.length()}, back);
        // Only the instance count is compared, not the contents.
        ok = ok && back.instanceArray.size() == scene.instanceArray.size();
    }
    state.counters["MB"] = double(bytes) / 1e6;
    state.counters["ok"] = ok ? 1.0 : 0.0;
    if (!ok) state.SkipWithError("the scene did not read and write");
}

}  // namespace

BENCHMARK(BM_SceneRead)->Arg(int(ESample::Instances))->Arg(int(ESample::Tracks))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonParse)->Arg(int(ESample::Instances))->Arg(int(ESample::Tracks))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneWrite)->Arg(int(ESample::Instances))->Arg(int(ESample::Tracks))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonWrite)->Arg(int(ESample::Instances))->Arg(int(ESample::Tracks))->Unit(benchmark::kMillisecond);
// One iteration each, since a pass holds the source scene, its text and the scene read back all at
// once.
BENCHMARK(BM_LargeSceneRoundTrip)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);
