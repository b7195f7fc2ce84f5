/*
 * Compares the shaders of a library with what the renderer's code assumes about them, pipeline by
 * pipeline. A contract names the shader indices of one pipeline, the resource names bound for it
 * and, for compute, the workgroup size. check_shader_contracts goes from the contracts to the
 * library and reflects the code, while check_shader_coverage goes from the library's index table
 * back to the contracts. Both report each problem and return a count, with 0 meaning agreement,
 * and leave the library unchanged. engine_shader_contracts supplies the engine's own rows for
 * either check.
 */
#include "gpu/shader_contract.h"

#include <cstring>
#include <iterator>

#include "core/log.h"
#include "gpu/shader_binding.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

// Exact, case-sensitive search through the contract's names. It serves the direction from declared
// to bound; the opposite direction looks names up in the reflected table. A contract with no names
// gives false for everything, so each resource its shaders declare then counts as a problem.
bool is_bound(const ShaderContract& contract, const char* name) {
    for (uint32_t i = 0; i < contract.mBoundCount; ++i) {
        if (std::strcmp(contract.mBound[i], name) == 0) return true;
    }
    return false;
}

// The stage a pipeline of this many shaders takes at position `slot`.
EShaderStage expected_stage(uint32_t count, uint32_t slot) {
    // The number of shaders alone decides the kind of pipeline, so the order inside mIndices
    // carries meaning. The row {67, 68, 69} takes 67 as ray generation, 68 as miss and 69 as
    // closest hit. Counts other than 1 and 2 fall through to the ray tracing layout, which is why
    // check_contract refuses anything outside 1 to 3 before this is reached.
    if (count == 1) return EShaderStage::Compute;
    if (count == 2) return slot == 0 ? EShaderStage::Vertex : EShaderStage::Fragment;
    return slot == 0 ? EShaderStage::RayGeneration : slot == 1 ? EShaderStage::Miss : EShaderStage::ClosestHit;
}

// Checks one shader's entry point against its place in the contract and returns 0 or 1. The first
// mismatch ends the check, so a shader with both a wrong stage and a wrong workgroup adds one
// problem, and the size shows up only after the stage is right.
uint32_t check_entry(const ShaderContract& contract, uint32_t slot, const CompiledShader* shader) {
    ShaderEntryInfo info;
    // The reflection function has already reported the reason, so the failure is just counted
    // here.
    if (!reflect_shader_entry(shader, info)) return 1;
    const uint32_t index = contract.mIndices[slot];
    // `slot` is the position within the pipeline and `index` the shader's number in the library.
    // The stage follows from the slot; the index is there for the message. Swapping the two
    // shaders of a graphics row would put a fragment program in slot 0 and be caught here.
    if (info.mStage != expected_stage(contract.mIndexCount, slot)) {
        QEL_REPORT("Shader contract %s: the shader at index %u has the wrong stage.", contract.mPipeline, index);
        return 1;
    }
    const uint32_t* want = contract.mWorkgroup;
    const uint32_t* got = info.mWorkgroup;
    // A first component of 0 means the contract states no size, as in the graphics and ray tracing
    // rows. Otherwise all three components must match, so an 8 x 8 x 2 program fails a contract of
    // 8 x 8 x 1. The size matters because a dispatch counts groups, not threads: 240 groups of
    // width 8 cover 1920 columns, but the same 240 groups of width 4 would cover only 960.
    if (want[0] != 0 && (got[0] != want[0] || got[1] != want[1] || got[2] != want[2])) {
        QEL_REPORT("Shader contract %s: workgroup %u x %u x %u, the dispatches assume %u x %u x %u.",
                   contract.mPipeline, got[0], got[1], got[2], want[0], want[1], want[2]);
        return 1;
    }
    return 0;
}

