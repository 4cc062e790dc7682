/*
 * Describes and rethrows a held exception. what() starts from class_name() and adds the message
 * when the object is a std::exception. On an empty wrapper both return an empty string, whereas
 * throw_exception() prints its own name to stderr and terminates.
 */
#include <veloxa/ExceptionWrapper.h>

#include <iostream>

#include <veloxa/Demangle.h>

namespace veloxa {

qvstring exception_wrapper::class_name() const {
  if (!ptr_) return qvstring();
  const std::type_info* type = detail::exception_ptr_get_type_(ptr_);
  return type ? demangle(*type) : qvstring("<unknown>");
}

qvstring exception_wrapper::what() const {
  if (!ptr_) return qvstring();
  qvstring out = class_name();
  if (auto* e = get_exception()) {
    out.append(": ");
    out.append(e->what());
  }
  return out;
}

void exception_wrapper::throw_exception() const {
  if (!ptr_) onNoExceptionError(__func__);
  std::rethrow_exception(ptr_);
}

void exception_wrapper::onNoExceptionError(const char* name) {
  std::cerr << "Cannot use `" << name << "` with an empty veloxa::exception_wrapper"
            << std::endl;
  std::terminate();
}

}  // namespace veloxa
