// USD materials in plain form: what the stage reader takes from one UsdShadeMaterial (the surface
// kind, each UsdPreviewSurface input's source, the OmniPBR inputs as authored, texture paths as
// OpenUSD resolved them) and the rules that turn that record into a MaterialAsset.
//
// Nothing here touches OpenUSD. Textures and ARM composites are made through UsdTextureServices,
// which the importer points at the asset system and tests point at doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "asset_system/scene/asset_types.h"
#include "asset_system/scene/scene_records.h"

namespace qel {

// A texture file named by a shader input. An empty path names nothing.
struct UsdTextureRef {
    std::string path;          // the asset path (evaluated when non-empty, else authored)
    std::string resolved;      // the path OpenUSD resolved, or empty
    std::string packageOuter;  // for a file inside a package: the package path ...
    std::string packageInner;  // ... and the path inside it; both empty otherwise
    std::string shaderPath;    // the prim path of the shader that names it, for messages
};

// How one UsdPreviewSurface input is driven.
enum class EUsdInputSource : uint8_t {
    Absent = 0,       // no such input, or nothing produces a value
    Value = 1,        // an attribute (the input, or a material / node-graph input it is connected to)
    Texture = 2,      // the output of a UsdUVTexture shader
    Unsupported = 3,  // the output of any other shading node
};

struct UsdPreviewInputRecord {
    EUsdInputSource source = EUsdInputSource::Absent;
    bool valueRead = false;     // Value: the attribute's value was read as the input's type
    float value[3] = {0, 0, 0}; // Value: float in [0], colour or vector in [0..2]
    UsdTextureRef texture;      // Texture: the UsdUVTexture's "file"
};

// The UsdPreviewSurface inputs, in the order they are handled.
enum class EUsdPreviewInput : uint8_t {
    DiffuseColor, Opacity, OpacityThreshold, Roughness, Metallic, Occlusion, Normal, EmissiveColor, Count
};

// The OmniPBR inputs the conversion reads, as authored on the MDL shader.
enum class EUsdOmniInput : uint8_t {
    DiffuseColorConstant, DiffuseTexture, ReflectionRoughnessConstant, ReflectionRoughnessTexture,
    ReflectionRoughnessTextureInfluence, MetallicConstant, MetallicTexture, MetallicTextureInfluence,
    EnableOrmTexture, OrmTexture, AoTexture, NormalmapTexture, EnableEmission, EmissiveColor, EmissiveColorTexture,
    EmissiveIntensity, EnableOpacity, OpacityConstant, OpacityThreshold, TextureScale, Count
};
enum class EUsdValueType : uint8_t { Float, Float2, Float3, Bool, Asset };

struct UsdOmniInputRecord {
    bool present = false;  // the shader has the input and its value was read as the input's type
    float value[3] = {0, 0, 0};
    bool flag = false;
    UsdTextureRef texture;
};

enum class EUsdSurface : uint8_t {
    None = 0,            // no surface for the universal nor the "mdl" render context
    PreviewSurface = 1,  // universal surface whose id is UsdPreviewSurface
    OmniPbr = 2,         // "mdl" surface whose sub-identifier begins with "OmniPBR"
    Other = 3,           // anything else; shaderName names it
};

struct UsdMaterialRecord {
    EUsdSurface surface = EUsdSurface::None;
    std::string materialPath;  // the material prim's path
    std::string shaderPath;    // the surface shader's prim path
    std::string shaderName;    // Other: the surface's shader id, else the MDL sub-identifier
    UsdPreviewInputRecord preview[size_t(EUsdPreviewInput::Count)];
    UsdOmniInputRecord omni[size_t(EUsdOmniInput::Count)];

    UsdPreviewInputRecord& input(EUsdPreviewInput i) { return preview[size_t(i)]; }
    const UsdPreviewInputRecord& input(EUsdPreviewInput i) const { return preview[size_t(i)]; }
    UsdOmniInputRecord& input(EUsdOmniInput i) { return omni[size_t(i)]; }
    const UsdOmniInputRecord& input(EUsdOmniInput i) const { return omni[size_t(i)]; }
};

// What the conversion needs of the asset system.
struct UsdTextureServices {
    // load_texture_file (name, directory, sRGB).
    std::function<AssetId(const char* name, const char* directory, bool srgb)> loadFile;
    // Whether a valid texture asset of that name exists.
    std::function<bool(const char* name)> textureExists;
    // Loads the packaged file `ref` as the in-memory texture `name`; 0 when it cannot be read.
    std::function<AssetId(const UsdTextureRef& ref, const char* name, const char* directory, bool srgb)> loadPackaged;
    // create_arm_texture (occlusion, roughness, metalness, metalness given).
    std::function<AssetId(AssetId occlusion, AssetId roughness, AssetId metalness, bool metalnessGiven)> arm;
    // The "default_sampler" asset.
    std::function<AssetId()> defaultSampler;
    // Whether the load was stopped (an interruption met while reading): a texture not loaded then
    // is what the load did not read, and nothing is said of it. None: never stopped.
    std::function<bool()> stopped;
};

namespace usd_importer {

// The input names on the shaders ("reflectionroughness_texture" has no underscore) and the value
// type each OmniPBR input is read as.
const char* usd_preview_input_name(EUsdPreviewInput input);
const char* usd_omni_input_name(EUsdOmniInput input);
EUsdValueType usd_omni_input_type(EUsdOmniInput input);

// The name of a texture read from a package: outer + "_embed_" + inner with every '/' made '_'.
std::string package_texture_name(const std::string& outer, const std::string& inner);

// The handler's defaults (roughness 0.5, not the loader's 1.0) and the default sampler.
void set_material_defaults(MaterialAsset& material, const UsdTextureServices& services);

// A texture for one reference: 0 for an empty path; a packaged file through its in-memory asset;
// otherwise load_texture_file of the resolved (else authored) path. A failure logs "Failed to load
// texture %s referenced by %s." (Warning, "USD Importer").
AssetId load_asset_texture(const UsdTextureRef& ref, const char* directory, bool srgb,
                           const UsdTextureServices& services);

void convert_preview_surface(MaterialAsset& material, const UsdMaterialRecord& record, const char* directory,
                             const UsdTextureServices& services);
void convert_omni_pbr(MaterialAsset& material, const UsdMaterialRecord& record, const char* directory,
                      const UsdTextureServices& services);

// Defaults, then the conversion of the record's surface; a surface that is neither kind keeps the
// defaults and logs why (Warning, "USD Importer").
void convert_material(MaterialAsset& material, const UsdMaterialRecord& record, const char* directory,
                      const UsdTextureServices& services);

}  // namespace usd_importer
}  // namespace qel
