/*
 * Moves meshes and materials between OBJ/MTL text and engine assets. obj_importer::load parses the
 * file with tinyobjloader into a heap-allocated ObjLoadPayload, and import takes that payload
 * over, builds a MeshAsset with one submesh per material and frees the payload. For each material
 * import passes on a handle pointing into the payload; import_material reads such a handle to fill
 * a MaterialAsset, relying on the -1 marks that MtlLibraryReader left during load.
 * obj_writer::write goes the other way and chooses colour text that import's conversion turns back
 * into the same bytes.
 */
#include "importers/obj_importer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "asset_system/db/asset_system.h"
#include "asset_system/db/texture_asset.h"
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

// Identifies one mesh vertex: corners that agree in all four fields share it. The shape number is
// part of the key, so vertices are never shared between shapes, even at the same position index. A
// normal or texcoord of -1 stands for none.
struct ObjVertexKey {
    int32_t shape;
    int32_t position;
    int32_t normal;
    int32_t texcoord;
    bool operator==(const ObjVertexKey& o) const {
        return shape == o.shape && position == o.position && normal == o.normal && texcoord == o.texcoord;
    }
};

struct ObjVertexKeyHash {
    // FNV-1a over the four bytes of the integer in memory order.
    static uint64_t fnv(int32_t x) {
        uint8_t bytes[4];
        std::memcpy(bytes, &x, 4);
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
        return h;
    }
    size_t operator()(const ObjVertexKey& k) const {
        // The shift between the fields makes their order count, so swapping the values of, say,
        // normal and texcoord generally changes the hash.
        return size_t(((((fnv(k.texcoord) << 1) ^ fnv(k.normal)) << 1 ^ fnv(k.position)) << 1) ^ fnv(k.shape));
    }
};

// Reads the MTL libraries an OBJ file names from the file's directory. tinyobjloader starts
// "Pr" and "Pm" at 0; each newmtl block of the library text is scanned so that a block without
// them reports -1, which tells "absent" apart from 0.
class MtlLibraryReader final : public tinyobj::MaterialReader {
public:
    explicit MtlLibraryReader(std::string directory) : mDirectory(std::move(directory)) {}

    bool operator()(const std::string& library, std::vector<tinyobj::material_t>* materials,
                    std::map<std::string, int>* names, std::string* warning, std::string* error) override {
        std::string path = file_name_from_model(library.c_str());
        // A path starting with a slash is used as it is; otherwise the directory is put in front,
        // so "a.mtl" with directory "models" opens "models/a.mtl".
        if (!mDirectory.empty() && path[0] != '/') path = mDirectory + "/" + path;
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            if (warning != nullptr) *warning += "Material file [ " + path + " ] not found.\n";
            return false;
        }
        // The text is kept whole because it is read twice: by LoadMtl and by the scan for absent
        // values.
        std::stringstream text;
        text << file.rdbuf();
        const std::string content = text.str();
        // Taken before LoadMtl appends, since an OBJ file may name several libraries and earlier
        // materials must not be touched again.
        const size_t first = materials->size();
        std::istringstream stream(content);
        tinyobj::LoadMtl(names, materials, &stream, warning, error);
        mark_absent_pbr_values(content, *materials, first);
        return true;
    }

private:
    struct Block {
        bool hasPr = false;
        bool hasPm = false;
    };

    // The reader keeps the named newmtl blocks in order: block i is material first + i.
    static void mark_absent_pbr_values(const std::string& content, std::vector<tinyobj::material_t>& materials,
                                       size_t first) {
        // For "newmtl a", "Pr 0", "newmtl b", material a keeps roughness 0 and gets metallic -1,
        // while b gets -1 for both. import_material later reads a's roughness as 0 and b's as the
        // default 1.
        std::vector<Block> blocks;
        std::istringstream lines(content);
        std::string line;
        while (std::getline(lines, line)) {
            // Stream extraction skips leading blanks, so indented statements are found too, and a
            // carriage return at the end of a line does not become part of the keyword.
            std::istringstream words(line);
            std::string keyword, name;
            words >> keyword;
            if (keyword == "newmtl") {
                if (words >> name) blocks.emplace_back();
            } else if (!blocks.empty() && keyword == "Pr") {
                blocks.back().hasPr = true;
            } else if (!blocks.empty() && keyword == "Pm") {
                blocks.back().hasPm = true;
            }
        }
        // Both bounds are checked, so a scan that found more blocks than the library produced
        // materials cannot write past the end.
        for (size_t i = 0; i < blocks.size() && first + i < materials.size(); ++i) {
            if (!blocks[i].hasPr) materials[first + i].roughness = -1.0f;
            if (!blocks[i].hasPm) materials[first + i].metallic = -1.0f;
        }
    }

    std::string mDirectory;
};

