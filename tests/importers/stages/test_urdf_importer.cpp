// URDF robot descriptions read into scene records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "asset_system/scene/scene_records.h"
#include "core/math.h"
#include "core/string_cache.h"
#include "import_stage_test.h"
#include "importers/urdf_importer.h"

using namespace qel;
using namespace qel::test;

namespace {

using UrdfImport = ImportStageTest;

// Feeds URDF text to urdf_importer::import and checks the SceneAsset it fills, along with the log
// lines it writes. import_text hands the text over in memory with "." as the directory, and
// text_of turns the string ids of the scene back into text for comparison. The cases go from
// placement through joints to materials, uris, refused documents and joint loops, and the last one
// follows a mesh uri on into the mesh stage. Instances come in the order of their links, which is
// why the tests address them by index.
bool import_text(const std::string& text, SceneAsset& scene) {
    return urdf_importer::import(text.data(), uint32_t(text.size()), ".", scene);
}

std::string text_of(StringId id) {
    // Id 0 stands for no string and is not looked up. An id without text also gives an empty
    // string, so a wrong id shows as a failed comparison and not as a crash.
    const char* text = id != 0 ? lookup_string(id) : nullptr;
    return text != nullptr ? text : "";
}

// Rotated positions pass through trigonometry on a rounded pi/2, so they are compared within 1e-5
// a component; unrotated ones are compared exactly with xyz().
void expect_near(const float3& a, const float3& b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

const char* kBaseAndArm = R"(<robot name="r">
  <link name="base"><visual><geometry><box size="1 2 3"/></geometry></visual></link>
  <link name="arm"><visual><geometry><mesh filename="package://r/arm.stl"/></geometry></visual></link>
  <joint name="j"><parent link="base"/><child link="arm"/><origin xyz="0 0 1"/></joint>
</robot>)";

}  // namespace

TEST_F(UrdfImport, base_and_arm_are_placed_in_the_rest_pose) {
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(kBaseAndArm, scene));
    EXPECT_TRUE(log().only(log_line("INFO", "URDF Importer", "Importing the urdf model r.")));
    EXPECT_EQ(text_of(scene.rootFolder), ".");
    ASSERT_EQ(scene.instanceArray.size(), 2u);
    const InstanceAsset& base = scene.instanceArray[0];
    EXPECT_EQ(text_of(base.name), "base");
    EXPECT_EQ(base.type, EInstanceType::Primitive);
    EXPECT_EQ(base.data.primitive.type, EPrimitiveType::Box);
    // URDF is z-up and (x, y, z) becomes (y, z, x) here, for sizes as for positions: the box "1 2
    // 3" scales to (2, 3, 1) and the joint's "0 0 1" puts the arm at (0, 1, 0).
    EXPECT_EQ(xyz(base.scale), xyz(float3(2, 3, 1)));
    EXPECT_EQ(xyz(base.position), xyz(float3(0, 0, 0)));
    EXPECT_EQ(base.uuid, 0xFFFFFFFFFFFFFFFFull);
    const InstanceAsset& arm = scene.instanceArray[1];
    EXPECT_EQ(arm.type, EInstanceType::Mesh);
    EXPECT_EQ(text_of(arm.data.mesh.uri), "r/arm.stl");
    EXPECT_EQ(xyz(arm.position), xyz(float3(0, 1, 0)));
    // The mesh file is z-up like the robot: converted, so a box mesh lines up with a box primitive.
    EXPECT_TRUE(arm.convertAxis);
    EXPECT_FALSE(base.convertAxis);
}