// Reflects all shaders of the pipeline first, then compares names in both directions, then looks
// at the set numbers. It carries on after a problem, so one cause can count more than once. If the
// shader of the FGD table row is missing, that is one problem, and its single name, now declared
// by nobody, is a second, which makes 2.
uint32_t check_contract(const ShaderLibrary& library, const ShaderContract& contract) {
    uint32_t problems = 0;
    // Must come first: the loop below reads mIndices up to this count, and expected_stage knows no
    // layout for more than three shaders. A bad count ends the check with a single problem, since
    // nothing after it could be judged.
    if (contract.mIndexCount < 1 || contract.mIndexCount > 3) {
        QEL_REPORT("Shader contract %s: %u shader indices.", contract.mPipeline, contract.mIndexCount);
        return 1;
    }
    // One table for the whole pipeline, filled by each stage in turn. A name declared by both the
    // vertex and the fragment program appears once, and a bound name is satisfied as soon as
    // either of them declares it.
    BindingTable table(library.allocator());
    for (uint32_t i = 0; i < contract.mIndexCount; ++i) {
        const uint32_t index = contract.mIndices[i];
        // An index past the end of the table is treated like an empty slot, whose key is 0. With
        // 100 entries, index 118 gives key 0 without reading the table, and the shader is then
        // reported as absent. The size test has to stay in front of the element access.
        const uint64_t key = index < library.index_table().size() ? library.index_table()[index] : 0;
        // A key in the index table does not settle the matter, because the lookup can still return
        // null. Both cases end in the same report below.
        const CompiledShader* shader = key != 0 ? library.find_shader(key) : nullptr;
        if (shader == nullptr) {
            QEL_REPORT("Shader contract %s: no shader at index %u.", contract.mPipeline, index);
            ++problems;
        } else if (!reflect_shader_bindings(shader, table)) {
            // Adds one problem however many resources of this shader were refused, since
            // reflection returns a single false and has reported the details itself. The entry
            // point is not checked in this case. Resources that did fit are already in the table
            // and take part in the comparisons below.
            ++problems;
        } else {
            // Passes the position i, not the library index, because the expected stage depends on
            // the place in the pipeline.
            problems += check_entry(contract, i, shader);
        }
    }

    // From bound to declared. This has to wait until all stages have been reflected, because a
    // name may be declared by the last one only. For the sky pass, a name passes if shader 24 or
    // shader 25 declares it.
    for (uint32_t i = 0; i < contract.mBoundCount; ++i) {
        if (table.find(contract.mBound[i]) == table.end()) {
            QEL_REPORT("Shader contract %s: binds '%s', which no shader declares.", contract.mPipeline,
                       contract.mBound[i]);
            ++problems;
        }
    }
    // Bit n stands for descriptor set n. Several resources in the same set give the same bit, so
    // the mask shows which sets are used, not how much they hold.
    uint32_t setMask = 0;
    // From declared to bound, the opposite of the loop above. Together the two loops require the
    // contract's names and the declared names to be the same set, so a resource added to a shader
    // needs its name added to the contract as well. The same pass collects the set numbers, to
    // save a second walk through the table.
    for (const auto& entry : table) {
        if (!is_bound(contract, entry.key.c_str())) {
            QEL_REPORT("Shader contract %s: declares '%s', which the engine never binds.", contract.mPipeline,
                       entry.key.c_str());
            ++problems;
        }
        // A set number can be as high as 255, but shifting a 32-bit 1 by 32 or more is undefined,
        // so larger numbers share bit 31. With sets 0, 1 and 40 the mask is 0x80000003, and the
        // test below finds the gap.
        setMask |= entry.value.set() < 32 ? 1u << entry.value.set() : 0x80000000u;
    }
    // Set numbers dense from 0: the mask is a run of ones from bit 0.
    if ((setMask & (setMask + 1)) != 0) {
        // Adding 1 to an unbroken run of ones carries past it and leaves no bit in common: sets 0,
        // 1 and 2 give 7 & 8 = 0. Sets 0 and 2 give 5 & 6 = 4, which is reported. A pipeline
        // without resources has mask 0 and passes. The result counts as one problem, whatever the
        // number of gaps.
        QEL_REPORT("Shader contract %s: descriptor set numbers are not dense from 0.", contract.mPipeline);
        ++problems;
    }
    return problems;
}

}  // namespace

// Sums the problems of all contracts; a failing one does not stop those after it. Each contract is
// judged by itself, so a missing shader that several rows name, such as 115, counts again in each
// of them. The total therefore measures mismatches, not faulty shaders. With a count of 0 the
// array is not read and the result is 0.
uint32_t check_shader_contracts(const ShaderLibrary& library, const ShaderContract* contracts, uint32_t count) {
    uint32_t problems = 0;
    for (uint32_t i = 0; i < count; ++i) problems += check_contract(library, contracts[i]);
    return problems;
}

// Finds shaders that the contract check would pass over because no row names them. It compares
// index numbers and does not look at the code, so a covered shader can still fail its contract;
// the two checks complement each other. Each uncovered index counts once.
uint32_t check_shader_coverage(const ShaderLibrary& library, const ShaderContract* contracts, uint32_t count) {
    uint32_t problems = 0;
    const Vector<uint64_t>& table = library.index_table();
    for (uint32_t index = 0; index < table.size(); ++index) {
        // Key 0 marks an unused slot, which needs no contract, so gaps in the numbering are
        // allowed.
        if (table[index] == 0) continue;
        bool covered = false;
        // Stops at the first contract that names the index. Being named by several rows is normal,
        // as programs are shared between pipelines: 68 and 69 belong to both reference path tracer
        // rows.
        for (uint32_t c = 0; c < count && !covered; ++c) {
            // Both limits are needed. mIndexCount keeps unused places out: a compute row fills one
            // index and leaves the rest 0, so without this limit it would seem to cover shader 0.
            // The limit of 3 guards the read, because the count has not been validated here as it
            // is in check_contract. For the row {85, 68, 69} all three places are compared.
            for (uint32_t i = 0; i < contracts[c].mIndexCount && i < 3; ++i) covered |= contracts[c].mIndices[i] == index;
        }
        if (!covered) {
            QEL_REPORT("Shader contract: index %u holds a shader that no contract covers.", index);
            ++problems;
        }
    }
    return problems;
}

