/*
 * Turns SPIR-V into what a pipeline needs to know about it: the resources it declares, as packed
 * records keyed by bound name, and the stage and workgroup size of its entry point. Both paths
 * first test the bytes with is_spirv_code, then copy them into aligned words and let SPIRV-Cross
 * parse them inside a try block. Bindings accumulate in the caller's table, so one call per stage
 * with the same table merges the stages of a pipeline.
 */
#include "gpu/shader_binding.h"

#include <spirv_cross/spirv_cross.hpp>

#include <cstring>
#include <exception>
#include <string>

#include "core/log.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203u;

// The name a resource is bound by. A uniform block whose name is too short to carry the prefix
// keeps its whole name, so that it stays bindable.
const char* bound_name(const std::string& reflected, EBindingType type) {
    // Strictly longer than the prefix: a name of exactly five characters would otherwise be bound
    // as an empty string. The result points into `reflected` and lives no longer than it does.
    if (type == EBindingType::ConstantBuffer && reflected.size() > kUniformBlockPrefix) {
        return reflected.c_str() + kUniformBlockPrefix;
    }
    return reflected.c_str();
}

bool add_resources(const spirv_cross::Compiler& compiler, const spirv_cross::SmallVector<spirv_cross::Resource>& list,
                   EBindingType type, BindingTable& table) {
    bool ok = true;
    for (const spirv_cross::Resource& resource : list) {
        const uint32_t set = compiler.get_decoration(resource.id, spv::DecorationDescriptorSet);
        const uint32_t binding = compiler.get_decoration(resource.id, spv::DecorationBinding);
        const char* name = bound_name(resource.name, type);
        // A record has one byte for each number, so binding 300 would be stored as 44 and could
        // clash with another resource. Only this resource is skipped; the rest of the list still
        // goes in.
        if (set > 0xFFu || binding > 0xFFu) {
            QEL_REPORT("Shader reflection: %s uses set %u binding %u, beyond what a binding record holds.", name, set,
                       binding);
            ok = false;
            continue;
        }
        const bool array = !compiler.get_type(resource.type_id).array.empty();
        table[name] = ShaderBinding::make(type, uint8_t(binding), uint8_t(set), array);
    }
    return ok;
}

}  // namespace

bool is_spirv_code(const uint8_t* code, uint32_t size) {
    if (code == nullptr || size < 20 || size % 4 != 0) return false;  // the header alone is five words
    uint32_t magic = 0;
    // Copied instead of read through a cast pointer, since the bytes may not be aligned to four.
    // The word is compared in host byte order, so a byte-swapped module is refused.
    std::memcpy(&magic, code, 4);
    return magic == kSpirvMagic;
}

bool reflect_spirv_bindings(const uint8_t* code, uint32_t size, BindingTable& table) {
    if (!is_spirv_code(code, size)) {
        QEL_REPORT("Shader reflection: the code is not SPIR-V.");
        return false;
    }
    // SPIRV-Cross reports malformed modules by throwing; nothing of it leaves this function.
    try {
        // The words are copied out: the library's bytes carry no alignment promise.
        std::vector<uint32_t> words(size / 4);
        std::memcpy(words.data(), code, size);
        spirv_cross::Compiler compiler(std::move(words));
        const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
        bool ok = add_resources(compiler, resources.uniform_buffers, EBindingType::ConstantBuffer, table);
        // `ok &=` still makes the call when ok is already false, so one bad resource does not keep
        // the later kinds out of the table.
        ok &= add_resources(compiler, resources.storage_images, EBindingType::StorageTexture, table);
        ok &= add_resources(compiler, resources.separate_images, EBindingType::Texture, table);
        ok &= add_resources(compiler, resources.storage_buffers, EBindingType::StorageBuffer, table);
        ok &= add_resources(compiler, resources.separate_samplers, EBindingType::Sampler, table);
        ok &= add_resources(compiler, resources.acceleration_structures, EBindingType::AccelerationStructure, table);
        return ok;
    } catch (const std::exception& e) {
        QEL_REPORT("Shader reflection: %s", e.what());
    } catch (...) {
        QEL_REPORT("Shader reflection: the code could not be parsed.");
    }
    return false;
}

bool reflect_shader_bindings(const CompiledShader* shader, BindingTable& table) {
    if (shader == nullptr) {
        QEL_REPORT("Shader reflection: no shader.");
        return false;
    }
    return reflect_spirv_bindings(shader->mCode.data(), shader->mCode.size(), table);
}

bool reflect_shader_entry(const CompiledShader* shader, ShaderEntryInfo& info) {
    // Reset first, so that a failed call leaves no values of an earlier shader behind. The reset
    // state reads as Compute with size 0, so callers must check the return value.
    info = ShaderEntryInfo{};
    if (shader == nullptr || !is_spirv_code(shader->mCode.data(), uint32_t(shader->mCode.size()))) {
        QEL_REPORT("Shader reflection: the code is not SPIR-V.");
        return false;
    }
    try {
        std::vector<uint32_t> words(shader->mCode.size() / 4);
        std::memcpy(words.data(), shader->mCode.data(), words.size() * 4);
        spirv_cross::Compiler compiler(std::move(words));
        switch (compiler.get_execution_model()) {
        case spv::ExecutionModelGLCompute:
            info.mStage = EShaderStage::Compute;
            for (uint32_t i = 0; i < 3; ++i) {
                // A program declared as 8 x 8 x 1 yields 8, 8 and 1 for i = 0, 1 and 2.
                info.mWorkgroup[i] = compiler.get_execution_mode_argument(spv::ExecutionModeLocalSize, i);
            }
            return true;
        case spv::ExecutionModelVertex: info.mStage = EShaderStage::Vertex; return true;
        case spv::ExecutionModelFragment: info.mStage = EShaderStage::Fragment; return true;
        case spv::ExecutionModelRayGenerationKHR: info.mStage = EShaderStage::RayGeneration; return true;
        case spv::ExecutionModelMissKHR: info.mStage = EShaderStage::Miss; return true;
        case spv::ExecutionModelClosestHitKHR: info.mStage = EShaderStage::ClosestHit; return true;
        default: QEL_REPORT("Shader reflection: a stage the engine does not use."); return false;
        }
    } catch (const std::exception& e) {
        QEL_REPORT("Shader reflection: %s", e.what());
    } catch (...) {
        QEL_REPORT("Shader reflection: the code could not be parsed.");
    }
    return false;
}

}  // namespace qel