TEST_F(UrdfImport, joint_rotations_and_chains_compose_from_the_link_up) {
    struct Case {
        const char* rpy;
        float3 expected;  // where the child's visual offset x = 1 (engine z) ends up
    };
    // URDF yaw turns about the engine's y axis, roll about the engine's z axis.
    const Case cases[] = {{"0 0 1.5707963", float3(1, 0, 0)}, {"1.5707963 0 0", float3(0, 0, 1)}};
    // A yaw of 90 degrees takes the offset (0, 0, 1) to (1, 0, 0). A roll turns about the axis the
    // offset lies on, so it stays (0, 0, 1); mixing up the two angles would fail both cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rpy);
        const std::string text = std::string(R"(<robot>
          <link name="a"/>
          <link name="b"><visual><origin xyz="1 0 0"/><geometry><sphere radius="2"/></geometry></visual></link>
          <joint name="j"><parent link="a"/><child link="b"/><origin rpy=")") + c.rpy + R"("/></joint></robot>)";
        SceneAsset scene(heap());
        ASSERT_TRUE(import_text(text, scene));
        ASSERT_EQ(scene.instanceArray.size(), 1u);  // "a" has no visual: it only carries the joint
        expect_near(scene.instanceArray[0].position, c.expected);
        EXPECT_EQ(xyz(scene.instanceArray[0].scale), xyz(float3(2, 2, 2)));
    }

    // Three links: origin(parent joint) + rotate(parent joint, origin(own joint) + rotate(own, visual)).
    const char* chain = R"(<robot>
      <link name="a"/>
      <link name="b"/>
      <link name="c"><visual><origin xyz="1 0 0"/><geometry><cylinder radius="0.5" length="4"/></geometry></visual></link>
      <joint name="ab"><parent link="a"/><child link="b"/><origin xyz="0 0 1" rpy="0 0 1.5707963"/></joint>
      <joint name="bc"><parent link="b"/><child link="c"/><origin xyz="2 0 0"/></joint></robot>)";
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(chain, scene));
    ASSERT_EQ(scene.instanceArray.size(), 1u);
    const quaternion yaw = quaternion_from_euler(float3(0, 1.5707963f, 0));
    // The parent joint's yaw turns what lies below it, and that joint's own origin is added after
    // the turn: (0, 0, 2) + (0, 0, 1) is (0, 0, 3), turned to (3, 0, 0), and with (0, 1, 0) added
    // it ends at (3, 1, 0).
    const float3 expected = float3(0, 1, 0) + quaternion_rotate(float3(0, 0, 2) + float3(0, 0, 1), yaw);
    expect_near(scene.instanceArray[0].position, expected);
    // A cylinder scales by its radius and half its length: length 4 gives 2 on the engine's y
    // axis.
    EXPECT_EQ(xyz(scene.instanceArray[0].scale), xyz(float3(0.5f, 2.0f, 0.5f)));
}

