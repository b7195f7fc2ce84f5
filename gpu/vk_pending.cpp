// Operations of the table whose backend part is not written yet. Each reports that it is not
// available and returns an empty result (null, 0, false), so that the table is complete and a
// call fails loudly instead of through a null slot.
//
// An area is switched from stubs to its real implementation by making its line below expand
// to nothing.
#include "gpu/vk_backend.h"

namespace qel::vk_backend {

namespace {
[[maybe_unused]] void report_pending(const char* operation) { QEL_REPORT("Vulkan API: %s is not available in this build.", operation); }

template <typename T>
T empty_result() {
    return T();
}
template <>
[[maybe_unused]] void empty_result<void>() {}
}  // namespace

#define QEL_VK_STUB(ret, name, params) \
    ret name params {                  \
        report_pending(#name);         \
        return empty_result<ret>();    \
    }

#define QEL_VK_PENDING_device(ret, name, params)
#define QEL_VK_PENDING_queue(ret, name, params)
#define QEL_VK_PENDING_recording(ret, name, params)
#define QEL_VK_PENDING_resources(ret, name, params)
#define QEL_VK_PENDING_window(ret, name, params)
#define QEL_VK_PENDING_binding(ret, name, params)
#define QEL_VK_PENDING_commands(ret, name, params)
#define QEL_VK_PENDING_pipelines(ret, name, params)
#define QEL_VK_PENDING_accel(ret, name, params)
#define QEL_VK_PENDING_queries(ret, name, params)
#define QEL_VK_PENDING_ui(ret, name, params)
#define QEL_VK_PENDING_video(ret, name, params)

#define QEL_VK_PENDING(area, ret, name, params, args) QEL_VK_PENDING_##area(ret, name, params)
QEL_GRAPHICS_API_OPS(QEL_VK_PENDING)

}  // namespace qel::vk_backend
