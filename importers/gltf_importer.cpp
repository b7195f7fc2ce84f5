// The one unit that compiles tinygltf: its JSON reader is nlohmann-json; images are never
// decoded or read here (the texture stages do that).
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "importers/gltf_importer.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/asset_system.h"
#include "asset_system/scene/json_support.h"
#include "core/log.h"
#include "core/math.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "importers/import_support.h"
#include "importers/mesh_normals.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";

// Images found inside a binary file: their bytes, copied (the reader may hand over a temporary),
// and the in-memory texture assets registered for them.
struct EmbeddedImages {
    std::string path;
    // Set by load before parsing, because store_embedded_image checks each image's view against it
    // while the reader is still filling the document.
    const tinygltf::Model* document = nullptr;  // being read: its buffers and views come before the images
    // One separately allocated block per stored image. The texture assets hold raw pointers into
    // these bytes, so a block must not be resized or freed while such a texture is still waiting
    // to be loaded.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> blocks;
    // Only ids that create_asset returned as non-zero. free_payload walks this list to drop the
    // ones nobody loaded.
    std::vector<AssetId> textures;
};

}  // namespace

// The load stage's payload.
struct GltfLoadPayload {
    // Kept so that free_payload can return the record to the allocator it came from.
    Allocator* allocator;
    tinygltf::TinyGLTF loader;
    // Material handles and the import stage point into this document, so it has to stay in place
    // until import has finished with it.
    tinygltf::Model document;
    EmbeddedImages embedded;

    explicit GltfLoadPayload(Allocator& a) : allocator(&a) {}
};

