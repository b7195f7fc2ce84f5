// The binding contract between the engine and its shader library. A misspelt binding name is
// only a warning at run time (and leaves a descriptor unwritten), so every pipeline the engine
// builds from library shaders is described here with the names it binds, and a test reflects
// the library's shaders and compares: a name bound but declared by no stage, a name declared
// but never bound, a missing shader or a gap in the set numbers fails the check.
//
// Callers keep their ShaderContract next to the code that binds, using the same name constants.
#pragma once

#include <cstdint>

namespace qel {

class ShaderLibrary;

struct ShaderContract {
    const char* mPipeline;        // who builds it, for reports ("forward pass: batch 0")
    uint32_t mIndices[3];         // compute: 1 index; graphics: vertex, fragment; ray tracing: rgen, miss, chit
    uint32_t mIndexCount;         // 1 to 3
    const char* const* mBound;    // every name the engine binds on the pipeline
    uint32_t mBoundCount;
    uint32_t mWorkgroup[3];       // compute: the workgroup size the dispatches assume; 0s: not checked
};

// Checks each contract against the library; reports every problem (assertion category, one
// line each, naming the pipeline) and returns how many were found. Each shader must have the
// stage of its place (compute; vertex, fragment; ray generation, miss, closest hit), and a
// compute contract with a workgroup size must match the size its shader declares.
uint32_t check_shader_contracts(const ShaderLibrary& library, const ShaderContract* contracts, uint32_t count);

// Library indices that hold a shader but appear in no contract; reported, counted.
uint32_t check_shader_coverage(const ShaderLibrary& library, const ShaderContract* contracts, uint32_t count);

// The engine's pipelines built from the shipped library, with the names they bind, in library
// index order (the first index of each pipeline).
const ShaderContract* engine_shader_contracts(uint32_t& count);

}  // namespace qel
