/*
 * Parses robot XML into records appended to the scene's instance array, in passes that share one
 * index per kept link. The first pass turns links into instances posed in their own frame and keys
 * them by name; the second stores each usable joint under its child's index. The third walks from
 * each link up through its parents, composing joint transforms onto the instance, and the last
 * removes links that draw nothing. The number and path helpers at the top serve these passes.
 * Temporary data lives in scratch memory, and a failure after the scene has been touched restores
 * its instance count and root folder.
 */
#include "importers/urdf_importer.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include <rapidxml/rapidxml.hpp>

#include "asset_system/scene/scene_records.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/math.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/string_cache.h"
#include "importers/import_support.h"

namespace qel::urdf_importer {

namespace {

constexpr const char* kCategory = "URDF Importer";

using XmlNode = rapidxml::xml_node<char>;
using XmlDocument = rapidxml::xml_document<char>;

// The rest transform of one link in its parent link's frame.
struct UrdfJoint {
    // Index of the parent link, counted from the first link this import added; -1 ends the walk up
    // to the root.
    int32_t parent = -1;
    // With the identity rotation below, a link that is no joint's child leaves the pose unchanged
    // in the walk.
    float3 origin{0.0f, 0.0f, 0.0f};
    quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
};

// rapidxml's node and attribute pools come from the calling thread's scratch allocator; the
// caller's ScratchScope releases them.
void* scratch_allocate(std::size_t size) { return memory_globals::scratch_allocator()->allocate(size, 16); }
void scratch_free(void*) {}

// A null node and an absent attribute both read as "", so callers can pass the result straight to
// the parsers. To tell absent from empty, use has_attribute, which needs a non-null node.
const char* attribute(const XmlNode* node, const char* name) {
    const rapidxml::xml_attribute<char>* a = node != nullptr ? node->first_attribute(name) : nullptr;
    return a != nullptr ? a->value() : "";
}
bool has_attribute(const XmlNode* node, const char* name) { return node->first_attribute(name) != nullptr; }

// Reads one float as "%f" does, without the locale: leading white space and a '+' are skipped.
// Returns the end of the number, or null when none reads; out_of_range is set for a value
// beyond the float range.
const char* read_float(const char* text, float& out, bool* outOfRange = nullptr) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
    // std::from_chars does not accept a leading '+'. It is skipped only when no second sign
    // follows, so "+-1" stays unreadable instead of becoming -1.
    if (*text == '+' && text[1] != '-' && text[1] != '+') ++text;
    const char* end = text + std::strlen(text);
    const std::from_chars_result r = std::from_chars(text, end, out, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves `out` unchanged on an error, so the callers supply the value or give
        // up.
        if (outOfRange != nullptr) *outOfRange = true;
        return nullptr;
    }
    return r.ec == std::errc() ? r.ptr : nullptr;
}

// The first number that does not read ends the parse: for N = 3, "1 x 3" gives 1, 0, 0 and the 3
// is never looked at, while "x 2 3" gives the whole fallback.
template <uint32_t N>
void parse_floats(const char* text, float* out, const float* fallback) {
    const char* p = read_float(text, out[0]);
    if (p == nullptr) {
        for (uint32_t i = 0; i < N; ++i) out[i] = fallback[i];
        return;
    }
    for (uint32_t i = 1; i < N; ++i) {
        p = p != nullptr ? read_float(p, out[i]) : nullptr;
        if (p == nullptr) out[i] = 0.0f;
    }
}

// The standard string-to-float conversion of a radius or length: false with its error text.
bool parse_dimension(const char* text, float& out, const char*& error) {
    bool outOfRange = false;
    // Text after the number is ignored, so "0.5 m" reads as 0.5. An absent attribute arrives as ""
    // and fails as invalid.
    if (read_float(text, out, &outOfRange) != nullptr) return true;
    error = outOfRange ? "stof argument out of range" : "invalid stof argument";
    return false;
}

// The file a mesh or texture name refers to, for the scene stage to resolve against the URDF
// file's folder: a "file://" URI its path (absolute for "file:///..."), else the text after the
// first "package://" (the package name is not looked up: it stays the first folder of a path
// relative to the URDF file), or the text.
std::string referenced_file(const char* text) {
    constexpr const char* kFileScheme = "file://";
    if (std::strncmp(text, kFileScheme, std::strlen(kFileScheme)) == 0) {
        return file_name_from_model(text + std::strlen(kFileScheme));
    }
    const char* at = std::strstr(text, "package://");
    return file_name_from_model(at != nullptr ? at + std::strlen("package://") : text);
}

// The three angles go through the same axis mapping as positions before they become a quaternion,
// so both end up in y-up axes. Unreadable text gives zero angles.
quaternion rotation_from_rpy(const char* text) {
    return quaternion_from_euler(float3_z_up_to_y_up_a(parse_float3(text, float3(0.0f, 0.0f, 0.0f))));
}

// Instance and Placeholder links both get an index, so joints can refer to them; placeholders are
// removed once the poses are done. A Dropped link gets no index, and Failed undoes the whole
// import.
enum class ELinkResult { Instance, Placeholder, Dropped, Failed };

// The element whose "color" and "texture" a visual's material takes: its own, or, for a material
// that holds neither and has a name, the robot-level material of that name (the first one). A
// name the robot does not define with a colour or texture is not applied, with a warning.
const XmlNode* material_definition(const XmlNode* robot, const XmlNode* material, const char* linkName) {
    // Definitions are not merged: a material with only its own colour does not also pick up the
    // texture of the robot-level one.
    if (material->first_node("color") != nullptr || material->first_node("texture") != nullptr) return material;
    const char* name = attribute(material, "name");
    if (name[0] == '\0') return material;
    for (const XmlNode* m = robot->first_node("material"); m != nullptr; m = m->next_sibling("material")) {
        if (std::strcmp(attribute(m, "name"), name) != 0) continue;
        // The first material of that name decides; a later one with the same name is not tried,
        // and the warning below follows.
        if (m->first_node("color") == nullptr && m->first_node("texture") == nullptr) break;
        return m;
    }
    QEL_LOG_WARNING(kCategory,
                    "Link %s names the material %s, which the robot does not define with a colour or texture; "
                    "it keeps the default colour.",
                    linkName, name);
    // This element has neither child, so read_link sets no override from it.
    return material;
}

// Fills `instance` from the link's first visual; the others are left out, with one warning.
ELinkResult read_link(const XmlNode* robot, const XmlNode* link, const char* linkName, InstanceAsset& instance) {
    const XmlNode* visual = link->first_node("visual");
    uint32_t leftOut = 0;
    for (const XmlNode* v = visual != nullptr ? visual->next_sibling("visual") : nullptr; v != nullptr;
         v = v->next_sibling("visual")) {
        ++leftOut;
    }
    if (leftOut != 0) {
        QEL_LOG_WARNING(kCategory, "Link %s has %u visuals; only its first is read (%u left out).", linkName,
                        leftOut + 1, leftOut);
    }
    const XmlNode* geometry = visual != nullptr ? visual->first_node("geometry") : nullptr;
    // A link without a visual or geometry can still sit in the middle of a joint chain, so it is
    // kept as a bare frame.
    if (geometry == nullptr) return ELinkResult::Placeholder;

    // This pose is relative to the link's frame; import later applies the joints on top of it.
    if (const XmlNode* origin = visual->first_node("origin")) {
        if (has_attribute(origin, "xyz"))
            instance.position = float3_z_up_to_y_up_a(parse_float3(attribute(origin, "xyz"), float3(0.0f, 0.0f, 0.0f)));
        if (has_attribute(origin, "rpy")) instance.rotation = rotation_from_rpy(attribute(origin, "rpy"));
    }
    if (const XmlNode* material = visual->first_node("material")) {
        material = material_definition(robot, material, linkName);
        if (const XmlNode* color = material->first_node("color")) {
            instance.matOverride.albedoColor = parse_float4(attribute(color, "rgba"), float4(1.0f, 1.0f, 1.0f, 1.0f));
            instance.matOverride.set_properties(EMaterialProperty::AlbedoColor);
        }
        if (const XmlNode* texture = material->first_node("texture")) {
            // The temporary string lives until the end of the full expression, so its c_str() is
            // valid during the intern call.
            instance.matOverride.albedoTexture = intern_string(referenced_file(attribute(texture, "filename")).c_str());
            instance.matOverride.set_properties(EMaterialProperty::AlbedoTexture);
        }
    }

    // Shapes are tried in the order mesh, box, sphere, cylinder, whatever their order in the XML,
    // and the first one found is used.
    if (const XmlNode* mesh = geometry->first_node("mesh")) {
        if (!has_attribute(mesh, "filename")) {
            QEL_LOG_WARNING(kCategory, "Link %s has no mesh geometry.", linkName);
            return ELinkResult::Dropped;
        }
        instance.type = EInstanceType::Mesh;
        instance.scale = float3_z_up_to_y_up_a(parse_float3(attribute(mesh, "scale"), float3(1.0f, 1.0f, 1.0f)));
        instance.data.mesh.uri = intern_string(referenced_file(attribute(mesh, "filename")).c_str());
        // The mesh file is z-up like the robot: converted as the primitives and placements are.
        instance.convertAxis = true;
        return ELinkResult::Instance;
    }
    const char* error = nullptr;
    if (const XmlNode* box = geometry->first_node("box")) {
        instance.type = EInstanceType::Primitive;
        instance.data.primitive.type = EPrimitiveType::Box;
        // A box scales by its full size, whereas a sphere uses its radius and a cylinder its
        // radius and half length.
        instance.scale = float3_z_up_to_y_up_a(parse_float3(attribute(box, "size"), float3(1.0f, 1.0f, 1.0f)));
        return ELinkResult::Instance;
    }
    if (const XmlNode* sphere = geometry->first_node("sphere")) {
        instance.type = EInstanceType::Primitive;
        instance.data.primitive.type = EPrimitiveType::Sphere;
        float r = 0.0f;
        // The radius is required here: when it is absent the parse fails, and with it the import.
        // A cylinder's absent length or radius just leaves the scale as it was.
        if (!parse_dimension(attribute(sphere, "radius"), r, error)) {
            QEL_LOG_WARNING(kCategory, "Link %s has an unreadable sphere radius: %s", linkName, error);
            return ELinkResult::Failed;
        }
        instance.scale = float3(r, r, r);
        return ELinkResult::Instance;
    }
    if (const XmlNode* cylinder = geometry->first_node("cylinder")) {
        instance.type = EInstanceType::Primitive;
        instance.data.primitive.type = EPrimitiveType::Cylinder;
        float value = 0.0f;
        if (has_attribute(cylinder, "length")) {
            if (!parse_dimension(attribute(cylinder, "length"), value, error)) {
                QEL_LOG_WARNING(kCategory, "Link %s has an unreadable cylinder length: %s", linkName, error);
                return ELinkResult::Failed;
            }
            // The cylinder's axis is y after the axis change: length 0.4 and radius 0.1 give the
            // scale (0.1, 0.2, 0.1).
            instance.scale.y = value * 0.5f;
        }
        if (has_attribute(cylinder, "radius")) {
            if (!parse_dimension(attribute(cylinder, "radius"), value, error)) {
                QEL_LOG_WARNING(kCategory, "Link %s has an unreadable cylinder radius: %s", linkName, error);
                return ELinkResult::Failed;
            }
            instance.scale.x = instance.scale.z = value;
        }
        return ELinkResult::Instance;
    }
    QEL_LOG_WARNING(kCategory, "Link %s has an unsupported geometry.", linkName);
    return ELinkResult::Dropped;
}

}  // namespace