TEST_F(UrdfImport, materials_numbers_and_geometry_choices) {
    const char* text = "\xEF\xBB\xBF" R"(<robot>
      <link name="half"><visual><material><color rgba="0.5"/><texture filename="package://p/t.png"/></material>
        <geometry><box size="1 1 1"/><mesh filename="m.obj"/></geometry></visual></link>
      <link name="plain"><visual><material><color rgba=""/></material><geometry><box/></geometry></visual></link>
      <link name="nofile"><visual><geometry><mesh/></geometry></visual></link>
      <link name="odd"><visual><geometry><capsule/></geometry></visual></link>
      <joint name="toDropped"><parent link="half"/><child link="nofile"/></joint></robot>)";
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(text, scene));  // a byte-order mark is skipped
    // nofile and odd give a warning and no instance, so half and plain are the two left, in
    // document order.
    ASSERT_EQ(scene.instanceArray.size(), 2u);
    const InstanceAsset& half = scene.instanceArray[0];
    EXPECT_EQ(half.type, EInstanceType::Mesh);  // a mesh wins over a box
    // Components missing after the first number are 0, alpha included: "0.5" reads as (0.5, 0, 0,
    // 0). The empty rgba of plain gives white instead, as no number at all was read.
    EXPECT_EQ(xyzw(half.matOverride.albedoColor), xyzw(float4(0.5f, 0, 0, 0)));
    EXPECT_EQ(half.matOverride.properties, uint32_t(EMaterialProperty::AlbedoColor) | uint32_t(EMaterialProperty::AlbedoTexture));
    EXPECT_EQ(text_of(half.matOverride.albedoTexture), "p/t.png");
    EXPECT_EQ(xyzw(scene.instanceArray[1].matOverride.albedoColor), xyzw(float4(1, 1, 1, 1)));
    EXPECT_EQ(xyz(scene.instanceArray[1].scale), xyz(float3(1, 1, 1)));
    const auto lines = log().take();
    // The whole list is compared, so the order counts too: links are reported before joints.
    // toDropped is refused because its child nofile was dropped for its bad geometry; a link that
    // merely has no visual can still be joined.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         log_line("WARNING", "URDF Importer", "Link nofile has no mesh geometry."),
                         log_line("WARNING", "URDF Importer", "Link odd has an unsupported geometry."),
                         log_line("WARNING", "URDF Importer", "Joint toDropped has invalid parent or child link."),
                     }));
    // Reading stops at the comma: 1 is read, the remaining components are 0 and the default is not
    // used. With no leading number, as in "x", the default comes back whole.
    EXPECT_EQ(xyz(urdf_importer::parse_float3("1,5 2 3", float3(7, 7, 7))), xyz(float3(1, 0, 0)));
    EXPECT_EQ(xyz(urdf_importer::parse_float3("x", float3(7, 7, 7))), xyz(float3(7, 7, 7)));
}

TEST_F(UrdfImport, a_links_later_visuals_are_left_out_with_one_warning_naming_the_link_and_their_count) {
    const char* text = R"(<robot>
      <link name="two"><visual><geometry><box size="1 1 1"/></geometry></visual>
        <visual><origin xyz="0 0 2"/><geometry><sphere radius="0.5"/></geometry></visual></link>
      <link name="three"><visual><geometry><sphere radius="1"/></geometry></visual>
        <visual><geometry><box/></geometry></visual><visual><geometry><box/></geometry></visual></link>
      <link name="one"><visual><geometry><box/></geometry></visual></link></robot>)";
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(text, scene));
    // One instance a link, from its first visual.
    ASSERT_EQ(scene.instanceArray.size(), 3u);
    EXPECT_EQ(scene.instanceArray[0].data.primitive.type, EPrimitiveType::Box);
    // The second visual sits at "0 0 2", so a position of zero shows that its offset did not reach
    // the instance.
    EXPECT_EQ(xyz(scene.instanceArray[0].position), xyz(float3(0, 0, 0)));
    EXPECT_EQ(scene.instanceArray[1].data.primitive.type, EPrimitiveType::Sphere);
    // This robot has no name attribute, and the list holds no INFO line about the model being
    // imported, unlike the log of the named robot r.
    EXPECT_EQ(log().take(), (std::vector<std::string>{
                                log_line("WARNING", "URDF Importer", "Link two has 2 visuals; only its first is read (1 left out)."),
                                log_line("WARNING", "URDF Importer", "Link three has 3 visuals; only its first is read (2 left out)."),
                            }));
}

