// Pose composition, inversion, rotation and the text form.

#include <gtest/gtest.h>

#include <cmath>

#include "sim_pose.h"

namespace tessaly {
namespace {

// Checks pose multiplication, inversion, vector rotation, the text form and the unit-quaternion
// test against values worked out by hand. Composition and inverse results go through expectPose,
// which allows kEps on each component, while rotated vectors are compared in place and text must
// match exactly. The tests share constants and helpers but no state, so they can run in any order.
constexpr float kEps = 1e-5f;

// A quaternion holds half the turn, hence 360 rather than 180 in the conversion: 90 degrees gives
// 0.785 radians, so y and w both come out as 0.7071.
XrQuaternionf aboutY(float degrees) {
  const float half = degrees * 3.14159265f / 360.0f;
  return {0.0f, std::sin(half), 0.0f, std::cos(half)};
}

// Only the expected orientation is multiplied by the sign, taken from the four-component dot
// product, so (0, 0, 0, -1) matches the identity. Positions have no such double form and are
// compared directly.
void expectPose(const XrPosefImpl& actual, const XrPosefImpl& expected) {
  // q and -q are the same rotation.
  const float sign = (actual.orientation.w * expected.orientation.w + actual.orientation.y * expected.orientation.y +
                      actual.orientation.x * expected.orientation.x + actual.orientation.z * expected.orientation.z) < 0
                         ? -1.0f
                         : 1.0f;
  EXPECT_NEAR(actual.orientation.x, sign * expected.orientation.x, kEps);
  EXPECT_NEAR(actual.orientation.y, sign * expected.orientation.y, kEps);
  EXPECT_NEAR(actual.orientation.z, sign * expected.orientation.z, kEps);
  EXPECT_NEAR(actual.orientation.w, sign * expected.orientation.w, kEps);
  EXPECT_NEAR(actual.position.x, expected.position.x, kEps);
  EXPECT_NEAR(actual.position.y, expected.position.y, kEps);
  EXPECT_NEAR(actual.position.z, expected.position.z, kEps);
}

struct CompositionCase {
  const char* name;
  XrPosefImpl frame;  // pose of frame F in stage
  XrPosefImpl local;  // pose of something in F
  XrPosefImpl expected;
};

TEST(XrPosefImpl, CompositionPlacesLocalPosesInTheParentFrame) {
  // The frame's orientation turns the local offset; the local orientation does not. A frame turned
  // by 90 degrees takes (0, 0, -1) to (-1, 0, 0), but in the last case the frame is unturned, so
  // the offset only gains the 1.7 height.
  const CompositionCase cases[] = {
      {"identity frame", XrPosefImpl(), XrPosefImpl({0, 0, 0, 1}, {1, 2, 3}), XrPosefImpl({0, 0, 0, 1}, {1, 2, 3})},
      {"translation adds", XrPosefImpl({0, 0, 0, 1}, {0, 1.7f, 0}), XrPosefImpl({0, 0, 0, 1}, {1, 0, 0}),
       XrPosefImpl({0, 0, 0, 1}, {1, 1.7f, 0})},
      {"rotation turns the offset", XrPosefImpl(aboutY(90), {0, 0, 0}), XrPosefImpl({0, 0, 0, 1}, {0, 0, -1}),
       XrPosefImpl(aboutY(90), {-1, 0, 0})},
      {"rotations compose", XrPosefImpl(aboutY(30), {0, 0, 0}), XrPosefImpl(aboutY(60), {0, 0, 0}),
       XrPosefImpl(aboutY(90), {0, 0, 0})},
      {"LOCAL origin then a turned offset", XrPosefImpl({0, 0, 0, 1}, {0, 1.7f, 0}), XrPosefImpl(aboutY(90), {0, 0, -1}),
       XrPosefImpl(aboutY(90), {0, 1.7f, -1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent frame stands on the left; swapping the operands would change the result as soon
    // as a rotation is involved.
    expectPose(c.frame * c.local, c.expected);
  }
}

TEST(XrPosefImpl, InverseUndoesThePose) {
  const XrPosefImpl poses[] = {
      XrPosefImpl({0, 0, 0, 1}, {0, 1.7f, 0}),
      XrPosefImpl(aboutY(90), {0, 0, -1}),
      XrPosefImpl({0.2705981f, 0.2705981f, 0.6532815f, 0.6532815f}, {0.3f, -1.2f, 4.0f}),
  };
  for (const auto& p : poses) {
    // Multiplication does not commute, so the inverse is tried on both sides.
    expectPose(p * p.getInverted(), XrPosefImpl());
    expectPose(p.getInverted() * p, XrPosefImpl());
  }
  // Relative location as the layers compute it: inverse(base in stage) * (space in stage).
  const XrPosefImpl local({0, 0, 0, 1}, {0, 1.7f, 0});
  const XrPosefImpl stageOrigin;
  // Seen from a point 1.7 above the stage origin, that origin lies 1.7 below.
  expectPose(local.getInverted() * stageOrigin, XrPosefImpl({0, 0, 0, 1}, {0, -1.7f, 0}));
  expectPose(stageOrigin.getInverted() * local, local);
}

TEST(XrPosefImpl, RotateTurnsAVectorWithoutTranslating) {
  // The (5, 5, 5) position would show up in the result if rotate added the translation.
  const XrPosefImpl quarterTurn(aboutY(90), {5, 5, 5});
  const XrVector3fImpl v = quarterTurn.rotate({1, 0, 0});
  EXPECT_NEAR(v.x, 0.0f, kEps);
  EXPECT_NEAR(v.y, 0.0f, kEps);
  EXPECT_NEAR(v.z, -1.0f, kEps);
}

TEST(XrPosefImpl, TextForm) {
  EXPECT_EQ(XrPosefImpl().toString(), "{(0.000, 0.000, 0.000, 1.000), (0.000, 0.000, 0.000)}");
  // Orientation comes first as x, y, z, w, then position, each rounded to three decimals:
  // 0.8660254 becomes 0.866.
  EXPECT_EQ(XrPosefImpl({0, 0.5f, 0, 0.8660254f}, {1, -1.7f, 0.25f}).toString(),
            "{(0.000, 0.500, 0.000, 0.866), (1.000, -1.700, 0.250)}");
}

TEST(XrPosefImpl, UnitQuaternionCheck) {
  EXPECT_TRUE(isUnitQuaternion({0, 0, 0, 1}));
  EXPECT_TRUE(isUnitQuaternion(aboutY(37)));
  EXPECT_FALSE(isUnitQuaternion({0, 0, 0, 0.5f}));
  EXPECT_FALSE(isUnitQuaternion({0, 0, 0, 0.9f}));
  // Comparisons with NaN are false, so the check must accept on a passed comparison rather than
  // refuse on a failed one.
  EXPECT_FALSE(isUnitQuaternion({0, 0, 0, std::nanf("")}));
}

}  // namespace
}  // namespace tessaly