namespace gltf_importer {

namespace {

// What import passes to import_material through a DataBuffer. Both pointers borrow from the load
// payload's document, so a handle is worthless once free_payload has run.
struct GltfMaterialHandle {
    const tinygltf::Material* material;
    const tinygltf::Model* document;
};

// One placement of a mesh in the scene. A mesh used by three nodes gives three instances, and
// import writes its vertices out three times, each with its own transform.
struct GltfInstance {
    // Index into the document's meshes. The node walk only rules out negative values; import
    // checks the upper end.
    int32_t mesh;
    // Row-vector convention: a point is multiplied from the left, and the translation sits in the
    // last row.
    float4x4 world;
    float3x3 normalMatrix;
};

// Identifies a source vertex. The instance is part of the key because vertices are stored already
// transformed, and the primitive because each primitive has its own index space.
struct GltfVertexKey {
    uint32_t instance;
    uint32_t primitive;
    uint32_t vertex;
    bool operator==(const GltfVertexKey& o) const {
        return instance == o.instance && primitive == o.primitive && vertex == o.vertex;
    }
};
// Packs the key into 64 bits: instance, low 16 bits of the primitive, then vertex. Instance 1,
// primitive 2, vertex 3 gives 0x0001000200000003. Bits lost for very large instance or primitive
// numbers only cause collisions, since equality compares the full fields.
struct GltfVertexKeyHash {
    size_t operator()(const GltfVertexKey& k) const {
        return size_t(((uint64_t(k.instance) << 16) | (k.primitive & 0xFFFFu)) << 32 | k.vertex);
    }
};

const float4x4 kIdentity4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const float3x3 kIdentity3{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Whether no array or object of the JSON text opens below kJsonMaxDepth levels (strings
// skipped). Checked before the reader, which recurses once per level.
bool json_nesting_within_limit(const char* text, size_t length) {
    uint32_t depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            // A character after a backslash is consumed unseen, so an escaped quote does not end
            // the string and a bracket following it is still text.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counts the level before comparing: kJsonMaxDepth nested brackets pass and one more
            // fails. Arrays and objects share the one counter, so "[{[" is depth 3.
            if (++depth > kJsonMaxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only with depth above zero, so surplus closing brackets cannot wrap the
            // unsigned counter to a huge value and reject the text.
            --depth;
        }
    }
    // Says nothing about whether the text is well formed; unbalanced or unterminated JSON passes
    // here and is left for the reader to refuse.
    return true;
}

// The JSON part of a file: the whole text, or the first chunk of a binary file.
bool document_nesting_within_limit(const std::string& bytes, bool binary) {
    if (!binary) return json_nesting_within_limit(bytes.data(), bytes.size());
    if (bytes.size() < 20 || std::memcmp(bytes.data(), "glTF", 4) != 0) return true;  // the reader reports it
    // A binary file starts with a 12-byte header, then the first chunk's 4-byte length and 4-byte
    // type, so the length is at byte 12 and the JSON begins at byte 20. The copy avoids an
    // unaligned read and takes the little-endian value as it is.
    uint32_t chunkLength = 0;
    std::memcpy(&chunkLength, bytes.data() + 12, 4);
    // The stored length may claim more than the file has, so the scan stops at the end of the
    // bytes. The size check above keeps the subtraction from going below zero.
    const size_t length = std::min<size_t>(chunkLength, bytes.size() - 20);
    return json_nesting_within_limit(bytes.data() + 20, length);
}

const char* image_extension(const std::string& mimeType) {
    if (mimeType == "image/jpeg") return "jpg";
    if (mimeType == "image/png") return "png";
    if (mimeType == "image/bmp") return "bmp";
    if (mimeType == "image/gif") return "gif";
    // An unknown type gives no extension; the asset name built in store_embedded_image then ends
    // in a bare dot.
    return "";
}

// Whether buffer view `view` exists and lies inside its buffer (offset + length in 64 bits).
bool image_view_within_buffer(const tinygltf::Model& document, int view) {
    if (view < 0 || size_t(view) >= document.bufferViews.size()) return false;
    const tinygltf::BufferView& v = document.bufferViews[size_t(view)];
    if (v.buffer < 0 || size_t(v.buffer) >= document.buffers.size()) return false;
    const uint64_t end = uint64_t(v.byteOffset) + uint64_t(v.byteLength);
    // The first comparison catches a sum that wrapped past 64 bits. With a 100-byte buffer, offset
    // 60 and length 40 end at 100 and pass; length 41 is refused.
    return end >= v.byteOffset && end <= document.buffers[size_t(v.buffer)].data.size();
}

// The reader's image callback for binary files: copies the bytes into the payload and registers
// them as an in-memory texture, not loaded yet.
bool store_embedded_image(tinygltf::Image* image, const int index, std::string*, std::string*, int, int,
                          const unsigned char* bytes, int size, void* user) {
    if (bytes == nullptr || size <= 0) return false;
    // The user pointer is the record's embedded member, handed over in load, so it lives as long
    // as the document being read.
    EmbeddedImages& embedded = *static_cast<EmbeddedImages*>(user);
    // The reader hands a view's bytes on without checking the view against its buffer: an image
    // that claims more than its buffer holds is skipped, never copied. (A data URI's bytes are
    // the reader's own decoded copy.)
    if (image->bufferView >= 0 && !image_view_within_buffer(*embedded.document, image->bufferView)) {
        QEL_LOG_WARNING(kCategory, "GLB file %s: image %d lies outside its buffer and was skipped.",
                        embedded.path.c_str(), index);
        // Returning true tells the reader to carry on, so one bad image costs its texture and not
        // the whole model. Its uri is left as it was and no asset is registered.
        return true;
    }
    // The index keeps names apart when images share a name or have none. For "a.glb", image 2
    // named "wood" of type image/png becomes "a.glb_embed_image_2_wood.png".
    std::string name = embedded.path + "_embed_image_" + std::to_string(index);
    if (!image->name.empty()) name += "_" + image->name;
    name += ".";
    name += image_extension(image->mimeType);
    // import_material looks textures up by the image's uri, so writing the asset name here is what
    // links a material to its embedded image.
    image->uri = name;
    embedded.blocks.push_back(std::make_unique<std::vector<uint8_t>>(bytes, bytes + size));
    // Points at the stored copy, not at the reader's bytes, which may be gone when the callback
    // returns.
    const DataBuffer initial{uint32_t(size), embedded.blocks.back()->data()};
    const AssetId id = Singleton<AssetDB>::get()->create_asset(name.c_str(), EAssetType::Texture, &initial,
                                                               uint32_t(ETextureLoadFlags::InMemory), false);
    if (id != 0) embedded.textures.push_back(id);
    return true;
}

// '\' in buffer uris is a separator.
std::string expand_file_path(const std::string& path, void*) { return file_name_from_model(path.c_str()); }

// Releases the embedded textures that no material loaded (they still point at the payload's
// copies), then frees the payload.
void free_payload(GltfLoadPayload* payload) {
    // The textures go first, while the blocks they point at still exist; freeing the record
    // destroys those blocks. Used both when load fails and by import on its way out.
    AssetDB* db = Singleton<AssetDB>::get();
    for (AssetId id : payload->embedded.textures) {
        if (db != nullptr && db->get_entry(id)->status == EAssetStatus::Created) db->release_asset(id, true);
    }
    allocator_delete(*payload->allocator, payload);
}

float4x4 node_local_transform(const tinygltf::Node& node) {
    // A full matrix takes precedence over the separate translation, rotation and scale. glTF
    // stores it by columns, and reading each group of four as a row transposes it into the
    // row-vector form used here: elements 12 to 14, the translation, land in the last row.
    if (node.matrix.size() == 16) {
        float4x4 m;
        for (int r = 0; r < 4; ++r) {
            m.rows[r] = float4(float(node.matrix[4 * r]), float(node.matrix[4 * r + 1]), float(node.matrix[4 * r + 2]),
                               float(node.matrix[4 * r + 3]));
        }
        return m;
    }
    // Each part that is missing, or has the wrong number of values, keeps its identity value, so a
    // node with no transform gives the identity matrix.
    float3 t(0.0f, 0.0f, 0.0f), s(1.0f, 1.0f, 1.0f);
    quaternion q{0.0f, 0.0f, 0.0f, 1.0f};
    if (node.translation.size() == 3) t = float3(float(node.translation[0]), float(node.translation[1]), float(node.translation[2]));
    if (node.rotation.size() == 4)
        q = quaternion{float(node.rotation[0]), float(node.rotation[1]), float(node.rotation[2]), float(node.rotation[3])};
    if (node.scale.size() == 3) s = float3(float(node.scale[0]), float(node.scale[1]), float(node.scale[2]));
    return float4x4_from_trs(t, q, s);
}

// Transpose of the inverse of the upper-left 3x3 of W, inverted in double precision so small
// scales keep their normals; a singular W gives its own 3x3 (normals are normalised later).
float3x3 normal_matrix(const float4x4& w) {
    // Doubles matter for the determinant: a uniform scale of 1e-13 gives 1e-39, below the normal
    // range of a float but well inside that of a double.
    double m[3][3];
    for (int r = 0; r < 3; ++r) {
        m[r][0] = w.rows[r].x;
        m[r][1] = w.rows[r].y;
        m[r][2] = w.rows[r].z;
    }
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    // Also catches infinite or NaN entries, which would otherwise spread through the division into
    // every normal of the instance.
    if (det == 0.0 || !std::isfinite(det)) {
        return float3x3(float3(w.rows[0].x, w.rows[0].y, w.rows[0].z), float3(w.rows[1].x, w.rows[1].y, w.rows[1].z),
                        float3(w.rows[2].x, w.rows[2].y, w.rows[2].z));
    }
    // inverse = adjugate / det; its transpose is the cofactor matrix / det.
    const double cof[3][3] = {
        {c00, c01, c02},
        {m[0][2] * m[2][1] - m[0][1] * m[2][2], m[0][0] * m[2][2] - m[0][2] * m[2][0], m[0][1] * m[2][0] - m[0][0] * m[2][1]},
        {m[0][1] * m[1][2] - m[0][2] * m[1][1], m[0][2] * m[1][0] - m[0][0] * m[1][2], m[0][0] * m[1][1] - m[0][1] * m[1][0]},
    };
    float3x3 out;
    for (int r = 0; r < 3; ++r) {
        // For a scale of (2, 1, 1) the determinant is 2 and the cofactors are diagonal (1, 2, 2),
        // so the result is diagonal (0.5, 1, 1): normals shrink along the stretched axis and so
        // stay perpendicular to the surface.
        out.rows[r] = float3(float(cof[r][0] / det), float(cof[r][1] / det), float(cof[r][2] / det));
    }
    return out;
}

// The node walk from one root, depth first in child order, without recursion. A child that is
// already on the path from the root (a loop in the node graph) is not entered again.
void collect_node_instances(const tinygltf::Model& document, int root, const float4x4& parent,
                            std::vector<GltfInstance>& instances) {
    const int nodeCount = int(document.nodes.size());
    if (root < 0 || root >= nodeCount) return;
    struct Frame {
        int node;
        float4x4 world;
        size_t nextChild;
    };
    // Marks only the nodes on the current path, not all nodes visited. A node reached through two
    // different parents is therefore instanced twice, while one that reaches itself is stopped.
    std::vector<uint8_t> onPath(size_t(nodeCount), 0);
    std::vector<Frame> stack;
    bool loopReported = false;
    auto enter = [&](int index, const float4x4& parentWorld) {
        const tinygltf::Node& node = document.nodes[size_t(index)];
        // With row vectors the local transform is applied first, so it stands on the left of the
        // parent's world matrix.
        const float4x4 world = float4x4_mul(node_local_transform(node), parentWorld);
        // Nodes without a mesh add no instance but are still pushed, because their children
        // inherit their transform.
        if (node.mesh >= 0) instances.push_back(GltfInstance{node.mesh, world, normal_matrix(world)});
        onPath[size_t(index)] = 1;
        stack.push_back(Frame{index, world, 0});
    };
    enter(root, parent);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const tinygltf::Node& node = document.nodes[size_t(frame.node)];
        if (frame.nextChild == node.children.size()) {
            // The mark is cleared on leaving, so that a sibling branch may enter the same node
            // again.
            onPath[size_t(frame.node)] = 0;
            stack.pop_back();
            continue;
        }
        // The counter moves on before the child is checked; otherwise a child that is skipped
        // below would be looked at forever.
        const int child = node.children[frame.nextChild++];
        if (child < 0 || child >= nodeCount) continue;
        if (onPath[size_t(child)] != 0) {
            if (!loopReported) QEL_LOG_WARNING(kCategory, "glTF node %d is its own ancestor; the loop is not followed.", child);
            loopReported = true;
            continue;
        }
        // A copy, because frame refers into the stack and entering the child pushes onto it, which
        // may move the elements.
        const float4x4 world = frame.world;
        enter(child, world);
    }
}

size_t component_size(int type) {
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
        case TINYGLTF_COMPONENT_TYPE_INT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
        case TINYGLTF_COMPONENT_TYPE_DOUBLE: return 8;
        // Zero marks an unknown type; locate_accessor turns it into a refusal before anything is
        // divided by it.
        default: return 0;
    }
}

size_t component_count(int type) {
    switch (type) {
        case TINYGLTF_TYPE_SCALAR: return 1;
        case TINYGLTF_TYPE_VEC2: return 2;
        case TINYGLTF_TYPE_VEC3: return 3;
        case TINYGLTF_TYPE_VEC4:
        case TINYGLTF_TYPE_MAT2: return 4;
        case TINYGLTF_TYPE_MAT3: return 9;
        case TINYGLTF_TYPE_MAT4: return 16;
        default: return 0;
    }
}

// Where an accessor's elements lie: the first byte and the stride, once the accessor is known
// to have a view inside its buffer and every element inside the view.
struct AccessorSpan {
    const uint8_t* first = nullptr;
    size_t stride = 0;
    size_t elementBytes = 0;
};

// The gate before any raw read: out is written only on success, and the read loops that follow do
// no bounds checks of their own. With packed set the view's stride is ignored and the elements are
// taken as adjacent, as import asks for indices.
bool locate_accessor(const tinygltf::Model& document, const tinygltf::Accessor& accessor, bool packed, AccessorSpan& out) {
    const size_t elementBytes = component_size(accessor.componentType) * component_count(accessor.type);
    if (elementBytes == 0) return false;
    if (accessor.bufferView < 0 || size_t(accessor.bufferView) >= document.bufferViews.size()) return false;
    const tinygltf::BufferView& view = document.bufferViews[size_t(accessor.bufferView)];
    if (view.buffer < 0 || size_t(view.buffer) >= document.buffers.size()) return false;
    const tinygltf::Buffer& buffer = document.buffers[size_t(view.buffer)];
    // Compares the length with what remains after the offset instead of adding the two, so large
    // values cannot wrap around.
    if (view.byteOffset > buffer.data.size() || view.byteLength > buffer.data.size() - view.byteOffset) return false;
    const size_t componentBytes = component_size(accessor.componentType);
    size_t stride = packed ? elementBytes : view.byteStride;
    // A stride of zero in the view means tightly packed elements.
    if (stride == 0) stride = elementBytes;
    // Strides that would break component alignment are refused, for example 14 bytes for 4-byte
    // floats.
    if (stride % componentBytes != 0) return false;
    if (accessor.count > 0) {
        // Start of the last element, relative to the view. It may wrap for a huge count, but the
        // test below rules that out before the value is used.
        const size_t last = accessor.byteOffset + stride * (accessor.count - 1);
        // The order matters: each test makes the next subtraction valid. For three packed float
        // VEC3 in a 36-byte view, last is 24 and the remaining 12 bytes are just enough; a fourth
        // element would start at 36 with nothing left and is refused.
        if (accessor.byteOffset > view.byteLength || (accessor.count - 1) > (SIZE_MAX - accessor.byteOffset) / stride ||
            last > view.byteLength || elementBytes > view.byteLength - last)
            return false;
    }
    out = AccessorSpan{buffer.data.data() + view.byteOffset + accessor.byteOffset, stride, elementBytes};
    return true;
}

// Every component of every element as float (float or double accessors).
void read_accessor_floats(const AccessorSpan& span, const tinygltf::Accessor& accessor, std::vector<float>& out) {
    const size_t components = component_count(accessor.type);
    out.resize(components * accessor.count);
    for (size_t e = 0; e < accessor.count; ++e) {
        // Strides over interleaved data but writes without gaps: component 1 of VEC3 element 2
        // goes to out[7]. The copies go through memcpy because the file does not guarantee aligned
        // addresses.
        const uint8_t* element = span.first + span.stride * e;
        for (size_t c = 0; c < components; ++c) {
            if (accessor.componentType == TINYGLTF_COMPONENT_TYPE_DOUBLE) {
                double d;
                std::memcpy(&d, element + 8 * c, 8);
                out[components * e + c] = float(d);
            } else {
                std::memcpy(&out[components * e + c], element + 4 * c, 4);
            }
        }
    }
}

bool is_float_type(int componentType) {
    return componentType == TINYGLTF_COMPONENT_TYPE_FLOAT || componentType == TINYGLTF_COMPONENT_TYPE_DOUBLE;
}

// The caller treats the outcomes differently. Invalid drops the primitive for any attribute;
// Skipped, a type that is not floating point, drops it only for positions.
enum class EAttribute { Read, Absent, Skipped, Invalid };

// Reads a float attribute. Invalid: the accessor lies outside its data.
EAttribute read_attribute(const tinygltf::Model& document, const tinygltf::Primitive& primitive, const char* name,
                          std::vector<float>& out, int& componentType) {
    // The caller reuses its vectors between primitives, so anything but Read has to leave an empty
    // list rather than the previous primitive's values.
    out.clear();
    auto it = primitive.attributes.find(name);
    if (it == primitive.attributes.end()) return EAttribute::Absent;
    if (it->second < 0 || size_t(it->second) >= document.accessors.size()) return EAttribute::Invalid;
    const tinygltf::Accessor& accessor = document.accessors[size_t(it->second)];
    // Stored before the type test, so that the caller can name the unsupported type in its
    // warning.
    componentType = accessor.componentType;
    if (!is_float_type(accessor.componentType)) return EAttribute::Skipped;
    AccessorSpan span;
    if (!locate_accessor(document, accessor, false, span)) return EAttribute::Invalid;
    read_accessor_floats(span, accessor, out);
    return EAttribute::Read;
}

void read_anisotropy(const tinygltf::Material& material, MaterialAsset* out) {
    auto extension = material.extensions.find("KHR_materials_anisotropy");
    if (extension == material.extensions.end() || !extension->second.IsObject()) return;
    const tinygltf::Value& value = extension->second;
    if (!value.Has("anisotropyStrength")) return;
    const tinygltf::Value& strength = value.Get("anisotropyStrength");
    if (strength.IsNumber()) {
        const float s = float(strength.GetNumberAsDouble());
        if (s != 0.0f || std::isnan(s)) {
            out->features = EMaterialFeatures::Anisotropy;
            // Strength is capped at 0.95, so a file's 1.0 arrives as 0.95. A strength of exactly
            // zero leaves the feature off.
            out->anisotropy = s > 0.95f ? 0.95f : s;
        }
    }
    if (!value.Has("anisotropyRotation")) return;
    const tinygltf::Value& rotation = value.Get("anisotropyRotation");
    if (!rotation.IsNumber()) return;
    const float r = float(rotation.GetNumberAsDouble());
    const float halfPi = 1.5707964f;
    // Only a quarter turn either way is honoured, and it is expressed as a sign: strength 0.5 with
    // rotation 1.5707964 becomes -0.5. Other angles leave the value unchanged. This must come
    // after the strength has been stored.
    if (std::fabs(r - halfPi) <= 1e-6f || std::fabs(r + halfPi) <= 1e-6f) out->anisotropy = -out->anisotropy;
}

}  // namespace

