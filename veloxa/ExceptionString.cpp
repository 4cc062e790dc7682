/*
 * Builds one-line exception texts by putting the demangled dynamic type before what(). The pointer
 * overload looks for a std::exception first and passes it to the reference overload; an object of
 * another type offers no message, so its type name stands alone.
 */
#include <veloxa/ExceptionString.h>

#include <typeinfo>

#include <veloxa/Demangle.h>
#include <veloxa/lang/Exception.h>

namespace veloxa {

qvstring exceptionStr(const std::exception& e) {
  qvstring out;
  const std::type_info* type = nullptr;
  try {
    type = &typeid(e);
  } catch (...) {
  }
  if (type) {
    out = demangle(*type);
  } else {
    out = qvstring("<unknown exception>");
  }
  out.append(": ");
  out.append(e.what());
  return out;
}

qvstring exceptionStr(const std::exception_ptr& ep) {
  if (!ep) return qvstring("<unknown exception>");
  if (auto* e = detail::exception_ptr_get_object<std::exception>(ep)) return exceptionStr(*e);
  if (auto* type = detail::exception_ptr_get_type_(ep)) return demangle(*type);
  return qvstring("<unknown exception>");
}

}  // namespace veloxa
