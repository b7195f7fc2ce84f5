// When a device's pipelines are compiled. By default a compute or graphics pipeline is compiled
// when it is created, so that the creation reports a failure at once. A device set to compile them
// on first use compiles each one the first time a command binds it (a dispatch or a draw), on the
// thread recording that command: a renderer creates every pipeline its passes might bind, and
// compiling only those a frame binds saves most of a device's start-up time and of the driver's
// memory for the code (on lavapipe about 1.2 s and 220 MiB a device, of which a forward batch
// binds a small part). A failure is then reported at that first bind, once, and the pipeline
// binds nothing as a failed creation would. Ray-tracing pipelines are always compiled at creation
// (their shader binding table is read from the compiled pipeline).
#pragma once

namespace qel {

struct GraphicsDevice;

// For the pipelines created on `device` from now on; null does nothing.
void set_pipelines_on_first_use(GraphicsDevice* device, bool onFirstUse);

}  // namespace qel
