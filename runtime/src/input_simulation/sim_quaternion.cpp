/*
 * Converts between Euler angles in degrees and quaternions, working in double and rounding to
 * float at the end. Both directions pass through normalized().
 */
#include "input_simulation/sim_quaternion.h"

#include <cmath>

#include "sim_pose.h"

namespace tessaly {

namespace {

constexpr float kSmallestNormal = 1.17549435e-38f;  // 2^-126

double radians(double degrees) { return degrees * M_PI / 180.0; }
float degrees(double radians) { return static_cast<float>(radians * 180.0 / M_PI); }

}  // namespace

XrQuaternionfImpl XrQuaternionfImpl::normalized() const {
  const float lengthSquared = x * x + y * y + z * z + w * w;
  // A zero or nearly zero quaternion comes back unchanged, which avoids dividing by zero.
  if (lengthSquared < kSmallestNormal) {
    return *this;
  }
  const float length = std::sqrt(lengthSquared);
  return {x / length, y / length, z / length, w / length};
}

// Half angles enter the products: (90, 0, 0) gives hx = 45 degrees and q = (0.7071, 0, 0, 0.7071).
XrQuaternionfImpl XrQuaternionfImpl::fromEulerAngles(const XrVector3f& e) {
  const double hx = radians(e.x) / 2.0;
  const double hy = radians(e.y) / 2.0;
  const double hz = radians(e.z) / 2.0;
  const double cx = std::cos(hx), sx = std::sin(hx);
  const double cy = std::cos(hy), sy = std::sin(hy);
  const double cz = std::cos(hz), sz = std::sin(hz);
  const XrQuaternionfImpl q{static_cast<float>(sx * cy * cz - cx * sy * sz), static_cast<float>(cx * sy * cz + sx * cy * sz),
                            static_cast<float>(cx * cy * sz - sx * sy * cz), static_cast<float>(cx * cy * cz + sx * sy * sz)};
  return q.normalized();
}

XrVector3f XrQuaternionfImpl::getEulerAngles() const {
  const XrQuaternionfImpl q = normalized();
  const double qx = q.x, qy = q.y, qz = q.z, qw = q.w;
  const double pitch = std::atan2(2.0 * (qy * qz + qw * qx), 1.0 - 2.0 * (qx * qx + qy * qy));
  // s is the sine of the yaw; rounding can push it slightly past ±1.
  const double s = 2.0 * (qw * qy - qx * qz);
  // Equals asin(s), with the clamps keeping the square roots from going NaN. For s = 0.5,
  // atan2(1.2247, 0.7071) is 60 degrees, and 2 · 60 − 90 = 30.
  const double yaw = 2.0 * std::atan2(std::sqrt(std::max(0.0, 1.0 + s)), std::sqrt(std::max(0.0, 1.0 - s))) - M_PI / 2.0;
  const double roll = std::atan2(2.0 * (qx * qy + qw * qz), 1.0 - 2.0 * (qy * qy + qz * qz));
  return {degrees(pitch), degrees(yaw), degrees(roll)};
}

XrQuaternionfImpl XrQuaternionfImpl::operator*(const XrQuaternionfImpl& other) const {
  return XrQuaternionfImpl(multiplyQuaternions(*this, other));
}

}  // namespace tessaly
