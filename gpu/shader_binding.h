// Name-based binding, the reflection side: the resources a shader declares, read from its
// SPIR-V with SPIRV-Cross, packed one u32 each and kept in a BindingTable keyed by the name the
// engine binds them with. One table per pipeline, shared by all of its stages.
//
// Bound names: a uniform block by its block type name without its first five characters
// ("Block_GlobalCB" binds as "_GlobalCB"); a storage buffer by its block type name; images,
// samplers and acceleration structures by their variable names.
//
// Shader code is outside data (it comes from the library file): code that SPIRV-Cross cannot
// parse is reported and adds nothing, and never throws past these functions.
#pragma once

#include <cstdint>

#include "core/hash_map.h"
#include "core/string.h"
#include "gpu/gpu_types.h"
#include "gpu/shader_library.h"

namespace qel {

struct CompiledShader;

// Descriptors an array binding holds, whatever size the shader declares (or none).
inline constexpr uint32_t kBindlessArraySize = 512;
// Bytes of the one push-constant range every pipeline layout carries.
inline constexpr uint32_t kPushConstantSize = 64;
// Kinds of EBindingType (0 to 5); kind 6 marks an empty slot.
inline constexpr uint32_t kBindingTypeCount = 6;
// Characters of the block-type prefix in front of a uniform buffer's bound name.
inline constexpr uint32_t kUniformBlockPrefix = 5;

// One reflected resource packed into 32 bits:
//   bits 0-7   EBindingType (6: empty slot)
//   bits 8-15  binding number
//   bits 16-23 descriptor-set number
//   bits 24-31 array flag (1 for an array of any size, else 0)
struct ShaderBinding {
    static constexpr uint32_t kEmpty = 0xFFFFFF06u;
    static constexpr uint8_t kEmptyType = 6;

    uint32_t mBits = kEmpty;

    static constexpr ShaderBinding make(EBindingType type, uint8_t binding, uint8_t set, bool array) {
        return ShaderBinding{uint32_t(type) | (uint32_t(binding) << 8) | (uint32_t(set) << 16) |
                             (uint32_t(array ? 1 : 0) << 24)};
    }
    constexpr bool empty() const { return (mBits & 0xFFu) == kEmptyType; }
    constexpr EBindingType type() const { return EBindingType(mBits & 0xFFu); }
    constexpr uint32_t binding() const { return (mBits >> 8) & 0xFFu; }
    constexpr uint32_t set() const { return (mBits >> 16) & 0xFFu; }
    constexpr bool is_array() const { return ((mBits >> 24) & 0xFFu) != 0; }
    constexpr bool operator==(const ShaderBinding&) const = default;
};
static_assert(sizeof(ShaderBinding) == 4);

using BindingTable = HashMap<String, ShaderBinding>;

// Adds every resource of the shader's SPIR-V to the table (uniform buffers, storage images,
// separate images, storage buffers, separate samplers, acceleration structures, in that order);
// a name met again keeps the last value. Other resource kinds are ignored. False, reported,
// when the code cannot be parsed, when a set or binding number does not fit its byte (that
// resource is skipped), or for null.
bool reflect_shader_bindings(const CompiledShader* shader, BindingTable& table);

// The same over raw SPIR-V bytes (a whole number of words).
bool reflect_spirv_bindings(const uint8_t* code, uint32_t size, BindingTable& table);

// The stage of the shader's entry point and, for compute, its workgroup size (x, y, z; 0s for
// the other stages). False, reported, when the code cannot be parsed or has another stage.
struct ShaderEntryInfo {
    EShaderStage mStage = EShaderStage::Compute;
    uint32_t mWorkgroup[3] = {};
};
bool reflect_shader_entry(const CompiledShader* shader, ShaderEntryInfo& info);

// True when the bytes can be SPIR-V at all: a non-empty whole number of 32-bit words starting
// with the SPIR-V magic number. Code that fails this is never handed to the driver.
bool is_spirv_code(const uint8_t* code, uint32_t size);

}  // namespace qel
