/*
 * Gathers what the render passes bind from a scene into one plain struct, and holds the helpers
 * that put parts of it on a pipeline. A pass receives the struct, binds the 2D textures in
 * array-sized pieces and pushes its constants with the camera slot behind them. The same struct
 * also answers questions that choose code paths, such as whether the lean path tracer will do. It
 * carries pointers to buffers and tables that the scene owns, so it is of use only while those
 * stay alive.
 */
#include "renderer/passes/scene_bindings.h"

#include <cstring>

#include "asset_system/db/texture_manager.h"
#include "asset_system/scene/scene_records.h"
#include "core/log.h"
#include "gpu/device_limits.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_binding.h"
#include "renderer/rendering_scene.h"
#include "renderer/scene_materials.h"

namespace qel {

namespace {

// The pass's leading words and the camera slot in the last one, pushed as the whole range.
template <typename Pipeline>
void push_slot_block(void (*push)(CommandBuffer*, Pipeline*, const void*, uint32_t), CommandBuffer* cmdb, Pipeline* pipe,
                     uint32_t cameraSlot, const void* data, uint32_t size) {
    constexpr uint32_t kLeadingBytes = kCameraSlotPushWord * 4;
    static_assert(kLeadingBytes + 4 == kPushConstantSize, "the camera slot is the push range's last word");
    // Data that would run into the slot's word, or a size without data, is refused: nothing is
    // pushed then, not even the camera slot.
    if (size > kLeadingBytes || (size > 0 && data == nullptr)) {
        QEL_REPORT("RenderPasses: Push constants of %u bytes beside the camera slot; %u fit before it.", size,
                   kLeadingBytes);
        return;
    }
    // Zeroed first, so words the pass does not supply are pushed as 0 rather than as stack
    // contents. With 12 bytes of data, words 0 to 2 carry it and the others before the slot stay
    // 0.
    uint32_t words[kCameraSlotPushWord + 1] = {};
    if (size > 0) std::memcpy(words, data, size);
    words[kCameraSlotPushWord] = cameraSlot;
    push(cmdb, pipe, words, sizeof words);
}

// The arrays' bound names (QEL_BINDLESS_2D in the programs' bindings.glsl).
constexpr const char* kTexture2DArrayNames[kTexture2DArrays] = {
    "_BindlessTextures2D",   "_BindlessTextures2D_1", "_BindlessTextures2D_2", "_BindlessTextures2D_3",
    "_BindlessTextures2D_4", "_BindlessTextures2D_5", "_BindlessTextures2D_6", "_BindlessTextures2D_7"};
static_assert(kMaxSceneTextures2D == kTexture2DArrays * kBindlessArraySize, "each array holds what an array binding holds");
static_assert(kTexture2DArrays == kTextureTableSets, "the device check asks for one set an array");

// Splits the scene's 2D textures over the named arrays, each taking up to kBindlessArraySize. A
// count of two full arrays plus 5 makes three calls, the last with 5 textures. A count of 0 makes
// none, and textures beyond kMaxSceneTextures2D are left out, which keeps k inside the table of
// names.
template <typename Pipeline>
void bind_arrays_2d(void (*set)(CommandBuffer*, Pipeline*, const char*, Texture**, uint32_t), CommandBuffer* cmdb,
                    Pipeline* pipe, const SceneBindings& s) {
    const uint32_t count = s.textures2DCount < kMaxSceneTextures2D ? s.textures2DCount : kMaxSceneTextures2D;
    for (uint32_t k = 0, first = 0; first < count; ++k, first += kBindlessArraySize) {
        const uint32_t n = count - first < kBindlessArraySize ? count - first : kBindlessArraySize;
        set(cmdb, pipe, kTexture2DArrayNames[k], s.textures2D + first, n);
    }
}

// Stores pointers into the manager's tables, not copies of them. The casts only drop const to suit
// the fields' types; nothing is written through them here.
void fill_texture_tables(TextureManager& textures, SceneBindings& b) {
    b.textures2D = const_cast<Texture**>(textures.textures_2d().data());
    b.textures2DCount = textures.textures_2d().size();
    b.textures3D = const_cast<Texture**>(textures.textures_3d().data());
    b.textures3DCount = textures.textures_3d().size();
    b.texturesCube = const_cast<Texture**>(textures.textures_cube().data());
    b.texturesCubeCount = textures.textures_cube().size();
    b.samplers = const_cast<Sampler**>(textures.samplers().data());
    b.samplersCount = textures.samplers().size();
}

}  // namespace

// The three overloads differ only in the setter they hand to the shared template, so the splitting
// into arrays is the same for every kind of pipeline.
void bind_textures_2d(CommandBuffer* cmdb, ComputeShader* pipe, const SceneBindings& s) {
    bind_arrays_2d(GraphicsAPI::cmdb_set_compute_shader_bindless_textures, cmdb, pipe, s);
}

void bind_textures_2d(CommandBuffer* cmdb, GraphicsPipeline* pipe, const SceneBindings& s) {
    bind_arrays_2d(GraphicsAPI::cmdb_set_graphics_pipeline_bindless_textures, cmdb, pipe, s);
}

void bind_textures_2d(CommandBuffer* cmdb, RTPipeline* pipe, const SceneBindings& s) {
    bind_arrays_2d(GraphicsAPI::cmdb_set_rt_pipeline_bindless_textures, cmdb, pipe, s);
}

void push_with_camera_slot(CommandBuffer* cmdb, ComputeShader* pipe, uint32_t cameraSlot, const void* data,
                           uint32_t size) {
    push_slot_block(GraphicsAPI::cmdb_set_compute_shader_constants, cmdb, pipe, cameraSlot, data, size);
}

void push_with_camera_slot(CommandBuffer* cmdb, GraphicsPipeline* pipe, uint32_t cameraSlot, const void* data,
                           uint32_t size) {
    push_slot_block(GraphicsAPI::cmdb_set_graphics_pipeline_constants, cmdb, pipe, cameraSlot, data, size);
}

void push_with_camera_slot(CommandBuffer* cmdb, RTPipeline* pipe, uint32_t cameraSlot, const void* data,
                           uint32_t size) {
    push_slot_block(GraphicsAPI::cmdb_set_rt_pipeline_constants, cmdb, pipe, cameraSlot, data, size);
}

// Collects the bindings of the whole scene. The camera slot and the environment map's index are
// not filled here and keep their initial values until set elsewhere, though the path tracer reads
// both.
SceneBindings scene_bindings(RenderingScene& scene) {
    SceneBindings b;
    const SceneGeometry& geometry = scene.geometry();
    SceneResources& resources = scene.resources();
    b.cameras = resources.camera_set().gpu_buffer();
    // Instance records count only with their buffers on the GPU (a scene that is not built yet
    // draws nothing), and "_RTAS" exists only with instances.
    if (geometry.instance_count() > 0 && geometry.instance_buffer() != nullptr) {
        b.instanceCount = geometry.instance_count();
        b.entityCount = geometry.entity_count();
        b.vertices = geometry.vertex_buffer();
        b.meshlets = geometry.meshlet_buffer();
        b.meshletBounds = geometry.meshlet_bounds_buffer();
        // The entity bounds start one element past the end of the meshlet bounds: after 100
        // meshlet bounds the index is 101.
        if (b.meshletBounds != nullptr) b.entityBoundsFirst = geometry.meshlet_bounds().size() + 1;
        b.instances = geometry.instance_buffer();
        b.entities = geometry.entity_buffer();
        b.materials = resources.material_buffer();
        b.untexturedMaterials = !resources.materials().any_texture();
        b.singleTextureMaterials = resources.materials().most_textures() <= 1;
        b.uniformMaterials = b.materials != nullptr && fits_uniform_material_block(resources.materials().count());
        b.tlas = geometry.tlas();
        // Counts instances by their two draw flags. The masked bits are the array index as they
        // stand, so an instance with neither flag counts in batch 0, and changing the flags'
        // values would move the batches.
        for (const scene_gpu::InstanceData& instance : geometry.instances())
            ++b.batchInstances[instance.flags & (scene_gpu::kInstanceDoubleSided | scene_gpu::kInstanceClip)];
    }
    b.envCdfs = resources.texture_manager().env_cdf_buffer();
    const GaussianSplatSet& splats = resources.gaussian_splats();
    // As with the instances, a count without its buffer is not passed on.
    if (splats.splat_count() > 0 && splats.splat_buffer() != nullptr) {
        b.splatCount = splats.splat_count();
        b.splats = splats.splat_buffer();
        b.splatChunks = splats.chunk_buffer();
    }
    const VoxelLightFieldSet& field = resources.voxel_light_field();
    if (field.enabled()) {
        b.lightFieldProperties = &field.properties();
        b.lightFieldNodes = field.node_buffer();
        b.lightFieldVoxels = field.voxel_buffer();
    }
    b.lightCount = resources.light_count();
    const SceneLightSet& lights = resources.lights();
    b.lightTypes = 0;
    b.shadowLights = false;
    for (uint32_t i = 0; i < lights.light_count(); ++i) {
        const uint32_t flags = lights.light(i).flags;
        // One bit for each light type present, however many lights share it: lights of types 0, 2
        // and 2 give 1 + 4 = 5.
        b.lightTypes |= 1u << (flags & scene_gpu::kLightTypeMask);
        b.shadowLights = b.shadowLights || (flags & scene_gpu::kLightShadow) != 0;
    }
    b.envMapCount = resources.env_map_count();
    b.lights = resources.lights().light_buffer();
    b.envMaps = resources.lights().env_buffer();
    fill_texture_tables(resources.texture_manager(), b);
    return b;
}

// Fills the texture and sampler tables alone. Geometry, lights and the rest keep their initial
// values, so the result does not serve a pass that draws the scene.
SceneBindings scene_texture_tables(RenderingScene& scene) {
    SceneBindings b;
    fill_texture_tables(scene.resources().texture_manager(), b);
    return b;
}

// Must hold only for scenes that need nothing the lean ray generation program leaves out. One
// point or spot light, one textured material or an environment index of 0 is enough to choose the
// full program.
bool lean_path_tracing(const SceneBindings& scene) {
    const uint32_t localLights = (1u << uint32_t(ELightType::Point)) | (1u << uint32_t(ELightType::Spot));
    return (scene.lightTypes & localLights) == 0 && scene.untexturedMaterials && scene.envMapIndex < 0;
}

uint64_t drawn_triangle_bound(const SceneBindings& scene) {
    // Counts every instance as a full meshlet, which makes this an upper bound. The cast comes
    // before the product so that it is computed in 64 bits and cannot wrap at 32.
    return uint64_t(scene.instanceCount) * scene_gpu::kMeshletTriangles;
}

MeshletDrawBuffers meshlet_draw_buffers(const SceneBindings& scene, GraphicsBuffer* draws, GraphicsBuffer* counts) {
    MeshletDrawBuffers b;
    b.vertices = scene.vertices;
    b.meshlets = scene.meshlets;
    b.draws = draws;
    b.cameraOffset = meshlet_draw_camera_offset(1, scene.instanceCount, 0);
    b.counts = counts;
    uint32_t first = 0;
    for (uint32_t k = 0; k < kMeshletDrawBatches; ++k) {
        // A running sum lays the batches end to end: sizes of 5, 0 and 3 start at 0, 5 and 5. An
        // empty batch shares its start with the next one, so its size has to be read too.
        b.batchFirst[k] = first;
        b.batchSize[k] = scene.batchInstances[k];
        first += scene.batchInstances[k];
    }
    return b;
}

}  // namespace qel
