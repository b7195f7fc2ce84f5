// The fixed state of each graphics pipeline of the renderer: its pair of library programs
// (vertex, fragment) and its colour and depth formats, depth and stencil tests, blending and
// culling. The passes create their pipelines from these; render_pipeline_state() gives the same
// state keyed by library programs, for the tests and benchmarks that create every renderer
// pipeline from the shipped library.
//
// The forward and visibility batches are indexed as the meshlet draws batch them: batches 1 and
// 3 hold the double-sided instances and draw both faces. Multisampled variants are these states
// with a larger mSampleCount.
#pragma once

#include <cstdint>

#include "gpu/pipeline_desc.h"
#include "renderer/meshlet_draws.h"

namespace qel {

// ---- Library programs (vertex, fragment) ------------------------------------------------------

inline constexpr uint32_t kSkyPrograms[2] = {24, 25};
inline constexpr uint32_t kForwardPrograms[kMeshletDrawBatches][2] = {{30, 31}, {32, 33}, {34, 35}, {36, 37}};
// Every forward batch of a scene whose materials read no texture: the same programs without the
// texture coordinates and tangent between the stages (fewer values set up per triangle).
inline constexpr uint32_t kForwardUntexturedPrograms[2] = {39, 40};
// The same two sets with fragment programs that read the material records as a uniform block
// (material_table.glsl): drawn where the scene's records fit kUniformMaterialRecords and the
// device lets one uniform binding cover them all.
inline constexpr uint32_t kForwardUniformMaterialPrograms[kMeshletDrawBatches][2] = {{30, 96}, {32, 96}, {34, 96}, {36, 96}};
inline constexpr uint32_t kForwardUntexturedUniformMaterialPrograms[2] = {39, 97};
// The uniform-material forward programs and the sky writing the camera's graded colour into a
// target of "ColorRT"'s format: drawn for a camera whose grading reads only each pixel's own
// colour, in place of the grading draw.
inline constexpr uint32_t kForwardGradedPrograms[kMeshletDrawBatches][2] = {{30, 99}, {32, 99}, {34, 99}, {36, 99}};
inline constexpr uint32_t kForwardUntexturedGradedPrograms[2] = {39, 100};
inline constexpr uint32_t kSkyGradedPrograms[2] = {24, 98};
// Forward views with a light casting shadows, shaded once a pixel: every batch stores its
// fragments' surface words (the forward vertex program with a words-writing fragment program;
// over textured materials each batch's vertex program and a words program that keeps the
// texture read), then one full-screen draw shades each pixel from them and draws the sky, into
// the forward target or graded into the output (one program for both kinds of words, told
// apart by a constant the forward pass sets: ForwardPass::surface_shade_pipeline).
inline constexpr uint32_t kSurfaceWordsPrograms[2] = {39, 8};
inline constexpr uint32_t kSurfaceWordsTexturedPrograms[kMeshletDrawBatches][2] = {
    {30, 103}, {32, 103}, {34, 103}, {36, 103}};
inline constexpr uint32_t kSurfaceShadePrograms[2] = {115, 9};
inline constexpr uint32_t kSurfaceShadeGradedPrograms[2] = {115, 66};
inline constexpr uint32_t kVisibilityPrograms[kMeshletDrawBatches][2] = {{41, 42}, {43, 44}, {45, 46}, {47, 48}};
inline constexpr uint32_t kSplatDrawPrograms[2] = {78, 79};
inline constexpr uint32_t kFxaaPrograms[2] = {115, 86};
inline constexpr uint32_t kSmaaEdgePrograms[2] = {87, 88};
inline constexpr uint32_t kSmaaWeightPrograms[2] = {89, 90};
inline constexpr uint32_t kSmaaBlendPrograms[2] = {91, 92};
inline constexpr uint32_t kDebugChannelPrograms[2] = {94, 95};
inline constexpr uint32_t kOverdrawPrograms[2] = {105, 106};
// The full-screen copy of a texture into a colour target.
inline constexpr uint32_t kOutputPrograms[2] = {115, 116};
// Grading straight into a colour target, in place of grading and then the copy.
inline constexpr uint32_t kGradingOutputPrograms[2] = {115, 104};
// The full-screen depth copy: it writes the resolve's farthest-sample depth into the depth target.
inline constexpr uint32_t kDepthCopyPrograms[2] = {115, 117};
// The debug views of a distorted camera: the drawn view through the lens mapping into a colour target.
inline constexpr uint32_t kDebugWarpPrograms[2] = {115, 119};

// The format of "ColorRT" without a window.
inline constexpr ETextureFormat kHeadlessColorFormat = ETextureFormat::RGBA8_SRGB;

// ---- States -----------------------------------------------------------------------------------

// The sky: drawn behind everything, tested against the depth target without writing it.
GraphicsPipelineDesc sky_pipeline_state(ETextureFormat colour, ETextureFormat depth);
// Forward batch `batch` (below kMeshletDrawBatches), one colour target (B10G11R11, or the
// output's format for the graded programs), meshlet vertex input; `untextured`: for the programs
// without texture coordinates and tangent, which it leaves out.
GraphicsPipelineDesc forward_pipeline_state(uint32_t batch, bool untextured,
                                            ETextureFormat colour = ETextureFormat::RG11B10_Float);
// The format of both surface-word targets (four 32-bit words each).
inline constexpr ETextureFormat kSurfaceWordsFormat = ETextureFormat::RGBA32_UInt;
// Forward batch `batch` storing surface words: the untextured forward state with the two word
// targets in place of the colour target, or with `textured` the textured forward state with
// three.
GraphicsPipelineDesc surface_words_pipeline_state(uint32_t batch, bool textured = false);
// The full-screen shading of the surface words into a `colour` target: no depth target (the
// program reads the depth), nothing culled.
GraphicsPipelineDesc surface_shade_pipeline_state(ETextureFormat colour);
// Visibility batch `batch`: the visibility target and G-buffer 0 and 1.
GraphicsPipelineDesc visibility_pipeline_state(uint32_t batch);
// Splats, front to back: colour and alpha = source * (1 - destination alpha) + destination,
// tested against the frame's depth without writing it.
GraphicsPipelineDesc splat_draw_pipeline_state(ETextureFormat colour, ETextureFormat depth);
// FXAA and SMAA's neighbourhood blending: one colour target, no test.
GraphicsPipelineDesc anti_aliasing_pipeline_state();
// SMAA edges: marks every pixel written in the stencil.
GraphicsPipelineDesc smaa_edge_pipeline_state();
// SMAA weights: only the pixels marked by the edges.
GraphicsPipelineDesc smaa_weight_pipeline_state();
// The full-screen copy into a `colour` target.
GraphicsPipelineDesc output_pipeline_state(ETextureFormat colour);
// The full-screen copy of the overdraw counts, or the debug views' lens warp, into a `colour`
// target, without a depth format.
GraphicsPipelineDesc overdraw_copy_pipeline_state(ETextureFormat colour);
// The full-screen depth copy: no colour target, depth always written as the program computes it.
GraphicsPipelineDesc depth_copy_pipeline_state();
// The debug channel views: both faces drawn, depth tested and written, meshlet vertex input with
// the vertex colour.
GraphicsPipelineDesc debug_channel_pipeline_state(ETextureFormat colour, ETextureFormat depth);
// Overdraw counting: colour added, alpha replaced, meshlet vertex input.
GraphicsPipelineDesc overdraw_pipeline_state(ETextureFormat colour);

// The state of the graphics pipeline made of library programs `vertex` and `fragment`, with the
// formats the renderer uses without a window (the sky, forward and visibility passes draw into
// RG11B10_Float over D32_Float, splats into RGBA16_Float, the debug views and the output copy into
// kHeadlessColorFormat); false, with `desc` defaulted, for a pair that is not a renderer pipeline.
bool render_pipeline_state(uint32_t vertex, uint32_t fragment, GraphicsPipelineDesc& desc);

}  // namespace qel
