/* Preloaded into ThreadSanitizer runs (README), built in ThreadSanitizer
 * builds only, itself without the sanitizer: the functions of XCB that end
 * by releasing the connection's lock, each called through a frame of its own.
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
 * Written in C so that every program of the run (shells and X servers
 * included) can preload it without the C++ library. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>

typedef struct xcb_connection_t xcb_connection_t;
typedef struct xcb_special_event xcb_special_event_t;
typedef struct xcb_extension_t xcb_extension_t;

/* The next definition of `name` (XCB's own), looked up once. */
static void* next(_Atomic(void*)* slot, const char* name) {
  void* function = atomic_load_explicit(slot, memory_order_acquire);
  if (function == NULL) {
    function = dlsym(RTLD_NEXT, name);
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
