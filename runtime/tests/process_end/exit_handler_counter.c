/* Preloaded into the process-end client by the exit-registration test: every
 * exit handler registered through __cxa_atexit (C++ static objects, atexit()
 * of shared libraries, the runtime's end) passes through here on its way to
 * the C library and is called back through a frame of its own, so that the
 * counter knows which object registered it and when it left the C library's
 * list (run at exit, or by __cxa_finalize when its library is unloaded or
 * its owner takes it back out).
 *
 * The program asks through tessaly_exit_handlers_of("libSIMULATOR") how many
 * handlers registered from that object are in the list, and how many it
 * registered in all, and through tessaly_exit_list_length how long the C
 * library's list is (places freed below a place in use are not taken again); tessaly_exit_order_begin() just before it exits makes
 * the counter note the objects of the handlers run from then on, printed at
 * the very end as "exit order: <object> ..." (the runtime's end handler, the
 * one it registers under a handle outside its own library, as "SIMULATOR-end").
 * Written in C: the C++ library registers handlers of its own. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*cxa_atexit_fn)(void (*)(void*), void*, void*);

struct Entry {
  void (*handler)(void*);
  void* argument;
  char owner[64]; /* file name of the registering object, without folders */
  size_t place;   /* in the model of the C library's list below */
};

/* A model of the C library's list of exit handlers: a stack of places, each
 * in use until its handler ran; a registration takes the place above the
 * last one in use, as glibc's __new_exitfn does (places freed below one in
 * use are not taken again). Its height is the list's length. Under
 * ownersMutex. */
static unsigned char* placeInUse;
static size_t height;
static size_t capacity;
static size_t highest;

struct Owner {
  char name[64];
  atomic_long held;
  atomic_long registered;
};

enum { kOwners = 64, kOrder = 4096 };
static struct Owner owners[kOwners];
static pthread_mutex_t ownersMutex = PTHREAD_MUTEX_INITIALIZER;
static atomic_bool noting;
static char order[kOrder][64];
static atomic_int ordered;

static struct Owner* ownerOf(const char* name) {
  pthread_mutex_lock(&ownersMutex);
  struct Owner* found = NULL;
  for (int i = 0; i < kOwners && found == NULL; ++i) {
    if (owners[i].name[0] == '\0') {
      snprintf(owners[i].name, sizeof(owners[i].name), "%s", name);
      found = &owners[i];
    } else if (strcmp(owners[i].name, name) == 0) {
      found = &owners[i];
    }
  }
  pthread_mutex_unlock(&ownersMutex);
  return found;
}

static void baseName(const void* address, char* out, size_t size) {
  Dl_info info;
  const char* name = "?";
  if (dladdr(address, &info) != 0 && info.dli_fname != NULL) {
    name = strrchr(info.dli_fname, '/') != NULL ? strrchr(info.dli_fname, '/') + 1 : info.dli_fname;
    if (*name == '\0') name = "program";
  }
  snprintf(out, size, "%s", name);
}

static void trampoline(void* argument) {
  struct Entry* entry = argument;
  pthread_mutex_lock(&ownersMutex);
  if (entry->place < capacity) placeInUse[entry->place] = 0;
  pthread_mutex_unlock(&ownersMutex);
  struct Owner* owner = ownerOf(entry->owner);
  if (owner != NULL) atomic_fetch_sub(&owner->held, 1);
  if (atomic_load(&noting)) {
    const int at = atomic_fetch_add(&ordered, 1);
    if (at < kOrder) snprintf(order[at], sizeof(order[at]), "%s", entry->owner);
  }
  void (*handler)(void*) = entry->handler;
  void* handlerArgument = entry->argument;
  free(entry);
  handler(handlerArgument);
}

static cxa_atexit_fn real(void) {
  static _Atomic(cxa_atexit_fn) next;
  cxa_atexit_fn function = atomic_load(&next);
  if (function == NULL) {
    function = (cxa_atexit_fn)dlsym(RTLD_NEXT, "__cxa_atexit");
    if (function == NULL) {
      fprintf(stderr, "exit_handler_counter: no __cxa_atexit to forward to\n");
      abort();
    }
    atomic_store(&next, function);
  }
  return function;
}

int __cxa_atexit(void (*handler)(void*), void* argument, void* dso) {
  struct Entry* entry = malloc(sizeof(*entry));
  if (entry == NULL) return real()(handler, argument, dso);
  entry->handler = handler;
  entry->argument = argument;
  baseName(__builtin_return_address(0), entry->owner, sizeof(entry->owner));
  if (strstr(entry->owner, "libSIMULATOR") != NULL) {
    /* The library's static objects are registered under its own handle,
     * the first one seen (at its load); the end's handler under another. */
    static _Atomic(void*) libraryHandle;
    void* expected = NULL;
    atomic_compare_exchange_strong(&libraryHandle, &expected, dso);
    if (atomic_load(&libraryHandle) != dso) snprintf(entry->owner, sizeof(entry->owner), "SIMULATOR-end");
  }
  pthread_mutex_lock(&ownersMutex);
  while (height > 0 && !placeInUse[height - 1]) --height;
  if (height == capacity) {
    const size_t grown = capacity == 0 ? 1024 : capacity * 2;
    unsigned char* places = realloc(placeInUse, grown);
    if (places != NULL) {
      placeInUse = places;
      capacity = grown;
    }
  }
  entry->place = height < capacity ? height : (size_t)-1;
  if (height < capacity) placeInUse[height++] = 1;
  if (height > highest) highest = height;
  pthread_mutex_unlock(&ownersMutex);
  struct Owner* owner = ownerOf(entry->owner);
  if (owner != NULL) {
    atomic_fetch_add(&owner->held, 1);
    atomic_fetch_add(&owner->registered, 1);
  }
  return real()(&trampoline, entry, dso);
}

/* The handlers from objects whose file name contains `object`: in the list
 * now, and registered in all. */
void tessaly_exit_handlers_of(const char* object, long* held, long* registered) {
  *held = 0;
  *registered = 0;
  pthread_mutex_lock(&ownersMutex);
  for (int i = 0; i < kOwners && owners[i].name[0] != '\0'; ++i) {
    if (strstr(owners[i].name, object) != NULL) {
      *held += atomic_load(&owners[i].held);
      *registered += atomic_load(&owners[i].registered);
    }
  }
  pthread_mutex_unlock(&ownersMutex);
}

/* The length of the C library's list as the model has it, and the most it had. */
void tessaly_exit_list_length(long* length, long* most) {
  pthread_mutex_lock(&ownersMutex);
  size_t top = height;
  while (top > 0 && !placeInUse[top - 1]) --top;
  *length = (long)top;
  *most = (long)highest;
  pthread_mutex_unlock(&ownersMutex);
}

static void printOrder(void) {
  const int count = atomic_load(&ordered) < kOrder ? atomic_load(&ordered) : kOrder;
  printf("exit order:");
  for (int i = 0; i < count; ++i) printf(" %s", order[i]);
  printf("\n");
  fflush(stdout);
}

void tessaly_exit_order_begin(void) { atomic_store(&noting, 1); }

/* Registered before any other handler of the program's own objects, so it
 * runs after theirs. */
__attribute__((constructor)) static void registerPrinter(void) { real()((void (*)(void*))printOrder, NULL, NULL); }
