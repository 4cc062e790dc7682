// The runtime's static objects (tables, names, registries of the code linked
// into the library) are destroyed when the process exits, each by the exit
// handler its construction registered. A process that ends with OpenXR
// handles alive may still have threads inside the runtime, or call it from
// exit handlers of its own; its static objects are then left to the operating
// system, as its services and records are (see sim_process_end.h).
//
// The library is linked with --wrap=__cxa_atexit: every registration made by
// its code comes here. Those made under the library's own handle (its static
// objects) are made through a guard that asks, when its turn comes, whether
// the process ends with live handles; others (the handler of the runtime's
// end, registered under a handle of its own) pass on as they are. The order
// of the handlers is unchanged. Only the shared library is linked so;
// programs that link the runtime's code directly destroy their static
// objects as usual.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include "logs/sim_log.h"
#include "sim_process_end.h"

extern "C" int __real___cxa_atexit(void (*destructor)(void*), void* object, void* dso);
extern "C" void* __dso_handle;

namespace {

struct Registration {
  void (*destructor)(void*);
  void* object;
};

// The registrations live in the library's own static storage, where a leak
// checker looks for the references that keep memory alive (the exit handler
// list of the C library is not such a place): a first block in the library,
// then blocks of the same size on the heap, each reached from the one before.
// The library's static objects number a few hundred and are each made once,
// so the first block holds them all; the others are there so that the guard
// never runs out, whatever the library comes to register.
constexpr std::size_t kBlockSize = 1024;
// Zero-initialized (the first as a static object, before any constructor
// runs; the others by `new Block()`).
struct Block {
  Registration registrations[kBlockSize];
  Block* next;
};
std::mutex placesMutex;  // constant-initialized: usable before any constructor runs
Block first;
Block* current = &first;
std::size_t usedInCurrent = 0;
std::atomic<bool> overflowTold{false};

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

// A free place for a registration, or none when no memory is left for a
// further block.
Registration* place() {
  std::lock_guard lock(placesMutex);
  if (usedInCurrent == kBlockSize) {
    Block* next = new (std::nothrow) Block();
    if (next == nullptr) {
      return nullptr;
    }
    current->next = next;
    current = next;
    usedInCurrent = 0;
  }
  return &current->registrations[usedInCurrent++];
}

}  // namespace

extern "C" int __wrap___cxa_atexit(void (*destructor)(void*), void* object, void* dso) {
  if (dso != &__dso_handle) {
    return __real___cxa_atexit(destructor, object, dso);
  }
  Registration* registration = place();
  if (registration == nullptr) {
    if (!overflowTold.exchange(true)) {
      SIM_LOG(Warning,
              "No memory is left for the guard of the runtime's static objects: those made from now on are "
              "destroyed at exit even when the process ends with OpenXR handles alive");
    }
    return __real___cxa_atexit(destructor, object, dso);
  }
  *registration = {destructor, object};
  return __real___cxa_atexit(&guarded, registration, dso);
}
