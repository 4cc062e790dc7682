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

#include <new>

#include "sim_process_end.h"

extern "C" int __real___cxa_atexit(void (*destructor)(void*), void* object, void* dso);

namespace {

struct Registration {
  void (*destructor)(void*);
  void* object;
};

void guarded(void* entry) {
  auto* registration = static_cast<Registration*>(entry);
  if (tessaly::process_end::leaveRecordsAtExit()) {
    return;  // left, with the registration, to the operating system
  }
  registration->destructor(registration->object);
  delete registration;
}

}  // namespace

extern "C" int __wrap___cxa_atexit(void (*destructor)(void*), void* object, void* dso) {
  auto* registration = new (std::nothrow) Registration{destructor, object};
  if (registration == nullptr) {
    return __real___cxa_atexit(destructor, object, dso);
  }
  return __real___cxa_atexit(&guarded, registration, dso);
}