// First stage: reads the file into memory, checks its nesting, and parses it into a new record. On
// success the record passes to the caller through payload and import takes it back and frees it;
// on failure payload is not touched.
bool load(const char* path, const char*, DataBuffer* payload) {
    const bool binary = std::strlen(path) > 3 && std::strstr(path, ".glb") != nullptr;
    std::string bytes;
    {
        std::ifstream file(path, std::ios::binary);
        if (file) {
            std::ostringstream content;
            content << file.rdbuf();
            bytes = content.str();
        }
    }
    // Comes before the record is allocated, so this exit has nothing to free. A file that could
    // not be opened gives empty bytes, which pass here and are refused by the reader below.
    if (!document_nesting_within_limit(bytes, binary)) {
        QEL_LOG_WARNING(kCategory, "TinyGLTF: %s", kJsonTooDeepMessage);
        return false;
    }
    GltfLoadPayload* record = allocator_new<GltfLoadPayload>(asset_db_allocator(), asset_db_allocator());
    if (record == nullptr) return false;
    record->embedded.path = path;
    // Points at a member of the same record, so the record must not be copied or moved after this.
    record->embedded.document = &record->document;
    // Standard file functions except for path expansion, which goes through expand_file_path so
    // that external buffers are found by their adjusted name.
    tinygltf::FsCallbacks fs{&tinygltf::FileExists, &expand_file_path, &tinygltf::ReadWholeFile, &tinygltf::WriteWholeFile,
                             nullptr};
    record->loader.SetFsCallbacks(fs);
    const std::string text(path);
    const size_t slash = text.find_last_of("/\\");
    // The folder against which the reader resolves external buffers: "models/car.gltf" gives
    // "models", and a bare file name gives an empty string.
    const std::string baseDir = slash == std::string::npos ? std::string() : text.substr(0, slash);

    std::string error, warning;
    bool ok;
    if (binary) {
        // The callback must be set before parsing, since images are delivered to it during the
        // load call.
        record->loader.SetImageLoader(&store_embedded_image, &record->embedded);
        ok = record->loader.LoadBinaryFromMemory(&record->document, &error, &warning,
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 unsigned(bytes.size()), baseDir);
    } else {
        ok = record->loader.LoadASCIIFromString(&record->document, &error, &warning, bytes.data(), unsigned(bytes.size()),
                                                baseDir);
    }
    if (!ok) {
        if (!error.empty()) QEL_LOG_WARNING(kCategory, "TinyGLTF: %s", error.c_str());
        // Parsing can fail after some images were registered, so the record is released through
        // free_payload, which also drops those textures.
        free_payload(record);
        return false;
    }
    if (!warning.empty()) QEL_LOG_WARNING(kCategory, "TinyGLTF Warning: %s", warning.c_str());
    *payload = DataBuffer{uint32_t(sizeof(GltfLoadPayload)), record};
    return true;
}