TEST_F(UrdfImport, materials_named_at_robot_level_are_applied_and_unknown_names_are_warned_of) {
    const char* text = R"(<robot>
      <material name="blue"><color rgba="0 0 1 1"/></material>
      <material name="wood"><texture filename="package://p/wood.png"/></material>
      <material name="blue"><color rgba="1 0 0 1"/></material>
      <material name="bare"/>
      <link name="byName"><visual><material name="blue"/><geometry><box/></geometry></visual></link>
      <link name="textured"><visual><material name="wood"/><geometry><box/></geometry></visual></link>
      <link name="inline"><visual><material name="blue"><color rgba="0 1 0 1"/></material><geometry><box/></geometry></visual></link>
      <link name="unknown"><visual><material name="steel"/><geometry><box/></geometry></visual></link>
      <link name="empty"><visual><material name="bare"/><geometry><box/></geometry></visual></link>
      <link name="unnamed"><visual><material/><geometry><box/></geometry></visual></link></robot>)";
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(text, scene));
    ASSERT_EQ(scene.instanceArray.size(), 6u);
    const uint32_t colour = uint32_t(EMaterialProperty::AlbedoColor), texture = uint32_t(EMaterialProperty::AlbedoTexture);
    // A name takes the robot's first material of that name; a colour written in the visual wins.
    EXPECT_EQ(xyzw(scene.instanceArray[0].matOverride.albedoColor), xyzw(float4(0, 0, 1, 1)));
    EXPECT_EQ(scene.instanceArray[0].matOverride.properties, colour);
    EXPECT_EQ(text_of(scene.instanceArray[1].matOverride.albedoTexture), "p/wood.png");
    EXPECT_EQ(scene.instanceArray[1].matOverride.properties, texture);
    EXPECT_EQ(xyzw(scene.instanceArray[2].matOverride.albedoColor), xyzw(float4(0, 1, 0, 1)));
    // Instances 3 to 5 are unknown, empty and unnamed. None of them gets an override, and unnamed
    // gives no warning, as there is no name to look up.
    for (uint32_t i = 3; i < 6; ++i) EXPECT_EQ(scene.instanceArray[i].matOverride.properties, 0u) << i;
    const char* tail = ", which the robot does not define with a colour or texture; it keeps the default colour.";
    EXPECT_EQ(log().take(), (std::vector<std::string>{
                                log_line("WARNING", "URDF Importer", std::string("Link unknown names the material steel") + tail),
                                log_line("WARNING", "URDF Importer", std::string("Link empty names the material bare") + tail),
                            }));
}

TEST_F(UrdfImport, file_uris_name_their_path) {
    const char* text = R"(<robot>
      <link name="abs"><visual><material><texture filename="file:///data/t.png"/></material>
        <geometry><mesh filename="file:///data/robot/arm.obj"/></geometry></visual></link>
      <link name="rel"><visual><geometry><mesh filename="file://meshes\leg.stl"/></geometry></visual></link>
      <link name="pkg"><visual><geometry><mesh filename="package://r/arm.stl"/></geometry></visual></link></robot>)";
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(text, scene));
    ASSERT_EQ(scene.instanceArray.size(), 3u);
    EXPECT_EQ(text_of(scene.instanceArray[0].data.mesh.uri), "/data/robot/arm.obj");
    EXPECT_EQ(text_of(scene.instanceArray[0].matOverride.albedoTexture), "/data/t.png");
    EXPECT_EQ(text_of(scene.instanceArray[1].data.mesh.uri), "meshes/leg.stl");
    EXPECT_EQ(text_of(scene.instanceArray[2].data.mesh.uri), "r/arm.stl");
}

TEST_F(UrdfImport, bad_documents_are_refused_and_leave_the_scene_as_it_was) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The radius "big" holds no number and 1e99 is above the largest float, about 3.4e38. The two
    // give different messages, and both refuse the whole document, not just the link.
    const Case cases[] = {
        {"<robot><link", "Malformed urdf file: expected >"},
        {"<robot><link name=\"a\"></robot>", "Malformed urdf file: unexpected end of data"},
        {"<other/>", "There is no \"robot\" root node in the urdf file."},
        {R"(<robot><link name="a"><visual><geometry><box/></geometry></visual></link>
            <link name="s"><visual><geometry><sphere radius="big"/></geometry></visual></link></robot>)",
         "Link s has an unreadable sphere radius: invalid stof argument"},
        {R"(<robot><link name="c"><visual><geometry><cylinder radius="1" length="1e99"/></geometry></visual></link></robot>)",
         "Link c has an unreadable cylinder length: stof argument out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SceneAsset scene(heap());
        EXPECT_FALSE(import_text(c.text, scene));
        // In the "big" case link a is well formed and stands before s, so an empty scene shows
        // that a refused document leaves nothing behind, not even its good links.
        EXPECT_EQ(scene.instanceArray.size(), 0u);
        EXPECT_EQ(scene.rootFolder, 0u);
        const auto lines = log().take();
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 finds the message at the very start of the line or not at all, so
        // the line may go on after it. The last line is taken, as others may come before the
        // refusal.
        EXPECT_EQ(lines.back().rfind(log_line("WARNING", "URDF Importer", c.message), 0), 0u) << lines.back();
    }
}

