#version 460
// Fragment programs of the raster passes: the outputs match the pipeline's colour targets.
// VISIBILITY writes three unsigned targets (visibility, first and second G-buffer); every
// other pipeline one colour target.
// Placeholder: reached by no primitive; writes nothing.
#if defined(VISIBILITY)
layout(location = 0) out uint outVisibility;
layout(location = 1) out uvec2 outGBuffer0;
layout(location = 2) out uint outGBuffer1;
#else
layout(location = 0) out vec4 outColor;
#endif

void main() {}