// Second stage: creates the materials, flattens the node tree into instances, and writes every
// instance's triangles into one mesh in world space. The record is needed until the geometry has
// been read; finish_import then receives the mesh and the triangle lists.
bool import(const char* directory, bool convert, DataBuffer* payload) {
    GltfLoadPayload* record = static_cast<GltfLoadPayload*>(payload->data);
    if (record == nullptr) return false;
    *payload = DataBuffer{};  // from here on the record is freed on every path
    const tinygltf::Model& document = record->document;
    MeshAsset* mesh = new_import_mesh();
    if (mesh == nullptr) {
        free_payload(record);
        return false;
    }

    // Materials, one submesh each. An unnamed material is named by its index ("unnamed_<i>"), so
    // two unnamed materials of one file stay two assets.
    for (size_t i = 0; i < document.materials.size(); ++i) {
        const tinygltf::Material& material = document.materials[i];
        // Lives on this stack frame and borrows from the document, so it is valid for this pass of
        // the loop only.
        GltfMaterialHandle handle{&material, &document};
        const DataBuffer data{uint32_t(sizeof handle), &handle};
        const std::string name = material.name.empty() ? "unnamed_" + std::to_string(i) : material.name;
        // Materials are appended in file order, so a primitive's material index serves directly as
        // its submesh index.
        mesh->mMaterials.push_back(
            create_importer_material("gltf", record->embedded.path.c_str(), name.c_str(), directory, data));
    }
    if (document.materials.empty()) mesh->mMaterials.push_back(create_default_material().id);
    // Never zero: without materials the default one gets a single submesh, which is what makes
    // index 0 a valid fallback for primitives below.
    const uint32_t submeshCount = document.materials.empty() ? 1u : uint32_t(document.materials.size());
    mesh->mSubmeshes.resize(submeshCount);

    std::vector<GltfInstance> instances;
    instances.reserve(std::max<size_t>(document.meshes.size(), 10));
    for (const tinygltf::Scene& scene : document.scenes) {
        // All scenes are merged into one mesh, and a root listed in two scenes is placed twice.
        for (int root : scene.nodes) collect_node_instances(document, root, kIdentity4, instances);
    }
    // No node places a mesh, so each mesh is taken once, untransformed, rather than importing
    // nothing.
    if (instances.empty()) {
        for (size_t m = 0; m < document.meshes.size(); ++m) instances.push_back(GltfInstance{int32_t(m), kIdentity4, kIdentity3});
    }

    Allocator& work = *memory_globals::default_allocator();
    Vector<uint32_t> triangles(work);
    Vector<uint32_t> triangleSubmeshes(work);
    // Maps a source vertex to its place in the mesh, so that triangles share vertices. A quad with
    // indices 0 1 2 0 2 3 makes six triangle entries but only four vertices.
    std::unordered_map<GltfVertexKey, uint32_t, GltfVertexKeyHash> vertexMap;
    std::vector<float> positions, normals, uvs;
    std::vector<uint32_t> indices;
    bool normalsMissing = false;
    // Positions and normals go through the same mapping, so they stay consistent with each other.
    auto axis = [convert](const float3& v) { return convert ? float3_z_up_to_y_up_a(v) : float3_y_up_to_y_up_a(v); };

    for (uint32_t j = 0; j < instances.size(); ++j) {
        const GltfInstance& instance = instances[j];
        if (instance.mesh < 0 || size_t(instance.mesh) >= document.meshes.size()) continue;
        const tinygltf::Mesh& gltfMesh = document.meshes[size_t(instance.mesh)];
        for (uint32_t h = 0; h < gltfMesh.primitives.size(); ++h) {
            const tinygltf::Primitive& primitive = gltfMesh.primitives[h];
            int32_t material = primitive.material;
            // Covers both a primitive without a material, which has -1, and an index beyond the
            // list.
            if (material < 0 || uint32_t(material) >= submeshCount) material = 0;

            auto invalid = [&](const char* what) {
                QEL_LOG_WARNING(kCategory,
                                "glTF mesh %d primitive %u: the %s accessor lies outside its buffer; the primitive is "
                                "skipped: %s",
                                instance.mesh, h, what, record->embedded.path.c_str());
            };
            // Shared by the three reads below, so it describes the position type only until the
            // next read_attribute call.
            int componentType = 0;
            const EAttribute position = read_attribute(document, primitive, "POSITION", positions, componentType);
            if (position == EAttribute::Skipped) {
                QEL_LOG_WARNING(kCategory, "Unsupported position component type: %d", componentType);
                continue;
            }
            if (position == EAttribute::Invalid) {
                invalid("POSITION");
                continue;
            }
            const EAttribute normal = read_attribute(document, primitive, "NORMAL", normals, componentType);
            if (normal == EAttribute::Invalid) {
                invalid("NORMAL");
                continue;
            }
            const EAttribute uv = read_attribute(document, primitive, "TEXCOORD_0", uvs, componentType);
            if (uv == EAttribute::Invalid) {
                invalid("TEXCOORD_0");
                continue;
            }

            indices.clear();
            if (primitive.indices < 0) {
                // Without an index accessor the vertices are used in order: nine position floats
                // give indices 0, 1 and 2.
                for (uint32_t i = 0; i < positions.size() / 3; ++i) indices.push_back(i);
            } else {
                if (size_t(primitive.indices) >= document.accessors.size()) {
                    invalid("index");
                    continue;
                }
                const tinygltf::Accessor& accessor = document.accessors[size_t(primitive.indices)];
                const int type = accessor.componentType;
                if (type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
                    type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) {
                    QEL_LOG_WARNING(kCategory, "Unsupported index component type: %d", type);
                    continue;
                }
                AccessorSpan span;
                if (!locate_accessor(document, accessor, /* packed= */ true, span)) {
                    invalid("index");
                    continue;
                }
                indices.resize(accessor.count);
                for (size_t i = 0; i < accessor.count; ++i) {
                    const uint8_t* at = span.first + span.stride * i;
                    if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE) {
                        indices[i] = *at;
                    } else if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) {
                        uint16_t v;
                        std::memcpy(&v, at, 2);
                        indices[i] = v;
                    } else {
                        // All three index widths are widened to 32 bits, so the triangle loop need
                        // not know the source type.
                        std::memcpy(&indices[i], at, 4);
                    }
                }
            }
            // Recorded only after the checks above, so a primitive that was skipped does not
            // trigger the fallback normals.
            if (normal == EAttribute::Absent) normalsMissing = true;

            // Takes only whole triples: seven indices give two triangles and the last index is
            // dropped.
            for (size_t t = 0; 3 * t + 2 < indices.size(); ++t) {
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint32_t v = indices[3 * t + c];
                    // The size is read before any vertex is appended, so a new key gets exactly
                    // the slot that emplace_back fills next. A known key leaves the map alone and
                    // returns its earlier slot.
                    auto [it, added] = vertexMap.emplace(GltfVertexKey{j, h, v}, mesh->mVertices.size());
                    if (added) {
                        MeshVertex& out = mesh->mVertices.emplace_back();
                        // An index past the data still gets a vertex, with its position left at
                        // the default, so triangle and vertex counts stay in step. Widening to
                        // size_t matters: in 32 bits, 3 * 0x55555556 would wrap to 2 and pass the
                        // test.
                        if (3 * size_t(v) + 2 < positions.size()) {
                            const float* p = &positions[3 * size_t(v)];
                            // The fourth component is 1 so that the matrix's translation row takes
                            // effect.
                            const float4 world = float4_mul_float4x4(float4(p[0], p[1], p[2], 1.0f), instance.world);
                            out.set_position(axis(float3(world.x, world.y, world.z)));
                        }
                        if (!normals.empty() && 3 * size_t(v) + 2 < normals.size()) {
                            const float* n = &normals[3 * size_t(v)];
                            float3 world = float3_mul_float3x3(float3(n[0], n[1], n[2]), instance.normalMatrix);
                            const float length = float3_length(world);
                            // Scale in the normal matrix changes the length, so it is restored
                            // here. A zero normal stays zero instead of being divided by zero.
                            world = length > 0.0f ? world * (1.0f / length) : float3(0.0f, 0.0f, 0.0f);
                            out.set_normal(axis(world));
                        }
                        if (!uvs.empty() && 2 * size_t(v) + 1 < uvs.size()) {
                            out.set_uv(float2(uvs[2 * size_t(v)], uvs[2 * size_t(v) + 1]));
                        }
                    }
                    triangles.push_back(it->second);
                }
                // One entry per triangle, in step with each group of three in triangles;
                // finish_import receives the two lists together.
                triangleSubmeshes.push_back(uint32_t(material));
                // Counts triangles, not indices.
                mesh->mSubmeshes[uint32_t(material)].count += 1;
            }
        }
    }
    // Copied out because the next line destroys the record that holds it, and finish_import still
    // needs the path.
    const std::string path = record->embedded.path;
    free_payload(record);

    if (!finish_import(mesh, triangles, triangleSubmeshes, path.c_str(), payload)) return false;
    if (normalsMissing) {
        QEL_LOG_WARNING("GTLF Importer", "Some meshes in the gltf file had missing normals, generating fallback normals.");
        // Works on the whole mesh, not just on the primitives that lacked normals, and only after
        // finish_import has succeeded.
        compute_vertex_normals(*mesh);
    }
    return true;
}