TEST_F(UrdfImport, joints_without_origin_repeated_links_and_loops_are_handled) {
    const char* text = R"(<robot>
      <link name="a"><visual><geometry><box/></geometry></visual></link>
      <link name="b"><visual><origin xyz="0 0 5"/><geometry><box/></geometry></visual></link>
      <link name="b"><visual><geometry><sphere radius="1"/></geometry></visual></link>
      <link name="x"><visual><geometry><box/></geometry></visual></link>
      <link name="y"><visual><geometry><box/></geometry></visual></link>
      <joint name="ab"><parent link="a"/><child link="b"/></joint>
      <joint name="noChild"><parent link="a"/></joint>
      <joint name="xy"><parent link="x"/><child link="y"/><origin xyz="1 0 0"/></joint>
      <joint name="yx"><parent link="y"/><child link="x"/><origin xyz="1 0 0"/></joint></robot>)";
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(text, scene));
    // Links a, b, x and y: the second b adds no instance, and the loop between x and y does not
    // cost them theirs.
    ASSERT_EQ(scene.instanceArray.size(), 4u);
    // "b" keeps its first definition and is placed by a joint without an origin.
    EXPECT_EQ(scene.instanceArray[1].data.primitive.type, EPrimitiveType::Box);
    // The joint ab adds nothing, so b keeps its visual's offset: "0 0 5" becomes (0, 5, 0).
    EXPECT_EQ(xyz(scene.instanceArray[1].position), xyz(float3(0, 5, 0)));
    const auto lines = log().take();
    // The walk up from a link has to end even though x is the child of y and y the child of x;
    // each of the two reports the loop from its own side, after the warnings about single links
    // and joints.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         log_line("WARNING", "URDF Importer", "Link b is defined more than once; the later one is ignored."),
                         log_line("WARNING", "URDF Importer", "Joint noChild is missing parent, child or origin node"),
                         log_line("WARNING", "URDF Importer", "The joints above link x form a loop; its placement stops there."),
                         log_line("WARNING", "URDF Importer", "The joints above link y form a loop; its placement stops there."),
                     }));
}

TEST_F(UrdfImport, a_robot_reaches_a_real_stl_file_through_package_paths) {
    TempDir dir;
    const std::string text = R"(<robot name="spider"><link name="body"><visual>
        <geometry><mesh filename="package://STL/Spider_binary.stl"/></geometry></visual></link></robot>)";
    SceneAsset scene(heap());
    ASSERT_TRUE(import_text(text, scene));
    ASSERT_EQ(scene.instanceArray.size(), 1u);
    const InstanceAsset& body = scene.instanceArray[0];
    // As the scene stage resolves it: the URDF file's directory, the root folder, the uri; an STL
    // mesh always smooths, and converts with convertAxis.
    const std::string path = models_dir() + "/" + text_of(scene.rootFolder) + "/" + text_of(body.data.mesh.uri);
    const uint32_t flags = uint32_t(EMeshLoadFlags::SmoothNormals) | (body.convertAxis ? uint32_t(EMeshLoadFlags::ConvertAxis) : 0u);
    const AssetId id = load(path, EAssetType::Mesh, flags);
    EXPECT_NE(ready_mesh(id), nullptr);
    db().release_asset(id, true);
}
