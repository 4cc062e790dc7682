/*
 * Expands one macro table into everything that must agree on the set of handle types: the record
 * declarations, the row numbers, the two trait templates and the type count. Code elsewhere goes
 * from a handle type to its record and row through `HandleTraits`, and back through
 * `RecordTraits`. A new type therefore needs only a new table row, and its position there sets its
 * index.
 */
#pragma once

// The OpenXR handle types that the runtime hands out, each with the class of
// the record behind it. One table, in the registry's fixed order (the order of
// its maps and of its leftover warnings at unload).

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>


// X(handle type, record class, whether isHandleRegistered is offered)
#define TESSALY_XR_HANDLE_TYPES(X)                                          \
  X(XrInstance, XrInstanceData, true)                                       \
  X(XrSession, XrSessionData, true)                                         \
  X(XrSpace, XrSpaceData, true)                                             \
  X(XrAction, XrActionData, true)                                           \
  X(XrActionSet, XrActionSetData, true)                                     \
  X(XrSwapchain, XrSwapchainData, true)                                     \
  X(XrDebugUtilsMessengerEXT, XrDebugUtilsMessengerEXTData, true)           \
  X(XrBodyTrackerQV, XrBodyTrackerQVData, true)                             \
  X(XrEyeTrackerQV, XrEyeTrackerQVData, true)                               \
  X(XrFaceTrackerQV, XrFaceTrackerQVData, true)                             \
  X(XrFaceTracker2QV, XrFaceTracker2QVData, true)                           \
  X(XrHandTrackerEXT, XrHandTrackerEXTData, true)                           \
  X(XrPassthroughQV, XrPassthroughQVData, true)                             \
  X(XrPassthroughLayerQV, XrPassthroughLayerQVData, true)                   \
  X(XrSpaceUserQV, XrSpaceUserQVData, false)                                \
  X(XrEnvironmentDepthProviderVEXA, XrEnvironmentDepthProviderVEXAData, true) \
  X(XrEnvironmentDepthSwapchainVEXA, XrEnvironmentDepthSwapchainVEXAData, true) \
  X(XrTriangleMeshQV, XrTriangleMeshQVData, true)                           \
  X(XrGeometryInstanceQV, XrGeometryInstanceQVData, true)                   \
  X(XrPassthroughColorLutVEXA, XrPassthroughColorLutVEXAData, true)         \
  X(XrDynamicObjectTrackerVEXA, XrDynamicObjectTrackerVEXAData, false)      \
  X(XrVirtualKeyboardVEXA, XrVirtualKeyboardVEXAData, true)

namespace tessaly {

// Declarations are enough to name the records in traits and shared pointers; code that creates or
// uses a record needs its full class.
#define TESSALY_DECLARE_RECORD(Handle, Record, Checkable) class Record;
TESSALY_XR_HANDLE_TYPES(TESSALY_DECLARE_RECORD)
#undef TESSALY_DECLARE_RECORD

// Per handle type: its record class, the names used in messages and its row.
template <class H>
struct HandleTraits;
// Per record class: its handle type.
template <class D>
struct RecordTraits;

namespace detail {
// Numbers the table rows from zero: XrInstance is 0, XrSpace is 2, and `Count`, after 22 rows, is
// 22. The enum is scoped so its enumerators do not clash with the handle types of the same names.
enum class HandleRow : std::size_t {
#define TESSALY_HANDLE_ROW(Handle, Record, Checkable) Handle,
  TESSALY_XR_HANDLE_TYPES(TESSALY_HANDLE_ROW)
#undef TESSALY_HANDLE_ROW
  Count
};
}  // namespace detail

// The names are the macro arguments turned into text, such as "XrInstance" and "XrInstanceData",
// so renaming a record class also changes the log messages.
#define TESSALY_HANDLE_TRAITS(Handle, Record, Checkable)                                           \
  template <>                                                                                      \
  struct HandleTraits<Handle> {                                                                    \
    using Data = Record;                                                                           \
    static constexpr const char* typeName = #Handle;                                               \
    static constexpr const char* dataName = #Record;                                               \
    static constexpr bool checkable = Checkable;                                                   \
    static constexpr std::size_t row = static_cast<std::size_t>(detail::HandleRow::Handle);        \
  };                                                                                               \
  template <>                                                                                      \
  struct RecordTraits<Record> {                                                                    \
    using Handle_t = Handle;                                                                       \
  };
// The primary templates have no definition, so using a type that is not in the table fails to
// compile.
TESSALY_XR_HANDLE_TYPES(TESSALY_HANDLE_TRAITS)
#undef TESSALY_HANDLE_TRAITS

inline constexpr std::size_t kHandleTypeCount = static_cast<std::size_t>(detail::HandleRow::Count);

// The 64-bit value of a handle and back.
template <class H>
inline std::uint64_t handleValue(H handle) {
  // Relies on handles being pointers, as OpenXR defines them on 64-bit platforms. That also makes
  // each handle a distinct type, which the specialisations above need.
  return reinterpret_cast<std::uint64_t>(handle);
}
template <class H>
H handleFromValue(std::uint64_t value) {
  // The result only carries a number and must not be dereferenced: 65536 gives a handle that
  // points at no object, and 0 gives XR_NULL_HANDLE.
  return reinterpret_cast<H>(value);
}

}  // namespace tessaly
