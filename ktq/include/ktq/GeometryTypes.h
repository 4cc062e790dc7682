// Points and square matrices: fixed-size element types of data pieces. Both
// are plain values whose memory image is their stored form: the components in
// order (a matrix row by row), packed with no gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace ktq {

// N coordinates of T, coordinate 0 first. Made without values, all are 0.
template <typename T, size_t N>
struct PointND {
  using type = T;
  static constexpr size_t kSize = N;

  PointND() = default;
  PointND(std::initializer_list<T> values) {
    size_t i = 0;
    for (T v : values) {
      if (i < N) {
        dim[i++] = v;
      }
    }
  }
  T& operator[](size_t i) { return dim[i]; }
  const T& operator[](size_t i) const { return dim[i]; }
  bool operator==(const PointND& other) const {
    for (size_t i = 0; i < N; ++i) {
      if (!(dim[i] == other.dim[i])) {
        return false;
      }
    }
    return true;
  }

  T dim[N]{};
};

// N rows of N components of T, row 0 first, each row a PointND.
template <typename T, size_t N>
struct MatrixND {
  using type = T;
  static constexpr size_t kSize = N;

  MatrixND() = default;
  MatrixND(std::initializer_list<PointND<T, N>> rows) {
    size_t i = 0;
    for (const auto& row : rows) {
      if (i < N) {
        dim[i++] = row;
      }
    }
  }
  PointND<T, N>& operator[](size_t i) { return dim[i]; }
  const PointND<T, N>& operator[](size_t i) const { return dim[i]; }
  bool operator==(const MatrixND& other) const {
    for (size_t i = 0; i < N; ++i) {
      if (!(dim[i] == other.dim[i])) {
        return false;
      }
    }
    return true;
  }

  PointND<T, N> dim[N]{};
};

using Point2Dd = PointND<double, 2>;
using Point2Df = PointND<float, 2>;
using Point2Di = PointND<int32_t, 2>;
using Point3Dd = PointND<double, 3>;
using Point3Df = PointND<float, 3>;
using Point3Di = PointND<int32_t, 3>;
using Point4Dd = PointND<double, 4>;
using Point4Df = PointND<float, 4>;
using Point4Di = PointND<int32_t, 4>;
using Matrix2Dd = MatrixND<double, 2>;
using Matrix2Df = MatrixND<float, 2>;
using Matrix2Di = MatrixND<int32_t, 2>;
using Matrix3Dd = MatrixND<double, 3>;
using Matrix3Df = MatrixND<float, 3>;
using Matrix3Di = MatrixND<int32_t, 3>;
using Matrix4Dd = MatrixND<double, 4>;
using Matrix4Df = MatrixND<float, 4>;
using Matrix4Di = MatrixND<int32_t, 4>;

static_assert(sizeof(Point3Dd) == 24 && sizeof(Point4Di) == 16, "points are packed");
static_assert(sizeof(Matrix3Dd) == 72 && sizeof(Matrix4Df) == 64, "matrices are packed");

#define KTQ_FOR_EACH_GEOMETRY(MACRO) \
  MACRO(Point2Dd)                    \
  MACRO(Point2Df)                    \
  MACRO(Point2Di)                    \
  MACRO(Point3Dd)                    \
  MACRO(Point3Df)                    \
  MACRO(Point3Di)                    \
  MACRO(Point4Dd)                    \
  MACRO(Point4Df)                    \
  MACRO(Point4Di)                    \
  MACRO(Matrix2Dd)                   \
  MACRO(Matrix2Df)                   \
  MACRO(Matrix2Di)                   \
  MACRO(Matrix3Dd)                   \
  MACRO(Matrix3Df)                   \
  MACRO(Matrix3Di)                   \
  MACRO(Matrix4Dd)                   \
  MACRO(Matrix4Df)                   \
  MACRO(Matrix4Di)

}  // namespace ktq