// Positions and normals both go through this function, which keeps them in the same frame.
float3 convert_axis(bool convert, const float* v) {
    const float3 p(v[0], v[1], v[2]);
    return convert ? float3_z_up_to_y_up_a(p) : float3_y_up_to_y_up_a(p);
}

// Must use the allocator that load created the payload with.
void free_payload(ObjLoadPayload* reader) { allocator_delete(asset_db_allocator(), reader); }

// Turns every "vw" line (skin weights) into a comment. The engine uses no weights, and the
// library converts their joint numbers from float to int without a range check.
void drop_weight_lines(std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t word = at;
        while (word < text.size() && (text[word] == ' ' || text[word] == '\t')) ++word;
        // The blank after "vw" is required, so a longer keyword with that beginning is left alone.
        // Replacing one character keeps the text's length and all offsets.
        if (word + 2 < text.size() && text[word] == 'v' && text[word + 1] == 'w' &&
            (text[word + 2] == ' ' || text[word + 2] == '\t')) {
            text[word] = '#';
        }
        // Either line-end character ends a line. With "\r\n" the scan sees an empty line in
        // between, which does no harm.
        const size_t end = text.find_first_of("\r\n", word);
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

// Whether the reader turns the sRGB value `s` into the colour byte `byte`: it converts to linear
// and truncates (MeshVertex::set_color).
bool reads_as_byte(float s, uint32_t byte) { return uint32_t(srgb_to_linear(s) * 255.0f) == byte; }

// The text of a stored colour byte: the shortest sRGB value (up to nine significant digits) that
// reads back as the same byte. The sRGB of byte / 255 can lose an ulp in the two conversions;
// then it is raised until it reads back.
void obj_color_text(uint32_t byte, char (&out)[32]) {
    float s = linear_to_srgb(float(byte) / 255.0f);
    // Truncation turns a value one ulp too low into byte - 1, so s only ever needs to go up. The
    // 2.0 merely gives the direction and lets s pass 1.0; the step limit bounds the loop.
    for (uint32_t step = 0; step < 64 && uint32_t(srgb_to_linear(s) * 255.0f) < byte; ++step) s = std::nextafter(s, 2.0f);
    // Byte 128 has an sRGB value near 0.73665. "0.7" reads back as 114 and "0.74" as 129, so
    // "0.737" is the text that is kept. Nine digits identify a float exactly, so the last try
    // reproduces s itself.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(out, sizeof out, "%.*g", digits, double(s));
        if (reads_as_byte(std::strtof(out, nullptr), byte)) return;
    }
}

}  // namespace

namespace obj_importer {

// On success the payload owns the reader, and import must receive it to free it. On failure the
// reader is freed here and *payload is left as it was.
bool load(const char* path, const char* directory, DataBuffer* payload) {
    ObjLoadPayload* reader = allocator_new<ObjLoadPayload>(asset_db_allocator());
    if (reader == nullptr) return false;
    reader->path = path;
    std::string warning, error;
    bool ok = false;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::string("Cannot open file [") + path + "]\n";
    } else {
        std::stringstream content;
        content << file.rdbuf();
        std::string text = content.str();
        // Has to happen before parsing, as the library would otherwise convert the joint numbers
        // while reading.
        drop_weight_lines(text);
        std::istringstream stream(std::move(text));
        MtlLibraryReader libraries(directory != nullptr ? directory : "");
        // Triangulation is requested because import takes three corners per face. The colour
        // fallback makes the library supply white for positions without a colour.
        ok = tinyobj::LoadObj(&reader->attrib, &reader->shapes, &reader->materials, &warning, &error, &stream, &libraries,
                              /* triangulate= */ true, /* default_vcols_fallback= */ true);
    }
    if (!ok) {
        if (!error.empty()) QEL_LOG_WARNING(kCategory, "TinyObjReader: %s", error.c_str());
        free_payload(reader);
        return false;
    }
    if (!warning.empty()) QEL_LOG_WARNING(kCategory, "TinyObjReader: %s", warning.c_str());
    *payload = DataBuffer{uint32_t(sizeof(ObjLoadPayload)), reader};
    return true;
}

