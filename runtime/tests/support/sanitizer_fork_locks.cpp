// Fork handlers for the AddressSanitizer's own locks, linked into the test
// programs that fork while their other threads work.
//
// clang 14's AddressSanitizer registers no fork handler of its own: a child
// forked while another thread of the parent held one of the sanitizer's
// locks (a size class of its allocator, its thread registry, a bucket of its
// stack trace store) has that lock held for ever, and waits for it at its
// first allocation, free or thread (seen as a child stuck in the
// allocator's free path inside a graphics library's exit handler). Later
// versions of the runtime hold those locks across fork() themselves; this
// does the same for the versions that do not: the locks are taken after
// every other fork handler has prepared (those may allocate) and given back,
// in the parent and in the child, before any other handler runs after it.
// Fork handlers prepare in the reverse order of their registration, so these
// are registered by a constructor of the program, before the libraries it
// loads later (the OpenXR runtime, the Vulkan driver's layers) register theirs.
//
// The lock functions are the sanitizer runtime's own (the ones its leak
// check takes before it stops the threads), referenced weakly: a runtime
// without them (another compiler's, a later version's, none in an ordinary
// build) leaves fork() as it is.

#include "sanitizer_fork_locks.h"

#include "sanitizer_build.h"

#if TESSALY_ADDRESS_SANITIZER
#include <pthread.h>

namespace __lsan {
[[gnu::weak]] void LockThreadRegistry();
[[gnu::weak]] void UnlockThreadRegistry();
[[gnu::weak]] void LockAllocator();
[[gnu::weak]] void UnlockAllocator();
}  // namespace __lsan
namespace __sanitizer {
[[gnu::weak]] void StackDepotLockAll();
[[gnu::weak]] void StackDepotUnlockAll();
}  // namespace __sanitizer
#endif

namespace tessaly::test {
namespace {

#if TESSALY_ADDRESS_SANITIZER
bool haveLocks() {
  return __lsan::LockThreadRegistry != nullptr && __lsan::UnlockThreadRegistry != nullptr &&
         __lsan::LockAllocator != nullptr && __lsan::UnlockAllocator != nullptr &&
         __sanitizer::StackDepotLockAll != nullptr && __sanitizer::StackDepotUnlockAll != nullptr;
}

// In the order the leak check takes them: the thread registry, then the allocator.
void lockBeforeFork() {
  __lsan::LockThreadRegistry();
  __lsan::LockAllocator();
  __sanitizer::StackDepotLockAll();
}

void unlockAfterFork() {
  __sanitizer::StackDepotUnlockAll();
  __lsan::UnlockAllocator();
  __lsan::UnlockThreadRegistry();
}

bool registerHandlers() {
  return haveLocks() && pthread_atfork(&lockBeforeFork, &unlockAfterFork, &unlockAfterFork) == 0;
}
#else
bool registerHandlers() { return false; }
#endif

bool registered = false;

[[gnu::constructor(101)]] void registerAtStart() { registered = registerHandlers(); }

}  // namespace

bool sanitizerForkLocksHeld() { return registered; }

}  // namespace tessaly::test
