// The renderer's arithmetic without a GPU: label colours, entity boxes, their
// world-space vertices and bounds, and the eye projection.
#include <gtest/gtest.h>

#include <cmath>

#include "client_state.h"
#include "spatial_entity.h"

namespace {

using namespace ambrel;

TEST(EntityGeometry, LabelColoursFollowTheFirstMatchingWord) {
  struct Case {
    const char* labels;
    float r, g, b, thickness;
  };
  const Case cases[] = {
      {"TABLE", 0, 0, 0, 0},
      {"FLOOR", 0.32f, 0.32f, 0.32f, 0},
      {"CEILING", 0.863f, 0.863f, 0.863f, 0},
      {"WALL_FACE", 0.7f, 0.7f, 0.7f, 0},
      {"STORAGE", 0.47f, 0.47f, 0.47f, 0},
      {"WINDOW_FRAME", 0.13f, 0.13f, 0.97f, 0.01f},
      {"DOOR_FRAME", 0.3f, 0.13f, 0, 0.01f},
      {"BED", 0.67f, 0, 0, 0},
      {"WINDOW_FRAME,WALL_FACE", 0.7f, 0.7f, 0.7f, 0},  // the wall rule comes first
      {"OTHER,TABLE", 0, 0, 0, 0},                     // anywhere in the text
      {"table", 0.3f, 0.3f, 0.3f, 0},                  // case matters
      {"", 0.3f, 0.3f, 0.3f, 0},
  };
  // The colours are compared exactly, which works because both sides are plain float constants, so
  // a row must use the same literal as the rule it covers. The label text is printed on failure to
  // tell the rows apart.
  for (const Case& c : cases) {
    const LabelColor color = labelColor(c.labels);
    EXPECT_EQ(color.color.r, c.r) << c.labels;
    EXPECT_EQ(color.color.g, c.g) << c.labels;
    EXPECT_EQ(color.color.b, c.b) << c.labels;
    EXPECT_EQ(color.color.a, 1.0f) << c.labels;
    EXPECT_EQ(color.labelThickness, c.thickness) << c.labels;
  }
}

// Builds an entity with each part in a component of its own. The offsets and extents differ along
// every axis, so a swapped or mixed-up axis changes the expected bounds. Without `located` there
// are bounds and labels but no pose.
kavren::SpatialEntity entityWith(const char* labels, bool located) {
  kavren::SpatialEntity entity;
  entity.mutable_uuid()->set_value("e");
  if (located) {
    // Only w is set. The unset x, y and z read as 0, which gives the identity rotation, and with
    // no position the box stays at its own offset.
    entity.add_components()->mutable_locatable()->mutable_orientation()->set_w(1);
  }
  auto* rect2 = entity.add_components()->mutable_bounded2d();
  rect2->mutable_offset()->set_x(1);
  rect2->mutable_offset()->set_y(2);
  rect2->mutable_extent()->set_width(3);
  rect2->mutable_extent()->set_height(4);
  auto* rect3 = entity.add_components()->mutable_bounded3d();
  rect3->mutable_offset()->set_x(1);
  rect3->mutable_offset()->set_y(2);
  rect3->mutable_offset()->set_z(3);
  rect3->mutable_extent()->set_width(4);
  rect3->mutable_extent()->set_height(5);
  rect3->mutable_extent()->set_depth(6);
  entity.add_components()->set_semanticlabels(labels);
  return entity;
}

void expectVector(const XrVector3f& v, float x, float y, float z) {
  EXPECT_NEAR(v.x, x, 1e-5f);
  EXPECT_NEAR(v.y, y, 1e-5f);
  EXPECT_NEAR(v.z, z, 1e-5f);
}

TEST(EntityGeometry, BoxesOfBothExtentsInTheirOrderWithAxesExchangedIn3D) {
  SpatialEntity entity = SpatialEntity::fromMessage(entityWith("DOOR_FRAME", true));
  auto& meshes = entity.getBasicMeshes();
  // Fatal on mismatch, because the lines below index both meshes.
  ASSERT_EQ(meshes.size(), 2u);
  EXPECT_EQ(&entity.getBasicMeshes(), &meshes);  // built once
  EXPECT_EQ(entity.getBasicMeshes().size(), 2u);
  // 2D first: offset (1, 2, -0.01), extent (3, 4, 0.03).
  expectVector(meshes[0]->getMinPoint(), 1, 2, -0.01f);
  expectVector(meshes[0]->getMaxPoint(), 4, 6, 0.02f);
  // 3D: offset (1, 3, 2), extent (4, 6, 5).
  expectVector(meshes[1]->getMinPoint(), 1, 3, 2);
  // The message has offset (1, 2, 3) and extent (4, 5, 6). With y and z exchanged, the far corner
  // is (1 + 4, 3 + 6, 2 + 5) = (5, 9, 7).
  expectVector(meshes[1]->getMaxPoint(), 5, 9, 7);
  for (const auto& mesh : meshes) {
    const auto vertices = mesh->getVerticesInWorld();
    // Six faces of two triangles with three corners each make 36. Corners are not shared between
    // faces, which lets each face carry its own normal.
    ASSERT_EQ(vertices.size(), 36u);
    const auto indices = mesh->getVertexIndices();
    ASSERT_EQ(indices.size(), 36u);
    EXPECT_EQ(indices.front(), 0u);
    EXPECT_EQ(indices.back(), 35u);
    EXPECT_EQ(vertices[0].color.r, 0.3f);
    EXPECT_EQ(vertices[0].color.g, 0.13f);
    EXPECT_EQ(vertices[0].color.b, 0.0f);
  }
  // Without a pose: no boxes.
  SpatialEntity unplaced = SpatialEntity::fromMessage(entityWith("BED", false));
  EXPECT_TRUE(unplaced.getBasicMeshes().empty());
}

TEST(EntityGeometry, WorldVerticesFollowThePoseAndNormalsPointOutward) {
  const Rect3D box{{0, 0, 0}, {2, 3, 4}};
  auto identity = BasicMesh::createRectangularPrism(box, XrPosef{{0, 0, 0, 1}, {0, 0, 0}}, {1, 1, 1, 1});
  expectVector(identity->getMinPoint(), 0, 0, 0);
  expectVector(identity->getMaxPoint(), 2, 3, 4);
  for (const Vertex& v : identity->getVerticesInWorld()) {
    // Every face normal points away from the box's centre (1, 1.5, 2).
    const float outward = (v.position.x - 1) * v.normal.x + (v.position.y - 1.5f) * v.normal.y +
                          (v.position.z - 2) * v.normal.z;
    // For a corner on the x = 2 face with normal (1, 0, 0) the sum is (2 - 1) x 1 = 1. A normal
    // pointing inward would make it negative.
    EXPECT_GT(outward, 0.0f);
  }
  // Model-space vertices stay in the unit cube.
  for (const Vertex& v : identity->getVertices()) {
    EXPECT_TRUE(v.position.x == 0 || v.position.x == 1);
  }
  // A quarter turn about y, then a shift: x becomes -z.
  const float s = std::sqrt(0.5f);
  // s is both the sine and cosine of 45 degrees, half the turn. The corner (2, 3, 4) goes to (4,
  // 3, -2) and then to (14, 3, -2), so its z is now the smallest: the bounds have to be worked out
  // after the rotation.
  auto turned = BasicMesh::createRectangularPrism(box, XrPosef{{0, s, 0, s}, {10, 0, 0}}, {1, 1, 1, 1});
  expectVector(turned->getMinPoint(), 10, 0, -2);
  expectVector(turned->getMaxPoint(), 14, 3, 0);
}

TEST(EyeProjection, MatricesOfSymmetricAndShiftedViews) {
  const float quarter = static_cast<float>(M_PI / 4);
  kavren::View view;
  view.mutable_fov()->set_angleleft(-quarter);
  view.mutable_fov()->set_angleright(quarter);
  view.mutable_fov()->set_angleup(quarter);
  view.mutable_fov()->set_angledown(-quarter);
  view.mutable_pose()->mutable_orientation()->set_w(1);
  XrMatrix4x4f m;
  XrVector4f eye;
  getworldToNDCMatrix(view, &m, &eye);
  // Stored column by column. The tangent of 45 degrees is 1, hence the unit scales, and y is
  // negated for Vulkan's downward axis. With near 0.1 and far 100, the depth terms are 100 / 99.9
  // and 0.1 x 100 / 99.9.
  const float expected[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1.001001f, -1, 0, 0, -0.1001001f, 0};
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(m.m[i], expected[i], 1e-5f) << i;
  }
  EXPECT_EQ(eye.w, 1.0f);
  EXPECT_TRUE(isDrawableView(view));

