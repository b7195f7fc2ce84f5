/*
 * Parses one SPIR-V module with SPIRV-Cross and turns what it reflects into readable messages. The
 * checks look at the entry point, then the declared resources, then the version in the module
 * header, and append to one list, so a single pass can report several problems. If SPIRV-Cross
 * throws on the way, its message replaces whatever was gathered until then.
 */
#include "tools/shader_conventions.h"

#include <spirv_cross/spirv_cross.hpp>

#include <exception>

#include "gpu/shader_binding.h"

namespace qel::shader_tools {

namespace {

spv::ExecutionModel execution_model(EShaderStage stage) {
    switch (stage) {
        case EShaderStage::Compute: return spv::ExecutionModelGLCompute;
        case EShaderStage::Vertex: return spv::ExecutionModelVertex;
        case EShaderStage::Fragment: return spv::ExecutionModelFragment;
        case EShaderStage::RayGeneration: return spv::ExecutionModelRayGenerationKHR;
        case EShaderStage::Miss: return spv::ExecutionModelMissKHR;
        case EShaderStage::ClosestHit: return spv::ExecutionModelClosestHitKHR;
    }
    // A stage that no case handles becomes Max, a sentinel and not a real model, so the entry
    // point lookup finds no match and reports it.
    return spv::ExecutionModelMax;
}

bool is_ray_tracing(EShaderStage stage) {
    return stage == EShaderStage::RayGeneration || stage == EShaderStage::Miss || stage == EShaderStage::ClosestHit;
}

// Multiplies all dimensions of an array into one descriptor count: [4][200] counts as 800 and is
// reported, while exactly kBindlessArraySize still passes.
void check_arrays(const spirv_cross::Compiler& compiler, const spirv_cross::SmallVector<spirv_cross::Resource>& list,
                  std::vector<std::string>& problems) {
    for (const spirv_cross::Resource& resource : list) {
        const spirv_cross::SPIRType& type = compiler.get_type(resource.type_id);
        uint64_t count = 1;
        // Where the literal flag is false, the array value is the ID of a constant and not a size,
        // so that dimension is left out. A resource that is no array keeps the count of 1.
        for (size_t i = 0; i < type.array.size(); ++i) {
            // Runtime arrays (size 0) count as the full bindless array.
            if (type.array_size_literal[i]) count *= type.array[i] == 0 ? kBindlessArraySize : type.array[i];
        }
        if (count > kBindlessArraySize) {
            problems.push_back("'" + resource.name + "' holds " + std::to_string(count) + " descriptors, more than " +
                               std::to_string(kBindlessArraySize));
        }
    }
}

}  // namespace

std::vector<std::string> check_shader_conventions(const std::vector<uint32_t>& words, EShaderStage stage,
                                                  const std::string& entryPoint) {
    std::vector<std::string> problems;
    try {
        spirv_cross::Compiler compiler(words);
        bool found = false;
        for (const spirv_cross::EntryPoint& e : compiler.get_entry_points_and_stages()) {
            // Name and model must both match, because a module may reuse one entry point name for
            // several stages.
            if (e.name == entryPoint && e.execution_model == execution_model(stage)) found = true;
        }
        if (!found) problems.push_back("no entry point '" + entryPoint + "' for this stage");

        // Called without a set of active variables, this lists what the whole module declares,
        // including resources the entry point never uses.
        const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
        for (const spirv_cross::Resource& r : resources.sampled_images) {
            problems.push_back("'" + r.name + "' is a combined image sampler; declare the texture and the sampler apart");
        }
        for (const spirv_cross::Resource& r : resources.push_constant_buffers) {
            const size_t size = compiler.get_declared_struct_size(compiler.get_type(r.base_type_id));
            if (size > kPushConstantSize) {
                problems.push_back("push constants '" + r.name + "' take " + std::to_string(size) + " bytes, more than " +
                                   std::to_string(kPushConstantSize));
            }
        }
        for (const spirv_cross::Resource& r : resources.uniform_buffers) {
            // A name as long as the prefix fails too, since nothing would be left of it: five
            // characters leave none, six leave one.
            if (r.name.size() <= kUniformBlockPrefix) {
                problems.push_back("uniform block '" + r.name +
                                   "' is too short: its bound name is the block type name after five characters");
            }
        }
        // Combined image samplers are missing here because each one is already reported above,
        // whatever its array size.
        for (const auto* list : {&resources.uniform_buffers, &resources.storage_images, &resources.separate_images,
                                 &resources.storage_buffers, &resources.separate_samplers,
                                 &resources.acceleration_structures}) {
            check_arrays(compiler, *list, problems);
        }
        // Word 1 of the header: 0x00MMmm00 for SPIR-V MM.mm.
        const uint32_t version = words.size() > 1 ? words[1] : 0;
        // The major version sits above the minor one, so a plain integer comparison orders
        // versions: 1.3 is 0x00010300 and falls below the limit.
        if (is_ray_tracing(stage) && version < 0x00010400u) problems.push_back("ray-tracing stages need SPIR-V 1.4 or later");
    } catch (const std::exception& e) {
        problems.assign(1, std::string("the code cannot be parsed: ") + e.what());
    }
    return problems;
}

}  // namespace qel::shader_tools
