#pragma once

// The input simulation's quaternion value: conversion from and to Euler angles
// in degrees, ordered pitch (about X), yaw (about Y), roll (about Z).

#include <openxr/openxr.h>

namespace tessaly {

struct XrQuaternionfImpl : XrQuaternionf {
  constexpr XrQuaternionfImpl() : XrQuaternionf{0.0f, 0.0f, 0.0f, 1.0f} {}
  constexpr XrQuaternionfImpl(float x_, float y_, float z_, float w_) : XrQuaternionf{x_, y_, z_, w_} {}
  constexpr XrQuaternionfImpl(const XrQuaternionf& q) : XrQuaternionf(q) {}  // NOLINT: converts freely

  // q = Rz(roll) · Ry(yaw) · Rx(pitch), normalised.
  static XrQuaternionfImpl fromEulerAngles(const XrVector3f& degrees);
  // (pitch, yaw, roll) in degrees of a normalised copy; the inverse of fromEulerAngles.
  XrVector3f getEulerAngles() const;
  // Divided by its length unless the squared length is below the smallest normal float.
  XrQuaternionfImpl normalized() const;
  XrQuaternionfImpl inverse() const { return {-x, -y, -z, w}; }
  XrQuaternionfImpl operator*(const XrQuaternionfImpl& other) const;
};

static_assert(sizeof(XrQuaternionfImpl) == sizeof(XrQuaternionf));

}  // namespace tessaly
