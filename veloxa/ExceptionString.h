#pragma once
// One-line texts of exceptions for logs and warnings.
#include <exception>

#include <veloxa/QVString.h>

namespace veloxa {

// "<demangled dynamic type>: <what()>".
qvstring exceptionStr(const std::exception& e);
// The same for a held std::exception, the type name alone for other types,
// "<unknown exception>" for an empty pointer.
qvstring exceptionStr(const std::exception_ptr& ep);

}  // namespace veloxa