namespace {

// The names each renderer pass binds, by pipeline.
#define QEL_NAMES(id, ...) const char* const id[] = {__VA_ARGS__};
// The 2D texture table's eight arrays (bind_textures_2d).
#define QEL_TEXTURES_2D                                                                                            \
    "_BindlessTextures2D", "_BindlessTextures2D_1", "_BindlessTextures2D_2", "_BindlessTextures2D_3",             \
        "_BindlessTextures2D_4", "_BindlessTextures2D_5", "_BindlessTextures2D_6", "_BindlessTextures2D_7"

// Each list holds the names for all stages of a pipeline together, written as reflection returns
// them, so a uniform block appears without its five-character prefix. Order does not matter, but
// spelling and completeness do: a missing or an extra name is a problem. The contract rows take
// the count from the array, so adding a name needs no other edit. The texture macro contributes
// eight entries, which gives kSky 3 + 8 + 1 = 12 names. Before changing a shared list, look at
// every row that uses it, because all their programs must declare the same names.
QEL_NAMES(kFgd, "_PreIntegratedFGDTextureRW")
QEL_NAMES(kRadiance2D, "_InputTex2D", "_LinearWrapSampler", "_OutputBufferRW")
QEL_NAMES(kRadianceCube, "_InputTexCube", "_LinearWrapSampler", "_OutputBufferRW")
QEL_NAMES(kRadianceMips, "_OutputBufferRW")
QEL_NAMES(kPrefilter, "_InputTexture", "_EnvMapCDFBuffer", "_LinearSampler", "_OutputH4BufferRW", "_Rank1Buffer",
          "_ScramblingKeyBuffer", "_LDBNOffsetBuffer")
QEL_NAMES(kShProjection, "_InputTexture", "_EnvMapCDFBuffer", "_LinearSampler", "_OutputH3BufferRW")
QEL_NAMES(kCdfPass1, "_InputTexture", "_CDFBufferRW", "_CellTotalsBufferRW")
QEL_NAMES(kCdfPass2, "_CDFBufferRW", "_CellTotalsBufferRW")
QEL_NAMES(kTileCdf, "_GlobalCB", "_VBufferTexture", "_GBuffer0Texture", "_DepthTexture", "_CameraBuffer",
          "_EnvMapDataBuffer", "_EnvMapCDFBuffer", "_TileBuffer", "_TileCDFBufferRW")
QEL_NAMES(kTileCdfMS, "_GlobalCB", "_GBuffer0TextureMS", "_CoverageTexture", "_DepthTextureMS", "_CameraBuffer",
          "_EnvMapDataBuffer", "_EnvMapCDFBuffer", "_TileBuffer", "_TileCDFBufferRW")
QEL_NAMES(kConnectivityClear, "_ConnectivityBufferRW", "_FaceCounterBufferRW")
QEL_NAMES(kConnectivityBuild, "_FaceCounterBufferRW", "_MeshletBuffer", "_InstanceBuffer", "_ConnectivityBufferRW")
QEL_NAMES(kScheduleReset, "_IndirectArgsBufferRW")
QEL_NAMES(kScheduleList, "_EntityBuffer", "_IndirectArgsBufferRW", "_VertexScheduleBufferRW",
          "_InstanceScheduleBufferRW")
QEL_NAMES(kScheduleTriangles, "_ScheduleBuffer", "_InstanceBuffer", "_MeshletBuffer", "_VertexBuffer",
          "_DeformationBufferRW", "_IndirectArgsBuffer")
QEL_NAMES(kScheduleVertices, "_ScheduleBuffer", "_DeformationBuffer", "_ConnectivityBuffer", "_VertexBufferRW",
          "_IndirectArgsBuffer")
QEL_NAMES(kInteropRigid, "_IndirectionBuffer", "_RigidPositionBuffer", "_RigidRotationBuffer", "_RTInstanceDataRW",
          "_EntityBufferRW")
QEL_NAMES(kInteropVertices, "_DeformablePositionBuffer", "_DeformableUVBuffer", "_EntityBuffer", "_VertexBufferRW")
QEL_NAMES(kInteropIndices, "_EntityBuffer", "_InstanceBuffer", "_DeformableIndexBuffer", "_MeshletBufferRW")
QEL_NAMES(kInteropCameras, "_CameraPositionBuffer", "_CameraRotationBuffer", "_CameraBufferRW")
QEL_NAMES(kInteropRigidCameras, "_IndirectionBuffer", "_RigidPositionBuffer", "_RigidRotationBuffer",
          "_RTInstanceDataRW", "_EntityBufferRW", "_CameraPositionBuffer", "_CameraRotationBuffer", "_CameraBufferRW")
QEL_NAMES(kSky, "_GlobalCB", "_CameraBuffer", "_EnvMapDataBuffer", QEL_TEXTURES_2D, "_BindlessSamplers")
QEL_NAMES(kClassifyInit, "_GlobalCB", "_InstanceBuffer", "_EntityBuffer", "_CameraBuffer", "_MeshletBoundsBuffer",
          "_MeshletBuffer", "_ClassificationBufferRW", "_PendingGroupsRW")
QEL_NAMES(kClassify, "_GlobalCB", "_InstanceBuffer", "_EntityBuffer", "_CameraBuffer", "_MeshletBoundsBuffer",
          "_MeshletBuffer", "_ClassificationBufferRW", "_VertexBuffer", "_PendingGroupsRW")
QEL_NAMES(kClassifyArguments, "_ClassificationBufferRW", "_IndDrawBuffRW")
QEL_NAMES(kClassifyScatter, "_GlobalCB", "_InstanceBuffer", "_EntityBuffer", "_CameraBuffer", "_MeshletBoundsBuffer",
          "_MeshletBuffer", "_ClassificationBufferRW", "_PendingGroupsRW")
QEL_NAMES(kForward, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_MaterialBuffer", "_LightBuffer", "_EnvMapDataBuffer", "_RTAS", QEL_TEXTURES_2D,
          "_BindlessTexturesCube", "_BindlessSamplers", "_FGDTexture", "_FGDSampler")
QEL_NAMES(kSurfaceShade, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_MaterialBuffer", "_LightBuffer", "_EnvMapDataBuffer", "_RTAS", QEL_TEXTURES_2D,
          "_BindlessTexturesCube", "_BindlessSamplers", "_FGDTexture", "_FGDSampler",
          "_SurfaceWords0", "_SurfaceWords1", "_SurfaceDepth", "_SurfaceWords2")
QEL_NAMES(kForwardResolve, "_ColorTextureMS", "_DepthTextureMS", "_CoverageTextureRW", "_ColorTextureRW",
          "_DepthTextureRW")
QEL_NAMES(kVisibility, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_MaterialBuffer", QEL_TEXTURES_2D, "_BindlessSamplers")
QEL_NAMES(kVisibilityResolve, "_GBuffer0TextureMS", "_DepthTextureMS", "_GBuffer0TextureRW", "_CoverageTextureRW")
QEL_NAMES(kShade, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_MaterialBuffer", "_LightBuffer", "_RTAS", "_VBufferTexture", "_GBuffer0Texture",
          "_GBuffer1Texture", "_ColorTextureRW")
QEL_NAMES(kShadeMS, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_MaterialBuffer", "_LightBuffer", "_RTAS", "_VBufferTextureMS", "_GBuffer0TextureMS",
          "_GBuffer1TextureMS", "_CoverageTexture", "_ColorTextureRW")
QEL_NAMES(kTrace, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer", "_EntityBuffer",
          "_MaterialBuffer", "_LightBuffer", "_EnvMapDataBuffer", "_RTAS", QEL_TEXTURES_2D,
          "_BindlessTexturesCube", "_EnvMapCDFBuffer", "_BindlessSamplers", "_Rank1Buffer", "_ScramblingKeyBuffer",
          "_LDBNOffsetBuffer", "_FGDTexture", "_FGDSampler", "_VBufferTexture", "_GBuffer0Texture", "_ColorTextureRW",
          "_TileBuffer", "_EnvMapTileCDFBuffer")
QEL_NAMES(kTraceMS, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_MaterialBuffer", "_LightBuffer", "_EnvMapDataBuffer", "_RTAS", QEL_TEXTURES_2D,
          "_BindlessTexturesCube", "_EnvMapCDFBuffer", "_BindlessSamplers", "_Rank1Buffer", "_ScramblingKeyBuffer",
          "_LDBNOffsetBuffer", "_FGDTexture", "_FGDSampler", "_VBufferTextureMS", "_GBuffer0TextureMS",
          "_CoverageTexture", "_ColorTextureRW", "_TileBuffer", "_EnvMapTileCDFBuffer")
QEL_NAMES(kTraceInitArgs, "_IndirectDispatchArgs0RW", "_IndirectDispatchArgs1RW", "_TileBufferRW")
QEL_NAMES(kClassifyTiles, "_GlobalCB", "_CameraBuffer", "_VBufferTexture", "_IndirectDispatchArgsRW", "_TileBufferRW")
QEL_NAMES(kClassifyTilesMS, "_GlobalCB", "_CameraBuffer", "_VBufferTextureMS", "_IndirectDispatchArgsRW",
          "_TileBufferRW")
// "_TileBuffeRW" is the name the signal step binds.
QEL_NAMES(kSignal, "_GlobalCB", "_CameraBuffer", "_SignalBuffer", "_DepthTexture", "_TileBuffeRW",
          "_IndirectDispatchArgsRW")
// The lean program (no environment) binds all but the table of the environment's squares.
#define QEL_REF_PATH_TRACER                                                                                        \
    "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer", "_EntityBuffer",           \
        "_MaterialBuffer", "_LightBuffer", "_EnvMapDataBuffer", "_RTAS", QEL_TEXTURES_2D, "_BindlessTexturesCube", \
        "_BindlessSamplers", "_Rank1Buffer", "_ScramblingKeyBuffer", "_LDBNOffsetBuffer", "_FGDTexture",           \
        "_FGDSampler", "_ColorTextureRW", "_GBuffer0TextureRW", "_DepthTextureRW", "_CoverageTextureRW",           \
        "_EnvMapCDFBuffer"
QEL_NAMES(kRefPathTracer, QEL_REF_PATH_TRACER, "_EnvSubWeightsBuffer")
QEL_NAMES(kRefPathTracerLean, QEL_REF_PATH_TRACER)
QEL_NAMES(kEnvSubWeights, "_GlobalCB", "_EnvMapDataBuffer", QEL_TEXTURES_2D, "_BindlessSamplers",
          "_EnvSubWeightsBufferRW")
QEL_NAMES(kSortInit, "b_globalHist")
QEL_NAMES(kSortUpsweep, "b_sort", "b_passHist", "b_globalHist")
QEL_NAMES(kSortScan, "b_passHist")
QEL_NAMES(kSortDownsweep, "b_passHist", "b_globalHist", "b_sort", "b_sortPayload", "b_alt", "b_altPayload")
QEL_NAMES(kSplatInitArgs, "_IndirectBufferRW")
QEL_NAMES(kSplatDistance, "_GlobalCB", "_CameraBuffer", "_SplatDistanceBufferRW", "_SplatIndexBufferRW",
          "_IndirectBufferRW")
QEL_NAMES(kSplatDispatchArgs, "_IndirectBuffer", "_IndirectBufferRW")
QEL_NAMES(kSplatViewData, "_GlobalCB", "_CameraBuffer", "_ChunkDataBuffer", "_SplatIndexBufferRW", "_IndirectBufferRW")
QEL_NAMES(kSplatDraw, "_GlobalCB", "_CameraBuffer")
QEL_NAMES(kLightField, "_GlobalCB", "_DepthTexture", "_VoxelLightFieldPropertiesCB", "_CameraBuffer",
          "_LightFieldOctree", "_VoxelLightFieldData", "_LightFieldTexture")
QEL_NAMES(kCompositeOverlay, "_LightFieldTexture", "_ColorTextureRW")
QEL_NAMES(kCompositeMerge, "_LightFieldTexture", "_CoverageTexture", "_BackgroundTexture", "_ColorTextureRW")
QEL_NAMES(kDenoiseToBuffer, "_ConvertCB", "_InputTexture", "_GBuffer0Texture", "_BackgroundTexture")
QEL_NAMES(kDenoiseToTexture, "_ConvertCB", "_GBuffer0Texture", "_OutputTexture")
QEL_NAMES(kFxaa, "_GlobalCB", "_CameraBuffer", "_ColorTexture", "_LinearSampler")
QEL_NAMES(kSmaaEdges, "_GlobalCB", "_CameraBuffer", "_ColorTexture", "_PointSampler")
QEL_NAMES(kSmaaWeights, "_GlobalCB", "_CameraBuffer", "_EdgeTexture", "_AreaTexture", "_SearchTexture",
          "_LinearSampler")
QEL_NAMES(kSmaaBlend, "_GlobalCB", "_CameraBuffer", "_ColorTexture", "_BlendTexture", "_LinearSampler")
QEL_NAMES(kGrading, "_GlobalCB", "_CameraBuffer", "_ColorTexture", "_LinearSampler", QEL_TEXTURES_2D,
          "_BindlessTextures3D", "_BindlessSamplers", "_OutputTextureRW")
QEL_NAMES(kGradingOutput, "_GlobalCB", "_CameraBuffer", "_ColorTexture", "_LinearSampler", QEL_TEXTURES_2D,
          "_BindlessTextures3D", "_BindlessSamplers")
QEL_NAMES(kDebugChannel, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_MaterialBuffer", QEL_TEXTURES_2D, "_BindlessSamplers")
QEL_NAMES(kOverdraw, "_GlobalCB", "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer", "_OverdrawBufferRW")
QEL_NAMES(kOverdrawCounters, "_GlobalCB", "_CameraBuffer", "_OverdrawBufferRW")
QEL_NAMES(kOverdrawResolve, "_GlobalCB", "_CameraBuffer", "_OverdrawBufferRW", "_ColorTextureRW")
QEL_NAMES(kPackRGB8, "_ColorTexture", "_OutputBufferRW")
QEL_NAMES(kPackRGB8Views, "_ColorTextures", "_OutputBufferRW")
QEL_NAMES(kTextureToNV12, "_InputTexture", "_NV12BufferRW")
QEL_NAMES(kBufferToNV12, "_InputBuffer", "_NV12BufferRW")
QEL_NAMES(kTraceRay, "_SceneRTAS", "_RayCastResBufferRW", "_VertexBuffer", "_MeshletBuffer", "_InstanceBuffer",
          "_EntityBuffer")
QEL_NAMES(kPickPixel, "_CameraBuffer", "_SceneRTAS", "_RayCastResBufferRW", "_VertexBuffer", "_MeshletBuffer",
          "_InstanceBuffer", "_EntityBuffer", QEL_TEXTURES_2D, "_BindlessSamplers")
QEL_NAMES(kFullScreenCopy, "_ColorTexture")
QEL_NAMES(kDepthCopy, "_DepthTexture")
QEL_NAMES(kDebugWarp, "_CameraBuffer", "_ColorTexture", QEL_TEXTURES_2D, "_BindlessSamplers")

#undef QEL_TEXTURES_2D
#undef QEL_NAMES

#define QEL_COMPUTE(pipeline, index, names, x, y) {pipeline, {index}, 1, names, uint32_t(std::size(names)), {x, y, 1}}
#define QEL_GRAPHICS(pipeline, vertex, fragment, names) \
    {pipeline, {vertex, fragment}, 2, names, uint32_t(std::size(names)), {}}

const ShaderContract kEngineContracts[] = {
    QEL_COMPUTE("render resources: FGD table", 0, kFgd, 8, 8),
    QEL_COMPUTE("texture processor: radiance from lat-long", 1, kRadiance2D, 8, 8),
    QEL_COMPUTE("texture processor: radiance from cube", 2, kRadianceCube, 8, 8),
    QEL_COMPUTE("texture processor: radiance mips", 3, kRadianceMips, 8, 8),
    QEL_COMPUTE("texture processor: prefilter", 4, kPrefilter, 8, 8),
    QEL_COMPUTE("texture processor: SH projection", 5, kShProjection, 64, 1),
    QEL_COMPUTE("texture processor: CDF pass 1", 6, kCdfPass1, 16, 16),
    QEL_COMPUTE("texture processor: CDF pass 2", 7, kCdfPass2, 1, 1),
    QEL_COMPUTE("fast path tracer: tile distribution, code 0", 10, kTileCdf, 8, 8),
    QEL_COMPUTE("fast path tracer: tile distribution, code 1", 11, kTileCdfMS, 8, 8),
    QEL_COMPUTE("classification: classify with the triangle test", 12, kClassify, 64, 1),
    QEL_COMPUTE("classification: scatter with the triangle test", 13, kClassifyScatter, 64, 1),
    QEL_COMPUTE("rendering scene: connectivity clear", 14, kConnectivityClear, 128, 1),
    QEL_COMPUTE("rendering scene: connectivity build", 15, kConnectivityBuild, 64, 1),
    QEL_COMPUTE("rendering scene: schedule pass 1", 16, kScheduleReset, 1, 1),
    QEL_COMPUTE("rendering scene: schedule pass 2", 17, kScheduleList, 32, 1),
    QEL_COMPUTE("rendering scene: schedule pass 3", 18, kScheduleTriangles, 64, 1),
    QEL_COMPUTE("rendering scene: schedule pass 4", 19, kScheduleVertices, 128, 1),
    QEL_COMPUTE("interop transform: rigid", 20, kInteropRigid, 32, 1),
    QEL_COMPUTE("interop transform: deformable vertices", 21, kInteropVertices, 32, 1),
    QEL_COMPUTE("interop transform: deformable indices", 22, kInteropIndices, 64, 1),
    QEL_COMPUTE("interop transform: cameras", 23, kInteropCameras, 32, 1),
    QEL_COMPUTE("interop transform: rigid and cameras", 102, kInteropRigidCameras, 32, 1),
    QEL_GRAPHICS("sky pass", 24, 25, kSky),
    QEL_GRAPHICS("sky pass, graded", 24, 98, kSky),
    QEL_COMPUTE("classification: init", 26, kClassifyInit, 64, 1),
    QEL_COMPUTE("classification: classify", 27, kClassify, 64, 1),
    QEL_COMPUTE("classification: arguments", 28, kClassifyArguments, 4, 1),
    QEL_COMPUTE("classification: scatter", 29, kClassifyScatter, 64, 1),
    QEL_GRAPHICS("forward pass: batch 0", 30, 31, kForward),
    QEL_GRAPHICS("forward pass: batch 0, uniform materials", 30, 96, kForward),
    QEL_GRAPHICS("forward pass: batch 1", 32, 33, kForward),
    QEL_GRAPHICS("forward pass: batch 1, uniform materials", 32, 96, kForward),
    QEL_GRAPHICS("forward pass: batch 2", 34, 35, kForward),
    QEL_GRAPHICS("forward pass: batch 2, uniform materials", 34, 96, kForward),
    QEL_GRAPHICS("forward pass: batch 3", 36, 37, kForward),
    QEL_GRAPHICS("forward pass: batch 3, uniform materials", 36, 96, kForward),
    QEL_COMPUTE("forward pass: resolve", 38, kForwardResolve, 8, 8),
    QEL_GRAPHICS("forward pass: every batch, materials without textures", 39, 40, kForward),
    QEL_GRAPHICS("forward pass: every batch, materials without textures, uniform materials", 39, 97, kForward),
    QEL_GRAPHICS("forward pass: batch 0, uniform materials, graded", 30, 99, kForward),
    QEL_GRAPHICS("forward pass: batch 1, uniform materials, graded", 32, 99, kForward),
    QEL_GRAPHICS("forward pass: batch 2, uniform materials, graded", 34, 99, kForward),
    QEL_GRAPHICS("forward pass: batch 3, uniform materials, graded", 36, 99, kForward),
    QEL_GRAPHICS("forward pass: every batch, materials without textures, uniform materials, graded", 39, 100, kForward),
    QEL_GRAPHICS("forward pass: every batch, surface words", 39, 8, kForward),
    QEL_GRAPHICS("forward pass: batch 0, surface words, textured", 30, 103, kForward),
    QEL_GRAPHICS("forward pass: batch 1, surface words, textured", 32, 103, kForward),
    QEL_GRAPHICS("forward pass: batch 2, surface words, textured", 34, 103, kForward),
    QEL_GRAPHICS("forward pass: batch 3, surface words, textured", 36, 103, kForward),
    QEL_GRAPHICS("forward pass: surface shading", 115, 9, kSurfaceShade),
    QEL_GRAPHICS("forward pass: surface shading, graded", 115, 66, kSurfaceShade),
    QEL_GRAPHICS("visibility pass: batch 0", 41, 42, kVisibility),
    QEL_GRAPHICS("visibility pass: batch 1", 43, 44, kVisibility),
    QEL_GRAPHICS("visibility pass: batch 2", 45, 46, kVisibility),
    QEL_GRAPHICS("visibility pass: batch 3", 47, 48, kVisibility),
    QEL_COMPUTE("visibility pass: resolve", 49, kVisibilityResolve, 8, 8),
    QEL_COMPUTE("fast path tracer: shade, code 0", 50, kShade, 8, 8),
    QEL_COMPUTE("fast path tracer: shade, codes 1 to 3", 51, kShadeMS, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, code 0, directional lights, untextured", 52, kTrace, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, codes 1 to 3, directional lights, untextured", 53, kTraceMS, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, code 0, lights, environment", 54, kTrace, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, code 0, environment", 55, kTrace, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, codes 1 to 3, lights, environment", 56, kTraceMS, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, code 0, lights", 57, kTrace, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, codes 1 to 3, lights", 58, kTraceMS, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, codes 1 to 3, environment", 59, kTraceMS, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, code 0", 60, kTrace, 8, 8),
    QEL_COMPUTE("fast path tracer: trace, codes 1 to 3", 61, kTraceMS, 8, 8),
    QEL_COMPUTE("fast path tracer: argument init", 62, kTraceInitArgs, 1, 1),
    QEL_COMPUTE("fast path tracer: tile classification", 63, kClassifyTiles, 8, 8),
    QEL_COMPUTE("fast path tracer: tile classification, multisampled", 64, kClassifyTilesMS, 8, 8),
    QEL_COMPUTE("fast path tracer: signal", 65, kSignal, 8, 8),
    {"reference path tracer", {67, 68, 69}, 3, kRefPathTracer, uint32_t(std::size(kRefPathTracer)), {}},
    {"reference path tracer, directional lights, untextured, no environment", {85, 68, 69}, 3, kRefPathTracerLean,
     uint32_t(std::size(kRefPathTracerLean)), {}},
    QEL_COMPUTE("reference path tracer: environment squares", 118, kEnvSubWeights, 8, 8),
    QEL_COMPUTE("radix sort: init", 70, kSortInit, 256, 1),
    QEL_COMPUTE("radix sort: upsweep", 71, kSortUpsweep, 256, 1),
    QEL_COMPUTE("radix sort: scan", 72, kSortScan, 256, 1),
    QEL_COMPUTE("radix sort: downsweep", 73, kSortDownsweep, 128, 1),
    QEL_COMPUTE("gaussian splats: argument init", 74, kSplatInitArgs, 1, 1),
    QEL_COMPUTE("gaussian splats: distance", 75, kSplatDistance, 1024, 1),
    QEL_COMPUTE("gaussian splats: dispatch arguments", 76, kSplatDispatchArgs, 1, 1),
    QEL_COMPUTE("gaussian splats: view data", 77, kSplatViewData, 64, 1),
    QEL_GRAPHICS("gaussian splats: draw", 78, 79, kSplatDraw),
    QEL_COMPUTE("light field pass", 80, kLightField, 8, 8),
    QEL_COMPUTE("light-field composite: overlay", 81, kCompositeOverlay, 8, 8),
    QEL_COMPUTE("light-field composite: merge", 82, kCompositeMerge, 8, 8),
    QEL_COMPUTE("denoiser: texture to buffer", 83, kDenoiseToBuffer, 8, 8),
    QEL_COMPUTE("denoiser: buffer to texture", 84, kDenoiseToTexture, 8, 8),
    QEL_GRAPHICS("post-processing: FXAA", 115, 86, kFxaa),
    QEL_GRAPHICS("post-processing: SMAA edges", 87, 88, kSmaaEdges),
    QEL_GRAPHICS("post-processing: SMAA weights", 89, 90, kSmaaWeights),
    QEL_GRAPHICS("post-processing: SMAA blending", 91, 92, kSmaaBlend),
    QEL_COMPUTE("post-processing: grading", 93, kGrading, 8, 8),
    QEL_GRAPHICS("debug view: channel", 94, 95, kDebugChannel),
    QEL_GRAPHICS("post-processing: grading into the output", 115, 104, kGradingOutput),
    QEL_GRAPHICS("debug view: overdraw", 105, 106, kOverdraw),
    QEL_COMPUTE("debug view: overdraw clear", 107, kOverdrawCounters, 8, 8),
    QEL_COMPUTE("debug view: overdraw reduce", 108, kOverdrawCounters, 8, 8),
    QEL_COMPUTE("debug view: overdraw resolve", 109, kOverdrawResolve, 8, 8),
    QEL_COMPUTE("video encode: texture to NV12", 110, kTextureToNV12, 8, 1),
    QEL_COMPUTE("video encode: buffer to NV12", 111, kBufferToNV12, 8, 1),
    QEL_COMPUTE("readback: RGB8 packing", 112, kPackRGB8, 32, 1),
    QEL_COMPUTE("readback: RGB8 packing of several images", 101, kPackRGB8Views, 32, 1),
    QEL_COMPUTE("scene picking: ray", 113, kTraceRay, 1, 1),
    QEL_COMPUTE("scene picking: pixel", 114, kPickPixel, 1, 1),
    QEL_GRAPHICS("post-processing: output copy", 115, 116, kFullScreenCopy),
    QEL_GRAPHICS("debug view: overdraw copy", 115, 116, kFullScreenCopy),
    QEL_GRAPHICS("reference path tracer: depth copy", 115, 117, kDepthCopy),
    QEL_GRAPHICS("debug view: lens warp", 115, 119, kDebugWarp),
};

#undef QEL_COMPUTE
#undef QEL_GRAPHICS

}  // namespace

// Hands out the engine's table, whose rows come in three shapes. A compute row has one index and a
// workgroup with z fixed at 1, so the FGD row reads index 0, one name, 8 x 8 x 1. A graphics row
// has the vertex index before the fragment index and an all-zero workgroup, which turns the size
// comparison off. The ray tracing rows are written out in full with three indices, also without a
// size.
const ShaderContract* engine_shader_contracts(uint32_t& count) {
    // Taken from the array itself, so a new row is included without a number to update. The
    // caller's previous value is overwritten.
    count = uint32_t(std::size(kEngineContracts));
    // The table has static storage: the pointer stays valid for the life of the program, and the
    // caller must not free it.
    return kEngineContracts;
}

}  // namespace qel
