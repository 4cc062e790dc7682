/* Calls the XCB forwarders (tsan_xcb_calls.c) as a library that uses XCB
 * does, with libxcb loaded the way its first argument says:
 *
 *   tessaly_tsan_xcb_calls_probe global|local|none
 *
 * global  libxcb.so.1 loaded with RTLD_GLOBAL, as when the program links it
 * local   loaded with RTLD_LOCAL, as the Vulkan loader loads a driver and the
 *         libxcb it needs
 * none    not loaded
 *
 * It connects to $DISPLAY through libxcb, then calls every forwarded
 * function by its name in the global scope, where the preloaded forwarders
 * come first (a library loaded locally reaches them the same way), and
 * prints "forwarded <name>" for each that returned, then "done". It prints
 * "not preloaded" and exits with 3 when the names are not the forwarders'.
 * Without the forwarders preloaded it is of no use. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct xcb_connection_t xcb_connection_t;
typedef struct {
  unsigned int sequence;
} xcb_void_cookie_t;

typedef xcb_connection_t* (*connect_fn)(const char*, int*);
typedef int (*has_error_fn)(xcb_connection_t*);
typedef void (*disconnect_fn)(xcb_connection_t*);
typedef xcb_void_cookie_t (*request_fn)(xcb_connection_t*);
typedef uint32_t (*maximum_fn)(xcb_connection_t*);
typedef int (*flush_fn)(xcb_connection_t*);

/* The global definition of `name`, which must be the preloaded forwarder's. */
static void* forwarder(const char* name) {
  void* function = dlsym(RTLD_DEFAULT, name);
  Dl_info info;
  if (function == NULL || dladdr(function, &info) == 0 || info.dli_fname == NULL ||
      strstr(info.dli_fname, "tsan_xcb_calls") == NULL) {
    printf("not preloaded: %s\n", name);
    return NULL;
  }
  return function;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const char* how = argc > 1 ? argv[1] : "";
  xcb_connection_t* connection = NULL;
  disconnect_fn disconnect = NULL;
  if (strcmp(how, "global") == 0 || strcmp(how, "local") == 0) {
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | (strcmp(how, "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL));
    if (xcb == NULL) {
      printf("libxcb.so.1 not loaded: %s\n", dlerror());
      return 2;
    }
    connect_fn connect = (connect_fn)dlsym(xcb, "xcb_connect");
    has_error_fn hasError = (has_error_fn)dlsym(xcb, "xcb_connection_has_error");
    disconnect = (disconnect_fn)dlsym(xcb, "xcb_disconnect");
    request_fn focus = (request_fn)dlsym(xcb, "xcb_get_input_focus");
    maximum_fn maximum = (maximum_fn)dlsym(xcb, "xcb_get_maximum_request_length");
    flush_fn flush = (flush_fn)dlsym(xcb, "xcb_flush");
    void (*discard)(xcb_connection_t*, unsigned int) =
        (void (*)(xcb_connection_t*, unsigned int))forwarder("xcb_discard_reply");
    void (*discard64)(xcb_connection_t*, uint64_t) =
        (void (*)(xcb_connection_t*, uint64_t))forwarder("xcb_discard_reply64");
    void (*prefetch)(xcb_connection_t*) = (void (*)(xcb_connection_t*))forwarder("xcb_prefetch_maximum_request_length");
    if (discard == NULL || discard64 == NULL || prefetch == NULL) return 3;
    connection = connect(NULL, NULL);
    if (connection == NULL || hasError(connection)) {
      printf("no X connection\n");
      return 2;
    }
    discard(connection, focus(connection).sequence);
    printf("forwarded xcb_discard_reply\n");
    discard64(connection, focus(connection).sequence);
    printf("forwarded xcb_discard_reply64\n");
    prefetch(connection);
    printf("forwarded xcb_prefetch_maximum_request_length\n");
    flush(connection);
    printf("maximum request length: %u\n", (unsigned)maximum(connection));
    disconnect(connection);
  } else if (strcmp(how, "none") == 0) {
    void (*prefetch)(xcb_connection_t*) = (void (*)(xcb_connection_t*))forwarder("xcb_prefetch_maximum_request_length");
    if (prefetch == NULL) return 3;
    prefetch(NULL); /* aborts: there is no libxcb to forward to */
    printf("forwarded xcb_prefetch_maximum_request_length\n");
  } else {
    fprintf(stderr, "usage: %s global|local|none\n", argv[0]);
    return 2;
  }
  printf("done\n");
  return 0;
}
