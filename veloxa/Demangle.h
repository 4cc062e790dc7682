#pragma once
#include <cstddef>
#include <typeinfo>

#include <veloxa/QVString.h>

namespace veloxa {

// The readable form of a mangled symbol or type name; names that are not
// mangled (or longer than 1024 bytes) come back unchanged.
qvstring demangle(const char* name);
inline qvstring demangle(const std::type_info& type) { return demangle(type.name()); }

}  // namespace veloxa
