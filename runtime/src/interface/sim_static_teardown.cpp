// The runtime's static objects (tables, names, registries of the code linked
// into the library) are destroyed when the process exits, each by the exit
// handler its construction registered. A process that ends with OpenXR
// handles alive may still have threads inside the runtime, or call it from
// exit handlers of its own; its static objects are then left to the operating
// system, as its services and records are (see sim_process_end.h).
//
// The library is linked with --wrap=__cxa_atexit: every registration made by
// its code comes here and is made through a guard that asks, when its turn
// comes, whether the process ends with live handles. The order of the
// handlers is unchanged. Only the shared library is linked so; programs that
// link the runtime's code directly destroy their static objects as usual.

#include <atomic>
#include <cstddef>

#include "sim_process_end.h"

extern "C" int __real___cxa_atexit(void (*destructor)(void*), void* object, void* dso);

namespace {

struct Registration {
  void (*destructor)(void*);
  void* object;
};

// The registrations live in the library's own static storage, not on the
// heap: the exit handler list of the C library is not where a leak checker
// looks for the references that keep memory alive. A library with more
// static objects than this registers the rest without the guard.
constexpr std::size_t kCapacity = 8192;
Registration registrations[kCapacity];
std::atomic<std::size_t> used{0};

// Handlers registered through atexit() take no argument; the C library
// calls every handler with one all the same, and so does the guard (a call
// the function-type check of the undefined-behaviour sanitizer would report).
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void guarded(void* entry) {
  auto* registration = static_cast<Registration*>(entry);
  if (tessaly::process_end::leaveRecordsAtExit()) {
    return;  // left to the operating system
  }
  registration->destructor(registration->object);
}

}  // namespace

extern "C" int __wrap___cxa_atexit(void (*destructor)(void*), void* object, void* dso) {
  const std::size_t slot = used.fetch_add(1);
  if (slot >= kCapacity) {
    return __real___cxa_atexit(destructor, object, dso);
  }
  registrations[slot] = {destructor, object};
  return __real___cxa_atexit(&guarded, &registrations[slot], dso);
}
