/*
 * Turns shader library indices into compute and graphics pipelines. Both creators find their
 * programs through one lookup that answers null when it fails, and they hand that null on, so a
 * caller has a single pointer to test.
 */
#include "renderer/library_programs.h"

#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

const CompiledShader* library_shader(uint32_t index) {
    // Asking exists() first keeps get() from being called while there is no library.
    ShaderLibrary* library = Singleton<ShaderLibrary>::exists() ? Singleton<ShaderLibrary>::get() : nullptr;
    return library != nullptr ? library->get_shader(index) : nullptr;
}

}  // namespace

ComputeShader* create_library_compute(GraphicsDevice* device, uint32_t index) {
    const CompiledShader* shader = library_shader(index);
    return shader != nullptr && device != nullptr ? GraphicsAPI::create_compute_shader(device, shader) : nullptr;
}

GraphicsPipeline* create_library_graphics(GraphicsDevice* device, const uint32_t (&indices)[2],
                                          const GraphicsPipelineDesc& desc) {
    const CompiledShader* vertex = library_shader(indices[0]);
    const CompiledShader* fragment = library_shader(indices[1]);
    // One absent stage is enough to stop here, before the API is given a null shader.
    if (device == nullptr || vertex == nullptr || fragment == nullptr) return nullptr;
    return GraphicsAPI::create_graphics_pipeline(device, &desc, vertex, fragment);
}

}  // namespace qel
