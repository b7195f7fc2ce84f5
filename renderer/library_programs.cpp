#include "renderer/library_programs.h"

#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

ComputeShader* create_library_compute(GraphicsDevice* device, uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::exists() ? Singleton<ShaderLibrary>::get() : nullptr;
    const CompiledShader* shader = library != nullptr ? library->get_shader(index) : nullptr;
    return shader != nullptr && device != nullptr ? GraphicsAPI::create_compute_shader(device, shader) : nullptr;
}

}  // namespace qel
