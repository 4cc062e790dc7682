/*
 * Composes, inverts and prints poses. Composition and inversion both rest on rotate, which, like
 * the inversion, needs a unit orientation; nothing here normalizes or checks it.
 */
#include "sim_pose.h"

#include <cmath>

#include "sim_format_string.h"

namespace tessaly {

// The order matters: as a rotation, the product applies b first, then a.
XrQuaternionf multiplyQuaternions(const XrQuaternionf& a, const XrQuaternionf& b) {
  return XrQuaternionf{
      a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
  };
}

bool isUnitQuaternion(const XrQuaternionf& q) {
  // The squared length is compared, so a length of 1.00001 is already off by about 2e-5 and fails.
  const float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // Written so that a NaN compares false and fails.
  return std::fabs(1.0f - lengthSquared) < 1e-5f;
}

XrVector3fImpl XrPosefImpl::rotate(const XrVector3fImpl& v) const {
  // q · v · q* expanded: v + 2w(u × v) + 2u × (u × v), u the vector part of q.
  const XrVector3fImpl u{orientation.x, orientation.y, orientation.z};
  const XrVector3fImpl t = u.cross(v) * 2.0f;
  return v + t * orientation.w + u.cross(t);
}

XrPosefImpl XrPosefImpl::operator*(const XrPosefImpl& other) const {
  const XrVector3fImpl moved = rotate(XrVector3fImpl(other.position));
  return XrPosefImpl(multiplyQuaternions(orientation, other.orientation),
                     XrVector3fImpl(position) + moved);
}

XrPosefImpl XrPosefImpl::getInverted() const {
  XrPosefImpl inverted;
  // The conjugate is the inverse only at unit length. For a quarter turn about y at (1, 0, 0), the
  // inverse rotation gives (0, 0, 1), so the inverted position is (0, 0, -1).
  inverted.orientation = XrQuaternionf{-orientation.x, -orientation.y, -orientation.z, orientation.w};
  inverted.position = -inverted.rotate(XrVector3fImpl(position));
  return inverted;
}

std::string XrPosefImpl::toString() const {
  const std::string o = formatString("(%.3f, %.3f, %.3f, %.3f)", orientation.x, orientation.y, orientation.z, orientation.w);
  const std::string p = formatString("(%.3f, %.3f, %.3f)", position.x, position.y, position.z);
  return formatString("{%s, %s}", o.c_str(), p.c_str());
}

}  // namespace tessaly
