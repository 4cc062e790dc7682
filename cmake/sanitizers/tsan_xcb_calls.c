/* Preloaded into ThreadSanitizer runs (README), itself without the
 * sanitizer: the functions of XCB that end by releasing the connection's
 * lock, each called through a frame of its own.
 *
 * These functions of Debian's libxcb (1.15) end in a tail call to
 * pthread_mutex_unlock, so the unlock's return address is their caller's.
 * The checker leaves out the calls made by the libraries of its
 * called_from_lib lines, telling them by that return address: when
 * lavapipe's presentation code calls one of these functions (to discard a
 * reply, or to stop listening for Present events when a window swapchain
 * goes), the checker sees XCB take its lock and never release it. It then
 * takes the next taking by another thread for a "double lock", and the
 * closing of the display (xcb_disconnect) for the "destroy of a locked
 * mutex", a report that clang 14's runtime can deadlock in while making it.
 * Called through these forwarders, the unlock returns here, outside
 * lavapipe, and the checker sees every release.
 *
 * XCB's own definition is the next one after this library in the global
 * scope when the program (or a library loaded globally) links libxcb. A
 * library loaded with RTLD_LOCAL (the Vulkan loader loads its drivers so)
 * may bring libxcb into its own scope only: its calls still reach these
 * forwarders, which come first in every lookup, and the definition is then
 * taken from the loaded libxcb by its name. A forwarder that finds none
 * (libxcb is not loaded, or lacks the function) says which and aborts: a
 * call it cannot forward has no answer to return.
 *
 * Written in C so that every program of the run (shells and X servers
 * included) can preload it without the C++ library; built by every build,
 * so that both compilers check it, and preloaded by ThreadSanitizer runs only. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct xcb_connection_t xcb_connection_t;
typedef struct xcb_special_event xcb_special_event_t;
typedef struct xcb_extension_t xcb_extension_t;

/* Writes the parts to standard error without the C library's buffers (the
 * process aborts next). */
static void say(const char* first, const char* second, const char* third) {
  const char* parts[] = {first, second, third};
  for (size_t i = 0; i < sizeof(parts) / sizeof(parts[0]); ++i) {
    size_t left = strlen(parts[i]);
    const char* from = parts[i];
    while (left > 0) {
      const ssize_t written = write(STDERR_FILENO, from, left);
      if (written <= 0) return;
      from += written;
      left -= (size_t)written;
    }
  }
}

/* XCB's definition of `name`: the next one in the global scope, else the
 * one of the libxcb already loaded (kept loaded from then on, as the
 * pointer is kept). */
static void* lookUp(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) {
    void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (xcb != NULL) {
      function = dlsym(xcb, name);
    }
  }
  if (function == NULL) {
    say("tessaly_tsan_xcb_calls: cannot forward ", name,
        ": no loaded libxcb.so.1 defines it (the forwarders preload only into programs that use XCB)\n");
    abort();
  }
  return function;
}

/* The definition of `name`, looked up once. */
static void* next(_Atomic(void*)* slot, const char* name) {
  void* function = atomic_load_explicit(slot, memory_order_acquire);
  if (function == NULL) {
    function = lookUp(name);
    atomic_store_explicit(slot, function, memory_order_release);
  }
  return function;
}

/* Keeps the call above it from being a tail call. */
#define AFTER_CALL() __asm__ volatile("" ::: "memory")

#define FORWARD(name, params, args)                                 \
  void name params {                                                \
    static _Atomic(void*) slot;                                     \
    void (*real) params = (void (*) params)next(&slot, #name);      \
    real args;                                                      \
    AFTER_CALL();                                                   \
  }

FORWARD(xcb_discard_reply, (xcb_connection_t * c, unsigned int sequence), (c, sequence))
FORWARD(xcb_discard_reply64, (xcb_connection_t * c, uint64_t sequence), (c, sequence))
FORWARD(xcb_unregister_for_special_event, (xcb_connection_t * c, xcb_special_event_t * event), (c, event))
FORWARD(xcb_send_fd, (xcb_connection_t * c, int fd), (c, fd))
FORWARD(xcb_prefetch_extension_data, (xcb_connection_t * c, xcb_extension_t * extension), (c, extension))
FORWARD(xcb_prefetch_maximum_request_length, (xcb_connection_t * c), (c))
