#pragma once

// What the wrong-call table knows of a command's parameters, generated from
// the OpenXR headers (gen_command_signatures.py), and the argument slots it
// calls a command with.

#ifndef XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_VULKAN
#endif
#ifndef XR_USE_TIMESPEC
#define XR_USE_TIMESPEC
#endif
#include <time.h>
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
#include <openxr/tessaly_openxr.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessaly::wrong_calls {

enum class ParamKind {
  Handle,      // an OpenXR handle
  Enum,        // an enumeration by value
  Float,       // a float by value
  Integer,     // any other number by value: atoms, flags, counts, Vulkan handles
  Value,       // a structure by value
  TypedIn,     // a pointer to a structure with type and next, read by the command
  TypedOut,    // the same, written by the command
  PointerIn,   // any other pointer the command reads
  PointerOut,  // any other pointer the command writes
  HandleOut,   // where a create command writes the handle it made
};

// The parameter's place in a two-call triple (capacity in, count out, array).
enum class TwoCall { None, Capacity, Count, Array };

// A member of a structure the application hands in that holds an
// enumeration (`indirect`: that points to an array of it, whose first element
// the table changes). Its name is its path from the structure ("data.buffer").
struct EnumMember {
  std::string_view name;
  std::string_view type;
  std::size_t offset;
  std::int64_t unnamed;  // inside the enumeration's range, naming nothing
  std::int64_t first;    // the lowest value the enumeration names
  bool indirect;
};

// A member of a structure the application hands in that holds flags.
struct FlagsMember {
  std::string_view name;
  std::string_view type;
  std::size_t offset;
  std::uint64_t undefinedBit;  // the lowest bit no flag of the type defines
};

// A pointer member of a structure the application hands in or gives to be
// written (not an array a capacity sizes).
struct PointerMember {
  std::string_view name;
  std::size_t offset;
};

// A member a command writes: of a typed output structure, or of each element
// of an array it fills.
struct WrittenMember {
  std::string_view name;
  std::size_t offset;
  std::size_t size;
};

// An array of a structure the command fills, sized by a capacity member.
struct ArrayMember {
  std::string_view name;
  std::size_t offset;        // of the pointer in the structure
  std::size_t elementSize;
  XrStructureType elementType;  // of a typed element; XR_TYPE_UNKNOWN for others
  std::vector<WrittenMember> elementWritten;  // empty: the whole element is written
};

// A capacity member of a structure the command writes (...CapacityInput),
// the count it writes beside it (...CountOutput) and the arrays it sizes.
struct CapacityMember {
  std::string_view name;
  std::size_t offset;
  std::string_view count;
  std::size_t countOffset;
  std::vector<ArrayMember> arrays;
};

struct ParamSignature {
  std::string_view name;
  std::string_view cType;   // as declared
  ParamKind kind;
  std::string_view base;    // the type without const, struct and pointer
  XrStructureType type;     // of a typed structure; XR_TYPE_UNKNOWN for a base header
  std::size_t size;         // of what a pointer points to, or of a structure by value
  TwoCall twoCall;
  std::int64_t unnamed;     // of an enumeration by value: inside its range, naming nothing
  std::int64_t first;       // of an enumeration by value: the lowest value it names
  std::uint64_t undefinedBit;  // of flags by value: the lowest bit no flag defines; 0 for others
  // Of a typed output structure, the members the command writes; of the
  // array of a two-call triple, what it writes in each element (empty: the
  // whole element).
  std::vector<WrittenMember> written;
  // Of a structure the application hands in or gives to be written.
  std::vector<EnumMember> enumMembers;
  std::vector<FlagsMember> flagsMembers;
  std::vector<PointerMember> pointerMembers;
  std::vector<CapacityMember> capacities;
};

// One argument: a number, a handle, or a pointer (also to a structure passed by value).
struct Arg {
  std::uint64_t bits = 0;
  double real = 0.0;

  template <class T>
  T as() const {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U>) {
      return reinterpret_cast<U>(static_cast<std::uintptr_t>(bits));
    } else if constexpr (std::is_floating_point_v<U>) {
      return static_cast<U>(real);
    } else if constexpr (std::is_class_v<U>) {
      return *reinterpret_cast<const U*>(static_cast<std::uintptr_t>(bits));
    } else {
      return static_cast<U>(bits);
    }
  }
};

using CommandCall = XrResult (*)(PFN_xrVoidFunction function, const Arg* arguments);

struct CommandSignature {
  std::string_view name;
  std::vector<ParamSignature> params;
  CommandCall call;
};

// The signature of a command the headers declare, or null.
const CommandSignature* findSignature(std::string_view command);

}  // namespace tessaly::wrong_calls
