#include "gpu/shader_contract.h"

#include <cstring>

#include "core/log.h"
#include "gpu/shader_binding.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

bool is_bound(const ShaderContract& contract, const char* name) {
    for (uint32_t i = 0; i < contract.mBoundCount; ++i) {
        if (std::strcmp(contract.mBound[i], name) == 0) return true;
    }
    return false;
}

uint32_t check_contract(const ShaderLibrary& library, const ShaderContract& contract) {
    uint32_t problems = 0;
    if (contract.mIndexCount < 1 || contract.mIndexCount > 3) {
        QEL_REPORT("Shader contract %s: %u shader indices.", contract.mPipeline, contract.mIndexCount);
        return 1;
    }
    BindingTable table(library.allocator());
    for (uint32_t i = 0; i < contract.mIndexCount; ++i) {
        const uint32_t index = contract.mIndices[i];
        const uint64_t key = index < library.index_table().size() ? library.index_table()[index] : 0;
        const CompiledShader* shader = key != 0 ? library.find_shader(key) : nullptr;
        if (shader == nullptr) {
            QEL_REPORT("Shader contract %s: no shader at index %u.", contract.mPipeline, index);
            ++problems;
        } else if (!reflect_shader_bindings(shader, table)) {
            ++problems;
        }
    }

    for (uint32_t i = 0; i < contract.mBoundCount; ++i) {
        if (table.find(contract.mBound[i]) == table.end()) {
            QEL_REPORT("Shader contract %s: binds '%s', which no shader declares.", contract.mPipeline,
                       contract.mBound[i]);
            ++problems;
        }
    }
    uint32_t setMask = 0;
    for (const auto& entry : table) {
        if (!is_bound(contract, entry.key.c_str())) {
            QEL_REPORT("Shader contract %s: declares '%s', which the engine never binds.", contract.mPipeline,
                       entry.key.c_str());
            ++problems;
        }
        setMask |= entry.value.set() < 32 ? 1u << entry.value.set() : 0x80000000u;
    }
    // Set numbers dense from 0: the mask is a run of ones from bit 0.
    if ((setMask & (setMask + 1)) != 0) {
        QEL_REPORT("Shader contract %s: descriptor set numbers are not dense from 0.", contract.mPipeline);
        ++problems;
    }
    return problems;
}

}  // namespace

uint32_t check_shader_contracts(const ShaderLibrary& library, const ShaderContract* contracts, uint32_t count) {
    uint32_t problems = 0;
    for (uint32_t i = 0; i < count; ++i) problems += check_contract(library, contracts[i]);
    return problems;
}

uint32_t check_shader_coverage(const ShaderLibrary& library, const ShaderContract* contracts, uint32_t count) {
    uint32_t problems = 0;
    const Vector<uint64_t>& table = library.index_table();
    for (uint32_t index = 0; index < table.size(); ++index) {
        if (table[index] == 0) continue;
        bool covered = false;
        for (uint32_t c = 0; c < count && !covered; ++c) {
            for (uint32_t i = 0; i < contracts[c].mIndexCount && i < 3; ++i) covered |= contracts[c].mIndices[i] == index;
        }
        if (!covered) {
            QEL_REPORT("Shader contract: index %u holds a shader that no contract covers.", index);
            ++problems;
        }
    }
    return problems;
}

const ShaderContract* engine_shader_contracts(uint32_t& count) {
    // Each pass adds its pipelines here as its programs join the library.
    count = 0;
    return nullptr;
}

}  // namespace qel
