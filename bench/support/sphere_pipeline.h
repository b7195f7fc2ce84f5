// A render pipeline at one size (pipeline_bench.h) with a scene of 16 lit spheres (a 4 x 4 grid in
// front of the main camera) as the benchmarks of the forward sequence draw it.
#pragma once

#include <memory>

#include "support/pipeline_bench.h"
#include "tests/support/synthetic_scene.h"

namespace qel::bench {

struct SpherePipeline : PipelineBench {
    std::unique_ptr<test::SyntheticScene> spheres;
    uint32_t triangles = 0;

    // `segments` around each sphere (half as many rings).
    SpherePipeline(uint32_t width, uint32_t height, uint32_t segments) : PipelineBench(width, height) {
        spheres = std::make_unique<test::SyntheticScene>(engine.mDevice);
        spheres->meshes = {test::sphere_mesh(segments, segments / 2)};
        spheres->materials = {test::Material{float3(0.8f, 0.6f, 0.4f)}};
        for (int i = 0; i < 16; ++i)
            spheres->entities.push_back(
                {0, test::trs(float3(float(i % 4) - 1.5f, float(i / 4) - 1.5f, 0), quaternion_identity(), float3(0.45f, 0.45f, 0.45f)), 0});
        spheres->lights = {{0, false, float3(3, 3, 3), float3_normalize(float3(0.3f, 0.6f, -1)), float3()}};
        triangles = uint32_t(spheres->meshes[0].triangles.size() / 3) * 16;
        bindings = spheres->build(scene->resources().camera_set().gpu_buffer(), [&](auto&& record) { run(record); });
    }
    ~SpherePipeline() { spheres.reset(); }
};

}  // namespace qel::bench