bool import(const char* directory, bool convertAxis, DataBuffer* payload) {
    // A payload without data returns before anything is allocated.
    ObjLoadPayload* reader = static_cast<ObjLoadPayload*>(payload->data);
    if (reader == nullptr) return false;
    *payload = DataBuffer{};  // from here on the reader is freed on every path
    MeshAsset* mesh = new_import_mesh();
    if (mesh == nullptr) {
        free_payload(reader);
        return false;
    }

    // Materials, one submesh each.
    const uint32_t materialCount = uint32_t(reader->materials.size());
    // Materials are added in the library's order, so a face's material id is also its submesh
    // number. Each handle points into reader->materials and is valid only until the payload is
    // freed.
    for (tinyobj::material_t& material : reader->materials) {
        const DataBuffer handle{uint32_t(sizeof(tinyobj::material_t)), &material};
        mesh->mMaterials.push_back(
            create_importer_material("mtl", reader->path.c_str(), material.name.c_str(), directory, handle));
    }
    if (materialCount == 0) mesh->mMaterials.push_back(create_default_material().id);
    // At least one submesh exists, so faces of a file without materials have a place to go.
    const uint32_t submeshCount = materialCount > 0 ? materialCount : 1;
    mesh->mSubmeshes.resize(submeshCount);

    const tinyobj::attrib_t& attrib = reader->attrib;
    const int32_t positionCount = int32_t(attrib.vertices.size() / 3);
    const int32_t normalCount = int32_t(attrib.normals.size() / 3);
    const int32_t texcoordCount = int32_t(attrib.texcoords.size() / 2);
    const bool hasColors = !attrib.colors.empty();

    std::unordered_map<ObjVertexKey, uint32_t, ObjVertexKeyHash> vertexMap;
    vertexMap.max_load_factor(1.0f);
    // This size counts floats, three per position, which leaves room for positions split by
    // different normals or texture coordinates.
    vertexMap.reserve(attrib.vertices.size());
    Allocator& work = *memory_globals::default_allocator();
    Vector<uint32_t> triangles(work);
    Vector<uint32_t> triangleSubmeshes(work);
    uint32_t skippedFaces = 0;

    for (uint32_t s = 0; s < reader->shapes.size(); ++s) {
        const tinyobj::mesh_t& shape = reader->shapes[s].mesh;
        size_t offset = 0;
        for (size_t f = 0; f < shape.num_face_vertices.size(); ++f) {
            const uint32_t faceVertices = shape.num_face_vertices[f];
            if (faceVertices != 3) QEL_REPORT("We only support triangles.");
            const size_t begin = offset;
            // Advanced before any continue, so a skipped face does not shift the corners of those
            // after it. Face sizes 3, 4, 3 begin at 0, 3 and 7.
            offset += faceVertices;
            // A face with more than three corners contributes only its first three; one with
            // fewer, or one running past the index list, is counted as skipped.
            if (faceVertices < 3 || begin + 3 > shape.indices.size()) {
                ++skippedFaces;
                continue;
            }
            // Only the position is mandatory. All three corners are checked before a vertex is
            // created, so a skipped face leaves no stray vertices behind.
            bool positionsExist = true;
            for (uint32_t c = 0; c < 3; ++c) {
                const int32_t p = shape.indices[begin + c].vertex_index;
                positionsExist = positionsExist && p >= 0 && p < positionCount;
            }
            if (!positionsExist) {
                ++skippedFaces;
                continue;
            }
            for (uint32_t c = 0; c < 3; ++c) {
                const tinyobj::index_t& corner = shape.indices[begin + c];
                // An index out of range is treated like a missing one. Normalising it to -1 before
                // the key is built lets all such corners share a vertex.
                const int32_t n = corner.normal_index >= 0 && corner.normal_index < normalCount ? corner.normal_index : -1;
                const int32_t t =
                    corner.texcoord_index >= 0 && corner.texcoord_index < texcoordCount ? corner.texcoord_index : -1;
                const ObjVertexKey key{int32_t(s), corner.vertex_index, n, t};
                // The current vertex count is the number a new vertex will get; for a known key
                // emplace changes nothing and returns the old number. Two triangles forming a quad
                // with matching corners on the shared edge give 4 vertices and 6 indices.
                auto [it, added] = vertexMap.emplace(key, mesh->mVertices.size());
                if (added) {
                    MeshVertex& v = mesh->mVertices.emplace_back();
                    const int32_t p = corner.vertex_index;
                    v.set_position(convert_axis(convertAxis, &attrib.vertices[3 * size_t(p)]));
                    if (n >= 0) v.set_normal(convert_axis(convertAxis, &attrib.normals[3 * size_t(n)]));
                    // The vertical texture coordinate is flipped: 0.25 becomes 0.75.
                    if (t >= 0) v.set_uv(float2(attrib.texcoords[2 * size_t(t)], 1.0f - attrib.texcoords[2 * size_t(t) + 1]));
                    if (hasColors && attrib.colors.size() >= 3 * size_t(p) + 3) {
                        const float* rgb = &attrib.colors[3 * size_t(p)];
                        // File colours are taken as sRGB and stored linear, which is the
                        // conversion obj_color_text inverts when writing.
                        v.set_color(srgb_to_linear(float4(rgb[0], rgb[1], rgb[2], 1.0f)));
                    } else {
                        v.set_color(float4(1.0f, 1.0f, 1.0f, 1.0f));
                    }
                }
                triangles.push_back(it->second);
            }
            int32_t material = shape.material_ids.size() > f ? shape.material_ids[f] : 0;
            // Faces without a material carry -1 and go to submesh 0, as do ids beyond the last
            // submesh.
            if (material < 0 || uint32_t(material) >= submeshCount) material = 0;
            triangleSubmeshes.push_back(uint32_t(material));
            // Only the count is kept here. The submesh of each triangle is recorded in parallel to
            // the triangle list, and both lists go to finish_import.
            mesh->mSubmeshes[uint32_t(material)].count += 1;
        }
    }
    if (skippedFaces > 0) {
        QEL_LOG_WARNING(kCategory, "OBJ file %s: %u faces name vertices that do not exist and were skipped.",
                        reader->path.c_str(), skippedFaces);
    }
    // Both values are taken out before the payload is freed, because attrib and the path live
    // inside it.
    const bool hadNormals = !attrib.normals.empty();
    const std::string path = reader->path;
    free_payload(reader);

    if (!finish_import(mesh, triangles, triangleSubmeshes, path.c_str(), payload)) return false;
    // Runs after finish_import because this function never fills the mesh's index list itself. It
    // applies only when the file held no normals at all.
    if (!hadNormals) compute_vertex_normals(*mesh);
    return true;
}