  // Identity orientation at (1, 2, 3): the world moves by (-1, -2, -3).
  view.mutable_pose()->mutable_position()->set_x(1);
  view.mutable_pose()->mutable_position()->set_y(2);
  view.mutable_pose()->mutable_position()->set_z(3);
  getworldToNDCMatrix(view, &m, &eye);
  EXPECT_EQ(eye.x, 1);
  EXPECT_EQ(eye.y, 2);
  EXPECT_EQ(eye.z, 3);
  // P x Translate(-1, -2, -3): column 3 = P x (-1, -2, -3, 1).
  EXPECT_NEAR(m.m[12], -1, 1e-5f);
  EXPECT_NEAR(m.m[13], 2, 1e-5f);
  EXPECT_NEAR(m.m[14], -1.001001f * -3 - 0.1001001f, 1e-5f);
  EXPECT_NEAR(m.m[15], 3, 1e-5f);

  // An asymmetric field of view moves the centre.
  view.mutable_fov()->set_angleleft(0);
  getworldToNDCMatrix(view, &m, &eye);
  // The tangents now run from 0 to 1, so the x scale is 2 / (1 - 0) = 2 and the centre term is (1
  // + 0) / (1 - 0) = 1.
  EXPECT_NEAR(m.m[0], 2.0f, 1e-5f);
  EXPECT_NEAR(m.m[8], 1.0f, 1e-5f);

  // Views that cannot be projected.
  EXPECT_FALSE(isDrawableView(kavren::View()));
  kavren::View flat = view;
  // Equal up and down angles leave no height, and the projection would divide by zero.
  flat.mutable_fov()->set_angleup(flat.fov().angledown());
  EXPECT_FALSE(isDrawableView(flat));
}

}  // namespace
