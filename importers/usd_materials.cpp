/*
 * Turns the plain record of a stage's material into the engine's MaterialAsset. convert_material
 * first resets the asset to defaults, then passes it to the converter for the record's surface
 * type; any other surface keeps the defaults and logs a warning. Both converters load images
 * through the callbacks in UsdTextureServices, and a texture id of 0 stands for no texture
 * throughout. Roughness, metalness and occlusion textures are gathered separately and end up in
 * the single armTexture slot. The name tables also tell the stage reader which inputs to fetch,
 * and it answers by position.
 */
#include "importers/usd_materials.h"

#include "core/log.h"

namespace qel::usd_importer {

namespace {

constexpr const char* kCategory = "USD Importer";

// Indexed by the value of EUsdPreviewInput, so the order must follow the enum. The assertion below
// checks only the count: two swapped names would still compile and fill each other's records.
const char* const kPreviewNames[] = {"diffuseColor", "opacity", "opacityThreshold", "roughness",
                                     "metallic",     "occlusion", "normal",         "emissiveColor"};
static_assert(sizeof(kPreviewNames) / sizeof(kPreviewNames[0]) == size_t(EUsdPreviewInput::Count));

struct OmniInputInfo {
    const char* name;
    // Decides where read_material in usd_stage.cpp puts the answer: an Asset goes to the record's
    // texture, any other type to its value or flag.
    EUsdValueType type;
};
// Indexed by EUsdOmniInput; a new input needs its row at the same position as its enum value.
const OmniInputInfo kOmniInputs[] = {
    {"diffuse_color_constant", EUsdValueType::Float3},
    {"diffuse_texture", EUsdValueType::Asset},
    {"reflection_roughness_constant", EUsdValueType::Float},
    {"reflectionroughness_texture", EUsdValueType::Asset},
    {"reflection_roughness_texture_influence", EUsdValueType::Float},
    {"metallic_constant", EUsdValueType::Float},
    {"metallic_texture", EUsdValueType::Asset},
    {"metallic_texture_influence", EUsdValueType::Float},
    {"enable_ORM_texture", EUsdValueType::Bool},
    {"ORM_texture", EUsdValueType::Asset},
    {"ao_texture", EUsdValueType::Asset},
    {"normalmap_texture", EUsdValueType::Asset},
    {"enable_emission", EUsdValueType::Bool},
    {"emissive_color", EUsdValueType::Float3},
    {"emissive_color_texture", EUsdValueType::Asset},
    {"emissive_intensity", EUsdValueType::Float},
    {"enable_opacity", EUsdValueType::Bool},
    {"opacity_constant", EUsdValueType::Float},
    {"opacity_threshold", EUsdValueType::Float},
    {"texture_scale", EUsdValueType::Float2},
};
static_assert(sizeof(kOmniInputs) / sizeof(kOmniInputs[0]) == size_t(EUsdOmniInput::Count));

// The ARM texture of roughness R, metalness M and occlusion A (0 = none): one texture serves all
// three when R = M and A is 0 or R; otherwise a composite when any is given.
AssetId arm_texture(AssetId r, AssetId m, AssetId a, const UsdTextureServices& services) {
    // With r = 7, m = 7, a = 0 the result is 7 and nothing is composed; with a = 9 the occlusion
    // lies in another image, so a composite is needed.
    if (r != 0 && m == r && (a == 0 || a == r)) return r;
    if (r == 0 && m == 0 && a == 0) return 0;
    // The service takes occlusion first, unlike this function's parameters. Roughness 7 alone
    // gives arm(0, 7, 0, true), the last argument saying that there is no metalness texture.
    return services.arm(a, r, m, m == 0);
}

// Returns 0 for an absent input and for a failed load alike, so callers need only test the id.
AssetId omni_texture(const UsdMaterialRecord& record, EUsdOmniInput input, const char* directory, bool srgb,
                     const UsdTextureServices& services) {
    const UsdOmniInputRecord& in = record.input(input);
    return in.present ? load_asset_texture(in.texture, directory, srgb, services) : 0;
}

// An authored 0 is returned as 0; the fallback is for an absent input only.
float omni_float(const UsdMaterialRecord& record, EUsdOmniInput input, float fallback) {
    const UsdOmniInputRecord& in = record.input(input);
    return in.present ? in.value[0] : fallback;
}

bool omni_bool(const UsdMaterialRecord& record, EUsdOmniInput input) {
    const UsdOmniInputRecord& in = record.input(input);
    return in.present && in.flag;
}

// The opacity rule shared by both surfaces: alpha o, clipping at threshold c > 0, else
// transparency when a texture drives the opacity or o < 1.
void apply_opacity(MaterialAsset& material, float o, float c, bool textured) {
    // Overwrites the alpha, so this must run after the albedo colour is set, which writes 1 there.
    material.albedoColor.w = o;
    // Clipping wins over transparency: o = 0.4 with c = 0.5 is clipped at 0.5 and not marked
    // transparent, while o = 0.4 with c = 0 is transparent.
    if (c > 0.0f) {
        material.clipping = EMaterialClipping::On;
        material.cutOff = c;
    } else if (textured || o < 1.0f) {
        material.opacity = EMaterialOpacity::Transparent;
    }
}

}  // namespace

// These lookups do no range check, so the input must be below Count.
const char* usd_preview_input_name(EUsdPreviewInput input) { return kPreviewNames[size_t(input)]; }
const char* usd_omni_input_name(EUsdOmniInput input) { return kOmniInputs[size_t(input)].name; }
EUsdValueType usd_omni_input_type(EUsdOmniInput input) { return kOmniInputs[size_t(input)].type; }

// Builds a flat name without slashes: outer "a/b.usdz" and inner "tex/c.png" give
// "a_b.usdz_embed_tex_c.png".
std::string package_texture_name(const std::string& outer, const std::string& inner) {
    std::string name = outer + "_embed_" + inner;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

void set_material_defaults(MaterialAsset& material, const UsdTextureServices& services) {
    material = MaterialAsset();
    material.perceptualRoughness = 0.5f;
    // The defaultSampler callback is optional; without it the sampler id is 0.
    material.sampler = services.defaultSampler ? services.defaultSampler() : 0;
}

AssetId load_asset_texture(const UsdTextureRef& ref, const char* directory, bool srgb,
                           const UsdTextureServices& services) {
    // An empty path means that no file was named, which is not a failure and logs nothing.
    if (ref.path.empty()) return 0;
    const std::string& file = ref.resolved.empty() ? ref.path : ref.resolved;
    AssetId id = 0;
    if (!ref.packageOuter.empty()) {
        const std::string name = package_texture_name(ref.packageOuter, ref.packageInner);
        // A texture already present under the flat name is loaded like a plain file; loadPackaged
        // runs only when there is none.
        id = services.textureExists(name.c_str()) ? services.loadFile(name.c_str(), directory, srgb)
                                                  : services.loadPackaged(ref, name.c_str(), directory, srgb);
    } else {
        id = services.loadFile(file.c_str(), directory, srgb);
    }
    // Once the import is stopped, an id of 0 no longer means a bad texture, so the warning is held
    // back. Without a stopped callback each failed load is logged.
    if (id == 0 && !(services.stopped && services.stopped())) {
        QEL_LOG_WARNING(kCategory, "Failed to load texture %s referenced by %s.", file.c_str(), ref.shaderPath.c_str());
    }
    return id;
}

void convert_preview_surface(MaterialAsset& material, const UsdMaterialRecord& record, const char* directory,
                             const UsdTextureServices& services) {
    // These are collected over the whole loop because their results depend on several inputs
    // together.
    AssetId r = 0, m = 0, a = 0;
    float o = 1.0f, c = 0.0f;
    bool opacityTextured = false;
    for (uint32_t i = 0; i < uint32_t(EUsdPreviewInput::Count); ++i) {
        const EUsdPreviewInput which = EUsdPreviewInput(i);
        const UsdPreviewInputRecord& in = record.input(which);
        if (in.source == EUsdInputSource::Unsupported) {
            QEL_LOG_WARNING(kCategory, "Input %s of %s is driven by an unsupported shading node, ignoring it.",
                            usd_preview_input_name(which), record.shaderPath.c_str());
            continue;
        }
        const bool textured = in.source == EUsdInputSource::Texture;
        // A value that could not be read counts as absent, so the default stays.
        const bool valued = in.source == EUsdInputSource::Value && in.valueRead;
        // Loads only when called, so inputs without a texture cost nothing. Colours pass true for
        // sRGB, while roughness, metalness, occlusion and normals pass false.
        auto texture = [&](bool srgb) { return load_asset_texture(in.texture, directory, srgb, services); };
        switch (which) {
            case EUsdPreviewInput::DiffuseColor:
                if (textured) material.albedoTexture = texture(true);
                if (valued) material.albedoColor = float4(in.value[0], in.value[1], in.value[2], 1.0f);
                break;
            case EUsdPreviewInput::Opacity:
                // Only the fact that a texture drives the opacity is kept here; o stays 1 and
                // apply_opacity chooses the mode.
                opacityTextured = textured;
                if (valued) o = in.value[0];
                break;
            case EUsdPreviewInput::OpacityThreshold:
                if (valued) c = in.value[0];
                break;
            case EUsdPreviewInput::Roughness:
                if (textured) {
                    r = texture(false);
                    material.perceptualRoughness = 1.0f;
                }
                if (valued) material.perceptualRoughness = in.value[0];
                break;
            case EUsdPreviewInput::Metallic:
                if (textured) {
                    m = texture(false);
                    material.metalness = 1.0f;
                }
                if (valued) material.metalness = in.value[0];
                break;
            case EUsdPreviewInput::Occlusion:
                if (textured) a = texture(false);
                break;
            case EUsdPreviewInput::Normal:
                if (textured) material.normalTexture = texture(false);
                break;
            case EUsdPreviewInput::EmissiveColor:
                if (textured) {
                    material.emissionTexture = texture(true);
                    // White only when the texture loaded; otherwise a failed load would leave the
                    // whole surface emitting plain white.
                    if (material.emissionTexture != 0) material.emission = float3(1.0f, 1.0f, 1.0f);
                }
                if (valued) material.emission = float3(in.value[0], in.value[1], in.value[2]);
                break;
            default: break;
        }
    }
    // Waits for the end of the loop, when opacity, threshold and diffuse colour have all been
    // seen.
    apply_opacity(material, o, c, opacityTextured);
    material.armTexture = arm_texture(r, m, a, services);
}

void convert_omni_pbr(MaterialAsset& material, const UsdMaterialRecord& record, const char* directory,
                      const UsdTextureServices& services) {
    using In = EUsdOmniInput;
    const UsdOmniInputRecord& diffuse = record.input(In::DiffuseColorConstant);
    if (diffuse.present) material.albedoColor = float4(diffuse.value[0], diffuse.value[1], diffuse.value[2], 1.0f);
    material.albedoTexture = omni_texture(record, In::DiffuseTexture, directory, true, services);
    // Passing the current value as the fallback keeps the 0.5 from set_material_defaults when the
    // input is absent.
    material.perceptualRoughness = omni_float(record, In::ReflectionRoughnessConstant, material.perceptualRoughness);
    material.metalness = omni_float(record, In::MetallicConstant, material.metalness);
    if (omni_bool(record, In::EnableOrmTexture)) {
        material.armTexture = omni_texture(record, In::OrmTexture, directory, false, services);
    }
    // A loaded ORM texture takes precedence. If it is switched off, absent or failed to load, the
    // separate textures are tried.
    if (material.armTexture == 0) {
        // The influences act as switches: 0.3 and 1 both load the texture, while 0 or an absent
        // influence skips it.
        const float rInfluence = omni_float(record, In::ReflectionRoughnessTextureInfluence, 0.0f);
        const float mInfluence = omni_float(record, In::MetallicTextureInfluence, 0.0f);
        const AssetId r =
            rInfluence > 0.0f ? omni_texture(record, In::ReflectionRoughnessTexture, directory, false, services) : 0;
        const AssetId m = mInfluence > 0.0f ? omni_texture(record, In::MetallicTexture, directory, false, services) : 0;
        const AssetId a = omni_texture(record, In::AoTexture, directory, false, services);
        // The constant is replaced only if its texture loaded, so a failed load keeps the authored
        // roughness or metalness.
        if (r != 0) material.perceptualRoughness = 1.0f;
        if (m != 0) material.metalness = 1.0f;
        // Calls the service directly, so equal roughness and metalness ids are still composed
        // here, unlike in arm_texture.
        if (r != 0 || m != 0 || a != 0) material.armTexture = services.arm(a, r, m, m == 0);
    }
    material.normalTexture = omni_texture(record, In::NormalmapTexture, directory, false, services);
    if (omni_bool(record, In::EnableEmission)) {
        const UsdOmniInputRecord& color = record.input(In::EmissiveColor);
        const float3 rgb = color.present ? float3(color.value[0], color.value[1], color.value[2]) : float3(1, 1, 1);
        const float intensity = omni_float(record, In::EmissiveIntensity, 1.0f);
        // The product is not clamped: colour (1, 0.5, 0) at intensity 4 gives (4, 2, 0).
        material.emission = float3(rgb.x * intensity, rgb.y * intensity, rgb.z * intensity);
        material.emissionTexture = omni_texture(record, In::EmissiveColorTexture, directory, true, services);
    }
    // With the switch off, the opacity constant and threshold are ignored, even when authored.
    if (omni_bool(record, In::EnableOpacity)) {
        apply_opacity(material, omni_float(record, In::OpacityConstant, 1.0f),
                      omni_float(record, In::OpacityThreshold, 0.0f), false);
    }
    const UsdOmniInputRecord& scale = record.input(In::TextureScale);
    if (scale.present) material.uvScale = float2(scale.value[0], scale.value[1]);
}

void convert_material(MaterialAsset& material, const UsdMaterialRecord& record, const char* directory,
                      const UsdTextureServices& services) {
    // Must come first: convert_omni_pbr reads the defaults as fallbacks, and values left in a
    // reused asset would otherwise show through.
    set_material_defaults(material, services);
    switch (record.surface) {
        case EUsdSurface::PreviewSurface: convert_preview_surface(material, record, directory, services); break;
        case EUsdSurface::OmniPbr: convert_omni_pbr(material, record, directory, services); break;
        case EUsdSurface::Other:
            QEL_LOG_WARNING(kCategory,
                            "Material %s uses the %s surface shader, only UsdPreviewSurface and OmniPBR are "
                            "supported, using default values.",
                            record.materialPath.c_str(), record.shaderName.c_str());
            break;
        case EUsdSurface::None:
            QEL_LOG_WARNING(kCategory, "Material %s has no surface shader, using default values.",
                            record.materialPath.c_str());
            break;
    }
}

}  // namespace qel::usd_importer
