/*
 * Builds interned asset ids, takes names back out of them, and converts the asset enumerations and
 * file kinds to and from text. Ids and names both go through the StringCache singleton, so without
 * it an id comes out as 0 and a name as empty text. Finding a file's kind takes two steps,
 * file_extension_lower and then file_type_from_extension, in that order because the table holds
 * lower-case text only. Failures come back as 0, empty text or a fallback value, so a caller that
 * must tell them from real results has to check its input first.
 */
#include "asset_system/scene/asset_types.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel {

namespace {

// Indexed by the numeric value of EAssetType, so the order must follow the enumeration. The words
// also form the first part of each asset id's text: changing one changes the ids of that type.
constexpr const char* kAssetTypeNames[kAssetTypeCount] = {
    "unknown",  "binary",         "texture",           "ibl",         "mesh", "material", "sampler", "primitive",
    "camera_profile", "animation", "gaussian_field", "voxel_light_field", "sparse_grid", "lut", "scene",
    "captured_dataset",
};

struct ExtensionEntry {
    const char* extension;
    EFileType type;
};

// Every recognised extension; the first entry of a type is its canonical extension.
constexpr ExtensionEntry kExtensions[] = {
    {".json", EFileType::Json},   {".obj", EFileType::Obj},      {".stl", EFileType::Stl},
    {".gltf", EFileType::Gltf},   {".glb", EFileType::Glb},      {".png", EFileType::Png},
    {".jpg", EFileType::Jpg},     {".jpeg", EFileType::Jpg},     {".bmp", EFileType::Bmp},
    {".tga", EFileType::Tga},     {".hdr", EFileType::Hdr},      {".dds", EFileType::Dds},
    {".exr", EFileType::Exr},     {".urdf", EFileType::Urdf},    {".ply", EFileType::Ply},
    {".spz", EFileType::Spz},     {".cube", EFileType::Cube},    {".smcube", EFileType::SmCube},
    {".usd", EFileType::Usd},     {".usda", EFileType::Usda},    {".usdc", EFileType::Usdc},
    {".usdz", EFileType::Usdz},
};

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reads `digits` hexadecimal characters from the start of the span.
uint64_t parse_hex_prefix(TextSpan text, uint32_t digits) {
    if (text.text == nullptr || text.length < digits) return 0;
    // Room for 16 digits, the most a caller here asks for, and the terminator.
    char buffer[17];
    for (uint32_t i = 0; i < digits; ++i) {
        // strtoull would also take blanks, a sign or "0x": refuse everything but digits.
        if (!is_hex_digit(text.text[i])) return 0;
        buffer[i] = text.text[i];
    }
    buffer[digits] = 0;
    char* end = nullptr;
    uint64_t value = std::strtoull(buffer, &end, 16);
    // Sixteen digits fill 64 bits exactly, so the conversion cannot overflow. With 8 digits,
    // "0000001Fxyz" gives 31. A field of zeros gives 0 too, the same as a refused one.
    return end == buffer + digits ? value : 0;
}

}  // namespace

AssetId make_asset_id(const char* name, EAssetType type) {
    StringCache* cache = Singleton<StringCache>::get();
    if (cache == nullptr) return 0;
    // A Mesh named "a.obj" is interned as "mesh|a.obj"; as a Binary the same name becomes
    // "binary|a.obj" and so another text.
    return cache->intern_format("%s%c%s", asset_type_to_string(type), '|', name != nullptr ? name : "NO_NAME");
}

const char* asset_name(AssetId id) {
    if (id == 0) return "";
    StringCache* cache = Singleton<StringCache>::get();
    if (cache == nullptr) return "";
    const char* text = cache->lookup(id);
    if (text == nullptr) return "";
    // The type names hold no '|', so the first one ends the type even when the name has its own:
    // "mesh|a|b" gives "a|b".
    const char* bar = std::strchr(text, '|');
    return bar != nullptr ? bar + 1 : text;
}

const char* asset_type_to_string(EAssetType type) {
    uint32_t i = uint32_t(type);
    // The value is unsigned, so this one comparison covers whatever lies outside the table.
    return i < kAssetTypeCount ? kAssetTypeNames[i] : "invalid";
}

const char* asset_status_to_string(EAssetStatus status) {
    switch (status) {
        case EAssetStatus::Empty: return "Empty";
        case EAssetStatus::Created: return "Created";
        case EAssetStatus::Loading: return "Loading";
        case EAssetStatus::Ready: return "Ready";
        case EAssetStatus::Failed: return "Failed";
    }
    return "Invalid Status";
}

const char* asset_result_to_string(EAssetResult result) {
    switch (result) {
        case EAssetResult::Success: return "Success";
        case EAssetResult::OutOfMemory: return "Out of Memory";
        case EAssetResult::URINotFound: return "URI Not Found";
        case EAssetResult::InvalidData: return "Invalid Data";
        case EAssetResult::AssetNotFound: return "Asset Not Found";
        case EAssetResult::AssetWrongState: return "Asset Wrong State";
    }
    return "Invalid Result";
}

void file_extension_lower(const char* path, String& out) {
    out.assign("");
    // Last component: after the last separator of either kind.
    const char* component = path;
    for (const char* p = path; *p != 0; ++p) {
        // Keeps a dot in a directory from counting as an extension: "dir.v2/file" leaves the
        // component "file", which has none.
        if (*p == '/' || *p == '\\') component = p + 1;
    }
    if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) return;
    const char* dot = std::strrchr(component, '.');
    // A dot in first place starts a hidden file's name, not an extension: ".profile" gives
    // nothing, while "a.tar.GZ" goes on with ".GZ".
    if (dot == nullptr || dot == component) return;
    out.assign(dot);
    // The text of `out` is a copy: lower-case it in place, byte by byte.
    char* chars = out.data();
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF, and char may be signed.
    for (uint32_t i = 0; i < out.length(); ++i) chars[i] = char(std::tolower(static_cast<unsigned char>(chars[i])));
}

EFileType file_type_from_extension(TextSpan extension) {
    for (const ExtensionEntry& entry : kExtensions) {
        if (text_equals(extension, entry.extension)) return entry.type;
    }
    return EFileType::Unknown;
}

const char* file_type_to_extension(EFileType type) {
    for (const ExtensionEntry& entry : kExtensions) {
        // The first match wins, so Jpg gives ".jpg" and not ".jpeg"; table order decides this.
        if (entry.type == type) return entry.extension;
    }
    return ".unknown";
}

EAssetResult file_result_to_asset_result(EFileResult result) {
    switch (result) {
        case EFileResult::Success: return EAssetResult::Success;
        case EFileResult::OpenFailed: return EAssetResult::URINotFound;
        case EFileResult::OutOfMemory: return EAssetResult::OutOfMemory;
        default: return EAssetResult::InvalidData;
    }
}

uint64_t file_size_if_exists(const char* path) {
    struct stat status;
    // The null test must come first, since stat needs a valid path. An empty file also gives 0, so
    // 0 does not prove that the file is missing.
    if (path == nullptr || stat(path, &status) != 0) return 0;
    return uint64_t(status.st_size);
}

uint64_t parse_hex_u64(TextSpan text) { return parse_hex_prefix(text, 16); }

// Eight digits fill 32 bits at most, so the narrowing loses nothing.
uint32_t parse_hex_u32(TextSpan text) { return uint32_t(parse_hex_prefix(text, 8)); }

// 9 is the length of "internal:" and must change with it. The bare prefix with no name after it
// also passes.
bool is_internal_name(const char* name) { return name != nullptr && std::strncmp(name, "internal:", 9) == 0; }

}  // namespace qel
