// Declaration helpers of the renderer's programs. Every resource is bound by name: a storage
// buffer by its block type name, a uniform block by its type name after "Block", images,
// textures, samplers and acceleration structures by variable name. All resources live in
// set 0 but the 2D table's later arrays (QEL_BINDLESS_2D); each program numbers its own bindings.
#ifndef QEL_BINDINGS_GLSL
#define QEL_BINDINGS_GLSL

#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_scalar_block_layout : require

// Storage buffers seen as words; programs that use the records declare them with the record
// headers instead.
#define QEL_BUFFER(b, Name) \
    layout(set = 0, binding = b, std430) readonly buffer Name { uint Name##_words[]; };
#define QEL_BUFFER_RW(b, Name) \
    layout(set = 0, binding = b, std430) buffer Name { uint Name##_words[]; };

#define QEL_TEXTURE(b, Name) layout(set = 0, binding = b) uniform texture2D Name;
#define QEL_UTEXTURE(b, Name) layout(set = 0, binding = b) uniform utexture2D Name;
#define QEL_TEXTURE_MS(b, Name) layout(set = 0, binding = b) uniform texture2DMS Name;
#define QEL_UTEXTURE_MS(b, Name) layout(set = 0, binding = b) uniform utexture2DMS Name;
#define QEL_SAMPLER(b, Name) layout(set = 0, binding = b) uniform sampler Name;

// Storage images declare the format of the target they write.
#define QEL_IMAGE(b, format, Name) layout(set = 0, binding = b, format) uniform image2D Name;
#define QEL_UIMAGE(b, format, Name) layout(set = 0, binding = b, format) uniform uimage2D Name;

// The texture manager's bindless tables. The 2D table spans eight arrays of 512 (an array binding
// holds 512): its first 512 textures at binding b of set 0, the next ones in sets 1 to 7, whose
// sets the engine allocates only once a scene has textures for them. Read it through the
// bindless_2d helpers (bindless_2d.glsl), which pick the array.
#define QEL_BINDLESS_2D_ARRAY(k) layout(set = k, binding = 0) uniform texture2D _BindlessTextures2D_##k[];
#define QEL_BINDLESS_2D(b)                                                                                      \
    layout(set = 0, binding = b) uniform texture2D _BindlessTextures2D[];                                       \
    QEL_BINDLESS_2D_ARRAY(1) QEL_BINDLESS_2D_ARRAY(2) QEL_BINDLESS_2D_ARRAY(3) QEL_BINDLESS_2D_ARRAY(4)         \
    QEL_BINDLESS_2D_ARRAY(5) QEL_BINDLESS_2D_ARRAY(6) QEL_BINDLESS_2D_ARRAY(7)
#define QEL_BINDLESS_3D(b) layout(set = 0, binding = b) uniform texture3D _BindlessTextures3D[];
#define QEL_BINDLESS_CUBE(b) layout(set = 0, binding = b) uniform textureCube _BindlessTexturesCube[];
#define QEL_BINDLESS_SAMPLERS(b) layout(set = 0, binding = b) uniform sampler _BindlessSamplers[];

// Needs GL_EXT_ray_query (compute, fragment) or GL_EXT_ray_tracing (ray-tracing stages).
#define QEL_ACCELERATION(b, Name) layout(set = 0, binding = b) uniform accelerationStructureEXT Name;

// The most workgroups a dispatch launches along x on every device (kDispatchRowGroups, dispatch_rows
// in gpu/gpu_types.h): a longer dispatch runs as rows of at most that many (cmdb_dispatch_rows
// records a direct one with its rows along z; a program that writes an indirect record grows it
// in rows of kDispatchRowGroups), and the program takes its flat workgroup index from its row
// (gl_WorkGroupID.y or .z) with QEL_FLAT_GROUP, reading the row's width from gl_NumWorkGroups.x.
const uint kDispatchRowGroups = 65535u;
#define QEL_FLAT_GROUP(row) ((row) * gl_NumWorkGroups.x + gl_WorkGroupID.x)
// The flat index of the invocation over the rows, one per lane along x of each flat group.
#define QEL_FLAT_INVOCATION(row) (QEL_FLAT_GROUP(row) * gl_WorkGroupSize.x + gl_LocalInvocationID.x)

// The 64-byte push-constant block every pipeline may carry; each pass fixes its leading words.
// The last word is the frame's camera slot in "_CameraBuffer" (the value of "_GlobalCB".cameraSlot)
// for the programs that index the camera buffer per invocation: read from the push constants, the
// index is the same for every invocation by construction, so compilers load the camera's fields
// once per group of invocations instead of once per invocation. A program with a push block of
// its own puts QEL_PUSH_CAMERA_SLOT last in it; every program reads the slot as
// QEL_FRAME_CAMERA_SLOT, but the classification programs, which serve several views at once and
// read one slot per view from their own block.
#define QEL_PUSH_CAMERA_SLOT layout(offset = 60) uint cameraSlot;
#define QEL_PUSH_WORDS layout(push_constant) uniform PushConstants { uint words[15]; QEL_PUSH_CAMERA_SLOT } pc;
#define QEL_FRAME_CAMERA_SLOT (pc.cameraSlot)
// The sky and forward programs (QEL_PUSH_WORDS) read the frame's environment map ("_GlobalCB"'s
// envMapIndex; negative: none) from the word before the camera slot, so that the views of a span,
// which share one "_GlobalCB", may each see their own; the passes push it there (bind_view).
#define QEL_FRAME_ENV_MAP_INDEX int(pc.words[14])

#endif
