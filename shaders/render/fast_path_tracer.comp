#version 460
// Fast path tracer, by program: tile distribution (TILE_CDF), shading (SHADE), tracing
// (TRACE, with or without LIGHTS), argument init (INIT_ARGS), tile classification
// (CLASSIFY_TILES) and signal (SIGNAL). SAMPLE_CODE 0 reads the single-sample targets, 1 to 3
// the multisampled ones with the coverage texture.
// Placeholder: declares each program's bindings and writes nothing.
#extension GL_EXT_ray_query : require
#include "bindings.glsl"
#include "global_constants.glsl"

#if defined(INIT_ARGS)
layout(local_size_x = 1) in;
QEL_BUFFER_RW(0, _IndirectDispatchArgs0RW)
QEL_BUFFER_RW(1, _IndirectDispatchArgs1RW)
#else
layout(local_size_x = 8, local_size_y = 8) in;  // one group per 8 x 8 tile
QEL_PUSH_WORDS
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
#endif

#if defined(TILE_CDF)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(2, _VBufferTexture)
QEL_UTEXTURE(3, _GBuffer0Texture)
QEL_TEXTURE(4, _DepthTexture)
#else
QEL_UTEXTURE_MS(2, _GBuffer0TextureMS)
QEL_TEXTURE(3, _CoverageTexture)
QEL_TEXTURE_MS(4, _DepthTextureMS)
#endif
QEL_BUFFER(5, _EnvMapDataBuffer)
QEL_BUFFER(6, _EnvMapCDFBuffer)
QEL_BUFFER(7, _TileBuffer)
QEL_BUFFER_RW(8, _TileCDFBufferRW)

#elif defined(SHADE)
QEL_BUFFER(2, _VertexBuffer)
QEL_BUFFER(3, _MeshletBuffer)
QEL_BUFFER(4, _InstanceBuffer)
QEL_BUFFER(5, _EntityBuffer)
QEL_BUFFER(6, _MaterialBuffer)
QEL_BUFFER(7, _LightBuffer)
QEL_ACCELERATION(8, _RTAS)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(9, _VBufferTexture)
QEL_UTEXTURE(10, _GBuffer0Texture)
QEL_UTEXTURE(11, _GBuffer1Texture)
#else
QEL_UTEXTURE_MS(9, _VBufferTextureMS)
QEL_UTEXTURE_MS(10, _GBuffer0TextureMS)
QEL_UTEXTURE_MS(11, _GBuffer1TextureMS)
QEL_TEXTURE(12, _CoverageTexture)
#endif
QEL_IMAGE(13, r11f_g11f_b10f, _ColorTextureRW)

#elif defined(TRACE)
QEL_BUFFER(2, _VertexBuffer)
QEL_BUFFER(3, _MeshletBuffer)
QEL_BUFFER(4, _InstanceBuffer)
QEL_BUFFER(5, _EntityBuffer)
QEL_BUFFER(6, _MaterialBuffer)
QEL_BUFFER(7, _LightBuffer)
QEL_BUFFER(8, _EnvMapDataBuffer)
QEL_ACCELERATION(9, _RTAS)
QEL_BINDLESS_2D(10)
QEL_BINDLESS_CUBE(11)
QEL_BUFFER(12, _EnvMapCDFBuffer)
QEL_BINDLESS_SAMPLERS(13)
QEL_BUFFER(14, _Rank1Buffer)
QEL_BUFFER(15, _ScramblingKeyBuffer)
QEL_BUFFER(16, _LDBNOffsetBuffer)
QEL_TEXTURE(17, _FGDTexture)
QEL_SAMPLER(18, _FGDSampler)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(19, _VBufferTexture)
QEL_UTEXTURE(20, _GBuffer0Texture)
#else
QEL_UTEXTURE_MS(19, _VBufferTextureMS)
QEL_UTEXTURE_MS(20, _GBuffer0TextureMS)
QEL_TEXTURE(21, _CoverageTexture)
#endif
QEL_IMAGE(22, r11f_g11f_b10f, _ColorTextureRW)
QEL_BUFFER(23, _TileBuffer)
QEL_BUFFER(24, _EnvMapTileCDFBuffer)

#elif defined(CLASSIFY_TILES)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(2, _VBufferTexture)
#else
QEL_UTEXTURE_MS(2, _VBufferTextureMS)
#endif
QEL_BUFFER_RW(3, _IndirectDispatchArgsRW)
QEL_BUFFER_RW(4, _TileBufferRW)

#elif defined(SIGNAL)
QEL_TEXTURE(2, _SignalBuffer)
QEL_TEXTURE(3, _DepthTexture)
QEL_BUFFER_RW(4, _TileBuffeRW)  // the name as the pass binds it
QEL_BUFFER_RW(5, _IndirectDispatchArgsRW)

#elif !defined(INIT_ARGS)
#error "fast_path_tracer.comp: no program chosen"
#endif

void main() {}