void assign_textures(const tinyobj::material_t& m, const char* directory, MaterialAsset* out) {
    const AssetId metal = load_texture_file(file_name_from_model(m.metallic_texname.c_str()).c_str(), directory, false);
    // The metallic texture is the fallback for everything below: it stays in place if packing
    // yields no texture.
    out->armTexture = metal;
    // Three equal names mean one image already serves all three channels, so nothing has to be
    // packed. Three empty names leave here as well.
    if (m.ambient_texname == m.metallic_texname && m.metallic_texname == m.roughness_texname) return;
    const AssetId ao = load_texture_file(file_name_from_model(m.ambient_texname.c_str()).c_str(), directory, false);
    AssetId rough = load_texture_file(file_name_from_model(m.roughness_texname.c_str()).c_str(), directory, false);
    // Without a usable roughness map the specular highlight map takes its place.
    if (rough == 0) {
        rough = load_texture_file(file_name_from_model(m.specular_highlight_texname.c_str()).c_str(), directory, false);
    }
    // The last argument tells whether the library gave a metallic value; it depends on the -1 that
    // marks an absent one.
    const AssetId packed = create_arm_texture(ao, rough, metal, m.metallic >= 0.0f);
    if (packed != 0) out->armTexture = packed;
}

bool import_material(MaterialAsset* out, DataBuffer* data, const char* assetName, const char* directory) {
    // The size is the only check on what the handle points to; it must match what import stored
    // when it made the handle.
    if (data == nullptr || data->data == nullptr || data->size != sizeof(tinyobj::material_t)) {
        QEL_LOG_WARNING(kCategory, "MTL material %s has no valid material handle.", assetName);
        return false;
    }
    const tinyobj::material_t& m = *static_cast<const tinyobj::material_t*>(data->data);
    *out = MaterialAsset();
    out->albedoColor = float4(m.diffuse[0], m.diffuse[1], m.diffuse[2], m.dissolve);
    out->perceptualRoughness = m.roughness < 0.0f ? 1.0f : m.roughness;
    // A given value wins, even 0. Without one the result is 1 if there is a metallic texture and 0
    // if there is none.
    out->metalness = m.metallic >= 0.0f ? m.metallic : (m.metallic_texname.empty() ? 0.0f : 1.0f);
    out->emission = float3(m.emission[0], m.emission[1], m.emission[2]);
    auto texture = [directory](const std::string& name, bool srgb) {
        return load_texture_file(file_name_from_model(name.c_str()).c_str(), directory, srgb);
    };
    out->albedoTexture = texture(m.diffuse_texname, true);
    // The asset has a single UV scale, so the albedo texture's is used for all textures; the loop
    // further down reports those that disagree.
    out->uvScale = float2(m.diffuse_texopt.scale[0], m.diffuse_texopt.scale[1]);
    out->normalTexture = texture(m.normal_texname, false);
    // The bump map is tried only if the normal map could not be provided.
    if (out->normalTexture == 0) out->normalTexture = texture(m.bump_texname, false);
    assign_textures(m, directory, out);
    const DataBuffer empty{};
    out->sampler = Singleton<AssetDB>::get()->create_asset("default_sampler", EAssetType::Sampler, &empty, 0, true);
    // A dissolve below 1 takes precedence: at 0.5 the material is transparent and its alpha
    // texture does not turn clipping on.
    if (m.dissolve < 1.0f) {
        out->opacity = EMaterialOpacity::Transparent;
    } else if (!m.alpha_texname.empty()) {
        out->clipping = EMaterialClipping::On;
    }
    bool inconsistent = false;
    for (const tinyobj::texture_option_t* option : {&m.normal_texopt, &m.bump_texopt, &m.ambient_texopt,
                                                    &m.metallic_texopt, &m.roughness_texopt}) {
        // Options whose type is NONE are not compared. For the rest the tolerance is one float
        // step at 1.0, so practically any difference counts. A mismatch only logs a warning, and
        // the import still succeeds.
        if (option->type == tinyobj::TEXTURE_TYPE_NONE) continue;
        inconsistent = inconsistent || std::fabs(option->scale[0] - out->uvScale.x) > 1.1920929e-7f ||
                       std::fabs(option->scale[1] - out->uvScale.y) > 1.1920929e-7f;
    }
    if (inconsistent) {
        QEL_LOG_WARNING(kCategory,
                        "Material '%s' has inconsistent UV scale values across its textures. Using albedo texture scale.",
                        assetName);
    }
    return true;
}

}  // namespace obj_importer

