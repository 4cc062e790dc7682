#include <veloxa/lang/Exception.h>

#include <cstring>

namespace veloxa::detail {

const std::type_info* exception_ptr_get_type_(const std::exception_ptr& ptr) noexcept {
  return ptr ? ptr.__cxa_exception_type() : nullptr;
}

void* exception_ptr_get_object_(const std::exception_ptr& ptr,
                                const std::type_info* target) noexcept {
  if (!ptr) return nullptr;
  // libstdc++'s exception pointer is one word: the address of the thrown
  // object, the same address its type query reads the header of.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&ptr), sizeof(object));
  if (!target || !object) return object;
  const std::type_info* thrown = ptr.__cxa_exception_type();
  if (!thrown) return nullptr;
  // The same test a catch clause of the target type makes; it adjusts the
  // address to the target base when needed.
  void* adjusted = object;
  if (target->__do_catch(thrown, &adjusted, 1)) return adjusted;
  return nullptr;
}

}  // namespace veloxa::detail