float3 parse_float3(const char* text, const float3& fallback) {
    float out[3];
    const float def[3] = {fallback.x, fallback.y, fallback.z};
    // Null text is treated as empty, which yields the fallback.
    parse_floats<3>(text != nullptr ? text : "", out, def);
    return float3(out[0], out[1], out[2]);
}

float4 parse_float4(const char* text, const float4& fallback) {
    float out[4];
    const float def[4] = {fallback.x, fallback.y, fallback.z, fallback.w};
    parse_floats<4>(text != nullptr ? text : "", out, def);
    return float4(out[0], out[1], out[2], out[3]);
}

bool import(const char* text, uint32_t size, const char* rootFolder, SceneAsset& scene) {
    // Must stay the first local: the copy, the document, the key map and the joint table use its
    // memory, and locals are destroyed in reverse order.
    ScratchScope scope;
    Allocator& scratch = *scope.allocator();
    // rapidxml parses in place and needs a terminating zero, hence a writable copy with one extra
    // byte. The sum is 64-bit so that the largest uint32 size does not wrap to 0. Names and values
    // point into this copy.
    char* copy = static_cast<char*>(scratch.allocate(uint64_t(size) + 1, 1));
    XmlDocument* document = static_cast<XmlDocument*>(scratch.allocate(sizeof(XmlDocument), alignof(XmlDocument)));
    if (copy == nullptr || document == nullptr) {
        QEL_LOG_WARNING(kCategory, "Malformed urdf file: %s", "out of memory");
        return false;
    }
    if (size != 0) std::memcpy(copy, text, size);
    copy[size] = 0;
    new (document) XmlDocument();
    // Has to precede parse, because rapidxml requires its allocator to be set before it allocates
    // any nodes.
    document->set_allocator(&scratch_allocate, &scratch_free);
    // The document was built by placement new, so its destructor must be called by hand; this
    // guard does so on each return path, before the scratch scope ends.
    struct DocumentEnd {
        XmlDocument* document;
        ~DocumentEnd() { document->~XmlDocument(); }
    } documentEnd{document};

    // The scene is still untouched here, so this return and the one for a missing robot need no
    // rollback.
    try {
        document->parse<0>(copy);
    } catch (const rapidxml::parse_error& error) {
        QEL_LOG_WARNING(kCategory, "Malformed urdf file: %s", error.what());
        return false;
    }
    const XmlNode* robot = document->first_node("robot");
    if (robot == nullptr) {
        QEL_LOG_WARNING(kCategory, "There is no \"robot\" root node in the urdf file.");
        return false;
    }
    if (has_attribute(robot, "name")) QEL_LOG_INFO(kCategory, "Importing the urdf model %s.", attribute(robot, "name"));

    Vector<InstanceAsset>& instances = scene.instanceArray;
    // The scene may already hold instances. Link indices count from here: with 5 present, link 0
    // is instances[5].
    const uint32_t firstInstance = instances.size();
    const StringId previousRoot = scene.rootFolder;
    scene.rootFolder = intern_string(rootFolder);

    HashMap<String, uint32_t, HashMapWideTextKey> keys(scratch);
    Vector<uint8_t> placeholder(scratch);
    // Use this for failures from here on; it cuts off the appended instances and puts the old root
    // folder back.
    auto fail = [&] {
        instances.resize(firstInstance);
        scene.rootFolder = previousRoot;
        return false;
    };

    for (const XmlNode* link = robot->first_node("link"); link != nullptr; link = link->next_sibling("link")) {
        const char* linkName = attribute(link, "name");
        InstanceAsset instance;
        instance.name = intern_string(linkName);
        // Reading comes before the duplicate check, so an unreadable radius in a repeated link
        // also fails the import. A Dropped link does not claim its name, and a later link can
        // still take it.
        const ELinkResult result = read_link(robot, link, linkName, instance);
        if (result == ELinkResult::Failed) return fail();
        if (result == ELinkResult::Dropped) continue;
        if (keys.find(linkName) != keys.end()) {
            QEL_LOG_WARNING(kCategory, "Link %s is defined more than once; the later one is ignored.", linkName);
            continue;
        }
        // Taken before the push, so it is the new instance's index. The placeholder flags grow in
        // step with it.
        keys[linkName] = instances.size() - firstInstance;
        instances.push_back(instance);
        placeholder.push_back(result == ELinkResult::Placeholder ? 1 : 0);
    }

    const uint32_t linkCount = keys.size();
    Vector<UrdfJoint> joints(scratch, linkCount);
    for (const XmlNode* joint = robot->first_node("joint"); joint != nullptr; joint = joint->next_sibling("joint")) {
        const char* jointName = attribute(joint, "name");
        const XmlNode* parent = joint->first_node("parent");
        const XmlNode* child = joint->first_node("child");
        if (parent == nullptr || child == nullptr) {
            QEL_LOG_WARNING(kCategory, "Joint %s is missing parent, child or origin node", jointName);
            continue;
        }
        auto parentKey = keys.find(attribute(parent, "link"));
        auto childKey = keys.find(attribute(child, "link"));
        if (parentKey == keys.end() || childKey == keys.end()) {
            QEL_LOG_WARNING(kCategory, "Joint %s has invalid parent or child link.", jointName);
            continue;
        }
        // Joints are stored by child, so a later joint with the same child replaces the earlier
        // one; the resets below keep the old origin from showing through.
        UrdfJoint& target = joints[childKey->value];
        target.parent = int32_t(parentKey->value);
        // Without an origin the child frame is the parent frame (URDF's identity default).
        target.origin = float3(0.0f, 0.0f, 0.0f);
        target.rotation = quaternion_identity();
        if (const XmlNode* origin = joint->first_node("origin")) {
            if (has_attribute(origin, "xyz"))
                target.origin = float3_z_up_to_y_up_a(parse_float3(attribute(origin, "xyz"), float3(0.0f, 0.0f, 0.0f)));
            if (has_attribute(origin, "rpy")) target.rotation = rotation_from_rpy(attribute(origin, "rpy"));
        }
    }

    // Rest pose: the link's own joint first, the root's last. A chain longer than the number of
    // links is a loop: the walk stops there.
    for (uint32_t i = 0; i < linkCount; ++i) {
        InstanceAsset& instance = instances[firstInstance + i];
        uint32_t steps = 0;
        for (int32_t k = int32_t(i); k != -1; k = joints[uint32_t(k)].parent) {
            // A chain without a loop visits at most linkCount links. With 3 links, a straight
            // chain ends after 3 steps, while a loop is caught on the fourth visit; the transforms
            // applied until then remain.
            if (steps++ == linkCount) {
                const char* name = instance.name != 0 ? lookup_string(instance.name) : nullptr;
                QEL_LOG_WARNING(kCategory, "The joints above link %s form a loop; its placement stops there.",
                                name != nullptr ? name : "");
                break;
            }
            const UrdfJoint& joint = joints[uint32_t(k)];
            // Rotates the pose by the joint, then shifts it into the parent's frame: position (0,
            // 0.5, 0) under an unrotated joint at (0, 1, 0) becomes (0, 1.5, 0). Only this
            // instance changes, so the order of links does not matter.
            instance.position = joint.origin + quaternion_rotate(instance.position, joint.rotation);
            instance.rotation = quaternion_mul(joint.rotation, instance.rotation);
        }
    }

    // Placeholders only carried joints.
    uint32_t kept = firstInstance;
    // Compacts in place, keeping the order; `kept` never passes the slot being read. With
    // firstInstance 2 and flags 0, 1, 0, instance 4 moves to 3 and the size becomes 4. It must
    // follow the pose walk, whose indices assume that no link has moved.
    for (uint32_t i = 0; i < linkCount; ++i) {
        if (placeholder[i] == 0) instances[kept++] = instances[firstInstance + i];
    }
    instances.resize(kept);
    return true;
}

}  // namespace qel::urdf_importer