namespace obj_writer {

bool write(const char* name, const char* directory, const MeshAsset& mesh) {
    // The parts are joined without a separator, so the directory must bring its own: "out/" and
    // "a.obj" give "out/a.obj". A null part counts as empty.
    const std::string path = std::string(directory != nullptr ? directory : "") + (name != nullptr ? name : "");
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        QEL_LOG_ERROR(kCategory, "Unable to write to. %s", path.c_str());
        return false;
    }
    // Every vertex is written in list order without merging, so a vertex's number in the file is
    // its index plus one. Positions are written as stored, with no axis conversion.
    for (const MeshVertex& v : mesh.mVertices) {
        const float3 p = v.position();
        // Nine significant digits read back to the same float; colours are written as the sRGB
        // values the reader turns back into the same bytes.
        char r[32], g[32], b[32];
        // Red is in the lowest byte: 0xFF0080FF gives red 255, green 128 and blue 0. The highest
        // byte is not written.
        obj_color_text(v.mColor & 0xFFu, r);
        obj_color_text((v.mColor >> 8) & 0xFFu, g);
        obj_color_text((v.mColor >> 16) & 0xFFu, b);
        std::fprintf(file, "v %.9g %.9g %.9g %s %s %s\n", double(p.x), double(p.y), double(p.z), r, g, b);
    }
    // Adding to i rather than subtracting from the unsigned size keeps an empty list from wrapping
    // around, and drops a trailing partial triangle. OBJ numbers start at 1, so (0, 1, 2) becomes
    // "f 1 2 3". Normals, texture coordinates and submeshes are not written, so importing the file
    // again recomputes the normals.
    for (uint32_t i = 0; i + 2 < mesh.mIndices.size(); i += 3) {
        std::fprintf(file, "f %d %d %d\n", int(mesh.mIndices[i] + 1), int(mesh.mIndices[i + 1] + 1),
                     int(mesh.mIndices[i + 2] + 1));
    }
    std::fclose(file);
    return true;
}

}  // namespace obj_writer

}  // namespace qel