// Fills a material from the handle that import made. The size test is the only check that the data
// is such a handle, so GltfMaterialHandle must remain what import passes.
bool import_material(MaterialAsset* out, DataBuffer* data, const char* assetName, const char* directory) {
    if (data == nullptr || data->data == nullptr || data->size != sizeof(GltfMaterialHandle)) {
        QEL_LOG_WARNING(kCategory, "GLTF material %s has no valid material handle.", assetName);
        return false;
    }
    const GltfMaterialHandle handle = *static_cast<const GltfMaterialHandle*>(data->data);
    if (handle.material == nullptr || handle.document == nullptr) {
        QEL_LOG_ERROR(kCategory, "NULL material or model passed for GLTF material %s", assetName);
        return false;
    }
    const tinygltf::Material& m = *handle.material;
    const tinygltf::Model& document = *handle.document;
    *out = MaterialAsset();
    if (m.doubleSided) out->sidedness = EMaterialSidedness::Double;
    if (m.alphaMode == "MASK") {
        out->clipping = EMaterialClipping::On;
        // A negative cutoff is ignored and the material's default stays. Alpha modes other than
        // MASK and BLEND keep the default clipping and opacity.
        if (m.alphaCutoff >= 0.0) out->cutOff = float(m.alphaCutoff);
    } else if (m.alphaMode == "BLEND") {
        out->opacity = EMaterialOpacity::Transparent;
    }
    const std::vector<double>& base = m.pbrMetallicRoughness.baseColorFactor;
    if (base.size() == 4) out->albedoColor = float4(float(base[0]), float(base[1]), float(base[2]), float(base[3]));
    out->metalness = float(m.pbrMetallicRoughness.metallicFactor);
    out->perceptualRoughness = float(m.pbrMetallicRoughness.roughnessFactor);
    if (m.emissiveFactor.size() == 3)
        out->emission = float3(float(m.emissiveFactor[0]), float(m.emissiveFactor[1]), float(m.emissiveFactor[2]));

    // Follows texture to image to uri and returns 0, meaning no texture, when either index is out
    // of range; an unused slot has index -1. For binary files the uri is the asset name written by
    // store_embedded_image.
    auto texture = [&](int index, bool srgb) -> AssetId {
        if (index < 0 || size_t(index) >= document.textures.size()) return 0;
        const int source = document.textures[size_t(index)].source;
        if (source < 0 || size_t(source) >= document.images.size()) return 0;
        return load_texture_file(file_name_from_model(document.images[size_t(source)].uri.c_str()).c_str(), directory, srgb);
    };
    // Base colour is loaded as sRGB, while the normal and metallic-roughness maps hold data rather
    // than colour and are loaded without it.
    out->albedoTexture = texture(m.pbrMetallicRoughness.baseColorTexture.index, true);
    out->normalTexture = texture(m.normalTexture.index, false);
    out->armTexture = texture(m.pbrMetallicRoughness.metallicRoughnessTexture.index, false);
    out->emissionTexture = texture(m.emissiveTexture.index, false);
    read_anisotropy(m, out);
    const DataBuffer empty{};
    // Each glTF material asks for the same sampler name; the sampler settings in the file are not
    // read.
    out->sampler = Singleton<AssetDB>::get()->create_asset("default_sampler", EAssetType::Sampler, &empty, 0, true);
    return true;
}

}  // namespace gltf_importer

}  // namespace qel
