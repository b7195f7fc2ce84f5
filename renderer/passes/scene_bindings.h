// The render pipeline's passes, one a file in renderer/passes/. A pass is made from an Allocator
// (no GPU object); setup keeps the device and creates its pipelines (through reload) and fixed
// resources; reload re-creates the pipelines from the ShaderLibrary by their fixed indices;
// release destroys what the pass made; record only records into the command buffer it is given.
// Render textures have the maximum viewport size and passes work in the top-left region of the
// camera's size.
//
// This file: what every pass binds from the scene, gathered once per frame into a SceneBindings
// record (scene_bindings), so that the passes never walk the scene themselves; the push-constant
// words that carry the frame's camera slot and environment map to the programs; a frame's meshlet
// draw buffers over the scene's geometry.
#pragma once

#include <cstdint>

#include "gpu/gpu_types.h"
#include "renderer/meshlet_draws.h"

namespace qel {

class RenderingScene;
class RenderResources;
struct TLAS;

// The scene's GPU objects as the passes bind them. A buffer the scene does not have is null; the
// pipeline puts its zero-filled fallback in its place before any pass sees the record. The tables
// are the texture manager's bindless lists with their counts.
struct SceneBindings {
    // The frame's camera slot in "_CameraBuffer" (the frame constants' cameraSlot): the passes push
    // it to the programs that index the camera buffer per invocation (push_with_camera_slot).
    uint32_t cameraSlot = 0;
    // The frame's environment map (the frame constants' envMapIndex; negative: none): the sky and
    // forward programs read it from their push constants beside the camera slot (kEnvMapPushWord),
    // so that the views of a span, which share one "_GlobalCB", may each see their own.
    int32_t envMapIndex = -1;
    // No material record of the scene names a texture: the forward pass may then draw with its
    // programs that pass no texture coordinates or tangent (kForwardUntexturedPrograms).
    bool untexturedMaterials = false;
    // No material record names more than one texture: each fragment's material decode reads at
    // most one texture, which the surface words can hold (ForwardPass::shades_surfaces).
    bool singleTextureMaterials = false;
    // "_MaterialBuffer" holds at most kUniformMaterialRecords records: the forward pass may read
    // it as a uniform block (kForwardUniformMaterialPrograms) where the device allows.
    bool uniformMaterials = false;
    uint32_t instanceCount = 0;
    uint32_t batchInstances[kMeshletDrawBatches] = {};  // instance records of each draw batch
    uint32_t entityCount = 0;
    uint32_t lightCount = 0;
    // Bit 1 << type of every light type among the light records, and whether one of them casts
    // shadows: the forward pass draws with programs made without the rest (ForwardFeatures). The
    // defaults claim every type and shadows.
    uint32_t lightTypes = 0xFFFFFFFFu;
    bool shadowLights = true;
    uint32_t envMapCount = 0;
    GraphicsBuffer* cameras = nullptr;    // "_CameraBuffer"
    GraphicsBuffer* vertices = nullptr;   // "_VertexBuffer"
    GraphicsBuffer* meshlets = nullptr;   // "_MeshletBuffer"
    GraphicsBuffer* meshletBounds = nullptr;  // "_MeshletBoundsBuffer"
    // Where "_MeshletBoundsBuffer" holds the entities' bounds (SceneGeometry::entity_bounds), plus
    // 1; 0: it holds none.
    uint32_t entityBoundsFirst = 0;
    GraphicsBuffer* instances = nullptr;  // "_InstanceBuffer"
    GraphicsBuffer* entities = nullptr;   // "_EntityBuffer"
    GraphicsBuffer* materials = nullptr;  // "_MaterialBuffer"
    GraphicsBuffer* lights = nullptr;     // "_LightBuffer"
    GraphicsBuffer* envMaps = nullptr;    // "_EnvMapDataBuffer"
    GraphicsBuffer* envCdfs = nullptr;    // "_EnvMapCDFBuffer": the texture manager's environment CDFs
    TLAS* tlas = nullptr;                 // "_RTAS": only with instances
    uint32_t splatCount = 0;
    GraphicsBuffer* splats = nullptr;       // the splat records, read by address: only with splats
    GraphicsBuffer* splatChunks = nullptr;  // "_ChunkDataBuffer": only with splats
    // The voxel light field while it is enabled (else all null): its 176-byte block (renderer/
    // light_field.h), "_LightFieldOctree" and "_VoxelLightFieldData".
    const void* lightFieldProperties = nullptr;
    GraphicsBuffer* lightFieldNodes = nullptr;
    GraphicsBuffer* lightFieldVoxels = nullptr;
    Texture** textures2D = nullptr;
    uint32_t textures2DCount = 0;
    Texture** textures3D = nullptr;
    uint32_t textures3DCount = 0;
    Texture** texturesCube = nullptr;
    uint32_t texturesCubeCount = 0;
    Sampler** samplers = nullptr;
    uint32_t samplersCount = 0;
};

// Push constants of a program that reads the frame's camera slot: the pass's own `size` leading
// bytes, zeros, and the slot in the last word (kCameraSlotPushWord; "cameraSlot" at byte 60 of the
// programs' push block). Pushed as one 64-byte range, so every push to such a program goes through
// these. A block reaching into the slot's word is refused with a report and nothing is pushed.
inline constexpr uint32_t kCameraSlotPushWord = 15;
// The word before the camera slot of the sky and forward programs' push constants: the frame's
// environment map (SceneBindings::envMapIndex as a two's-complement word; "QEL_FRAME_ENV_MAP_INDEX"
// in the programs). Those programs push no leading words of their own.
inline constexpr uint32_t kEnvMapPushWord = 14;
void push_with_camera_slot(CommandBuffer* cmdb, ComputeShader* pipe, uint32_t cameraSlot, const void* data = nullptr,
                           uint32_t size = 0);
void push_with_camera_slot(CommandBuffer* cmdb, GraphicsPipeline* pipe, uint32_t cameraSlot,
                           const void* data = nullptr, uint32_t size = 0);
void push_with_camera_slot(CommandBuffer* cmdb, RTPipeline* pipe, uint32_t cameraSlot, const void* data = nullptr,
                           uint32_t size = 0);

// The 2D table as the programs declare it (QEL_BINDLESS_2D): kTexture2DArrays arrays of 512
// textures, "_BindlessTextures2D" then "_BindlessTextures2D_1" to "_BindlessTextures2D_7". A scene
// holds at most kMaxSceneTextures2D of them (a load above it is refused).
inline constexpr uint32_t kTexture2DArrays = 8;
// Writes the scene's 2D textures into the arrays that hold them; the arrays after the last one
// used are left alone (their sets stay the unwritten placeholder until a scene fills them).
void bind_textures_2d(CommandBuffer* cmdb, ComputeShader* pipe, const SceneBindings& s);
void bind_textures_2d(CommandBuffer* cmdb, GraphicsPipeline* pipe, const SceneBindings& s);
void bind_textures_2d(CommandBuffer* cmdb, RTPipeline* pipe, const SceneBindings& s);

// The scene's counts, buffers and tables (the one place that reads the RenderingScene).
SceneBindings scene_bindings(RenderingScene& scene);
// Only the texture manager's bindless tables with their counts, the rest default (a pick needs no
// more: a distorted camera's table).
SceneBindings scene_texture_tables(RenderingScene& scene);

// The frame needs none of the code the path tracers' lean programs leave out: no point or spot
// light, no material texture and no environment map. The full programs test each light's type,
// each material's texture indices and the environment index, so the lean ones draw the same bytes.
bool lean_path_tracing(const SceneBindings& scene);

// The most triangles a view of the scene draws: its instance records times the triangles a
// meshlet holds at most. The density rules of the passes weigh this against a view's pixels.
uint64_t drawn_triangle_bound(const SceneBindings& scene);

// The meshlet draws of one view over the scene's vertex and meshlet buffers: batch after batch in
// the draw buffer, each batch given room for all its instance records, the view's camera record
// behind them.
MeshletDrawBuffers meshlet_draw_buffers(const SceneBindings& scene, GraphicsBuffer* draws, GraphicsBuffer* counts);

}  // namespace qel
