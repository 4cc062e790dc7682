#pragma once

#include <openxr/openxr.h>

#include <string>

namespace tessaly {

// Three floats with the layout of XrVector3f.
struct XrVector3fImpl : XrVector3f {
  constexpr XrVector3fImpl() : XrVector3f{0.0f, 0.0f, 0.0f} {}
  constexpr XrVector3fImpl(float x_, float y_, float z_) : XrVector3f{x_, y_, z_} {}
  constexpr XrVector3fImpl(const XrVector3f& v) : XrVector3f(v) {}  // NOLINT: converts freely

  XrVector3fImpl operator+(const XrVector3fImpl& o) const { return {x + o.x, y + o.y, z + o.z}; }
  XrVector3fImpl operator-(const XrVector3fImpl& o) const { return {x - o.x, y - o.y, z - o.z}; }
  XrVector3fImpl operator-() const { return {-x, -y, -z}; }
  XrVector3fImpl operator*(float s) const { return {x * s, y * s, z * s}; }
  float dot(const XrVector3fImpl& o) const { return x * o.x + y * o.y + z * o.z; }
  XrVector3fImpl cross(const XrVector3fImpl& o) const {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }
};

// The runtime's pose value: the layout of XrPosef (orientation x, y, z, w, then
// position x, y, z), with composition, inversion and rotation of a vector.
struct XrPosefImpl : XrPosef {
  constexpr XrPosefImpl() : XrPosef{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}} {}
  constexpr XrPosefImpl(const XrQuaternionf& o, const XrVector3f& p) : XrPosef{o, p} {}
  constexpr XrPosefImpl(const XrPosef& p) : XrPosef(p) {}  // NOLINT: converts freely

  static constexpr XrPosefImpl identity() { return XrPosefImpl(); }

  // this ∘ other: with this = pose of frame F in stage and other = pose of
  // something in F, the result is that thing in stage.
  XrPosefImpl operator*(const XrPosefImpl& other) const;
  XrPosefImpl getInverted() const;
  // The vector turned by the orientation (q · v · q*); the position is not added.
  XrVector3fImpl rotate(const XrVector3fImpl& v) const;
  // "{(x, y, z, w), (x, y, z)}" with three decimals.
  std::string toString() const;
};

static_assert(sizeof(XrPosefImpl) == sizeof(XrPosef));
static_assert(sizeof(XrVector3fImpl) == sizeof(XrVector3f));

// Hamilton product a ⊗ b (a on the left).
XrQuaternionf multiplyQuaternions(const XrQuaternionf& a, const XrQuaternionf& b);

// |1 − (x² + y² + z² + w²)| < 1e-5 in single precision; NaN fails.
bool isUnitQuaternion(const XrQuaternionf& q);

}  // namespace tessaly
