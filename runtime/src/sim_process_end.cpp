#include "sim_process_end.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logs/sim_log.h"
#include "platform/sim_file_dialog_service.h"
#include "rendering/sim_api_layer_debug_window_base.h"
#include "session_capture/sim_session_capture_service.h"
#include "sim_api_stack.h"
#include "sim_handle_data.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_service_manager.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);
extern "C" void __cxa_finalize(void* dso);

namespace tessaly::process_end {

namespace {

// How long the exit handler waits for GPU work already begun: a frame's
// composition and window drawing take milliseconds; a device that never
// finishes them must not keep the process from ending.
constexpr std::chrono::seconds kGpuWorkWait{5};
// How long it waits for the destructions of handles under way on other
// threads: a session's teardown takes milliseconds; one that waits for
// something the exiting thread holds must not keep the process from ending.
constexpr std::chrono::seconds kTeardownWait{5};

// The process that loaded the runtime. A child forked from it has a copy of
// the runtime's state without the threads that work on it.
const pid_t owningProcess = getpid();

bool forkedChild() { return getpid() != owningProcess; }

std::atomic<bool> endingFlag{false};
// GPU work admitted and not yet finished, over all threads of this process.
std::atomic<int> gpuWorkInFlight{0};
// This thread's share of it (an exit handler run from inside GPU work, by a
// callback of the application, does not wait for itself).
thread_local int gpuWorkOfThisThread = 0;

// Destructions of handles under way. The decision how the process ends is
// taken under the same lock: a destruction that begins afterwards already
// finds the process ending. Never destroyed, as threads may still end theirs
// while the process exits.
struct Teardowns {
  std::mutex mutex;
  std::condition_variable finished;
  int inFlight = 0;
  Teardowns* inherited = nullptr;  // the parent's, kept reachable as it was
};
std::atomic<Teardowns*> currentTeardowns{new Teardowns};
Teardowns& teardowns() { return *currentTeardowns.load(); }
thread_local int teardownsOfThisThread = 0;

// How the process ends, decided once in each process.
struct Decision {
  std::once_flag once;
  bool leftToOs = false;
  Decision* inherited = nullptr;  // the parent's, kept reachable as it was
};
std::atomic<Decision*> currentDecision{new Decision};

// The handle counter's value at the fork that made this process (0: none).
std::atomic<std::uint64_t> firstHandleHere{0};

// In a forked child, the counts of the parent's threads (GPU work, handle
// destructions under way) and the decision of its end are the parent's:
// the child counts and decides afresh, with a lock no thread of the parent
// may have held. The handles it draws from now on are its own. Runs in the
// child right after the fork, on its only thread.
void afterForkInChild() {
  gpuWorkInFlight.store(0);
  gpuWorkOfThisThread = 0;
  teardownsOfThisThread = 0;
  endingFlag.store(false);
  auto* counts = new Teardowns;
  counts->inherited = currentTeardowns.load();
  currentTeardowns.store(counts);
  auto* decision = new Decision;
  decision->inherited = currentDecision.load();
  currentDecision.store(decision);
  firstHandleHere.store(handleCounter().load());
}
[[maybe_unused]] const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, &afterForkInChild);

// The exit handler of the runtime's end, registered under a handle of its
// own (not the library's), so that __cxa_finalize with it takes exactly that
// registration back out of the C library's list; registrations made under
// the library's handle are its static objects (see sim_static_teardown.cpp).
char endHandlerKey;
std::mutex watchMutex;
// The session the exit handler is registered for (XR_NULL_HANDLE: none held).
std::atomic<XrSession> watchedSession{XR_NULL_HANDLE};
bool endHandlerHeld = false;  // under watchMutex
// Set while this thread takes the handler back out: __cxa_finalize calls it,
// and that call is no end of the process.
thread_local bool retiringHere = false;

// Takes the held registration out of the list. Under watchMutex.
void retireEndHandler() {
  if (!endHandlerHeld) {
    return;
  }
  retiringHere = true;
  __cxa_finalize(&endHandlerKey);
  retiringHere = false;
  endHandlerHeld = false;
}

// Waits (for a while) for the destructions under way on other threads, then
// tells whether the process ends with live handles: an instance is alive, or
// a destruction has not finished (this thread's own, or one that did not
// finish in time), and is left as it is. When it does, the process is marked
// as ending before the lock is let go.
bool endsWithLiveHandles() {
  Teardowns& state = teardowns();
  bool othersFinished = true;
  {
    std::unique_lock lock(state.mutex);
    othersFinished = state.finished.wait_for(lock, kTeardownWait,
                                             [&state] { return state.inFlight <= teardownsOfThisThread; });
    if (state.inFlight == 0 && !instanceOfThisProcessAlive()) {
      return false;
    }
    endingFlag.store(true);
  }
  // Logged outside the lock: the application's debug-utils callback may
  // destroy handles itself.
  if (!othersFinished) {
    SIM_LOG(Warning, "The process ends while another thread destroys OpenXR handles: their teardown is left as it is");
  }
  return true;
}

void waitForGpuWork() {
  const auto deadline = std::chrono::steady_clock::now() + kGpuWorkWait;
  while (gpuWorkInFlight.load() > gpuWorkOfThisThread) {
    if (std::chrono::steady_clock::now() > deadline) {
      SIM_LOG(Warning, "The process ends while the runtime's GPU work on the application's device has not finished");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One step of the end; nothing may leave the exit handler, so a failure is
// logged and the next step goes on.
template <class Step>
void endStep(const char* what, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    SIM_LOG(Warning, "At the end of the process, %s failed: %s", what, e.what());
  } catch (...) {
    SIM_LOG(Warning, "At the end of the process, %s failed", what);
  }
}

// What the end of the instances would have written, without touching the
// GPU or destroying anything: recordings, anchor files, window layout files;
// of this process's own instances, requests and window only. The window's
// open file dialog, a program of its own, is closed too: it would outlive
// the process.
void writeWhatTheEndWrites() {
  ServiceManager& services = ServiceManager::getInstance();
  if (services.hasService<SessionCaptureService>()) {
    endStep("completing the recordings", [] { SessionCaptureService::instance().completeRecordings(); });
  }
  if (services.hasService<AnchorStorageService>()) {
    endStep("waiting for the anchor requests", [] { AnchorStorageService::instance()->waitForRequests(); });
  }
  if (services.hasService<XrApiStack>()) {
    endStep("saving the window's layout", [] {
      std::shared_ptr<XrApiLayerBase> layer;
      try {
        layer = XrApiStack::getInstance()->getXrApiLayer(XrApiLayerType::DebugWindowVulkan);
      } catch (const std::out_of_range&) {
        return;  // a stack that was never set up has no window
      }
      // A window opened by the process this one was forked from is that process's to save.
      if (auto window = std::dynamic_pointer_cast<XrApiLayerDebugWindowBase>(layer);
          window && !window->windowOfAnotherProcess()) {
        window->saveLayout();
      }
    });
  }
  if (services.hasService<FileDialogService>()) {
    endStep("closing the file dialog", [] { FileDialogService::instance()->closeDialogs(); });
  }
}

// Registered as C++ static objects are, with the signature such a handler
// is called with. The end is decided by the first call.
void atExit(void*) {
  if (retiringHere) {
    return;  // taken back out of the list by this thread
  }
  leaveRecordsAtExit();
}

}  // namespace

void watchExit(XrSession session) {
  if (watchedSession.load(std::memory_order_acquire) == session) {
    return;
  }
  std::lock_guard lock(watchMutex);
  if (watchedSession.load() == session) {
    return;
  }
  // One at a time: a registration still held (for a session whose end was
  // not seen) goes before the new one is made.
  retireEndHandler();
  __cxa_atexit(&atExit, nullptr, &endHandlerKey);
  endHandlerHeld = true;
  watchedSession.store(session, std::memory_order_release);
}

void watchExitAgain(XrSession session) {
  if (session == XR_NULL_HANDLE || watchedSession.load(std::memory_order_acquire) != session) {
    return;
  }
  std::lock_guard lock(watchMutex);
  if (watchedSession.load() != session || !endHandlerHeld) {
    return;
  }
  retireEndHandler();
  __cxa_atexit(&atExit, nullptr, &endHandlerKey);
  endHandlerHeld = true;
}

void unwatchExit(XrSession session) {
  if (session == XR_NULL_HANDLE || watchedSession.load(std::memory_order_acquire) != session) {
    return;
  }
  std::lock_guard lock(watchMutex);
  if (watchedSession.load() != session) {
    return;
  }
  retireEndHandler();
  watchedSession.store(XR_NULL_HANDLE);
}

int thisProcess() { return static_cast<int>(getpid()); }

bool madeHere(int process) { return process == thisProcess(); }

bool instanceOfThisProcessAlive() {
  if (!ServiceManager::getInstance().hasService<ObjectRegistry>()) {
    return false;
  }
  for (const auto& [handle, instance] : ObjectRegistry::getInstance()->getXrInstances()) {
    if (instance && madeHere(instance->madeIn())) {
      return true;
    }
  }
  return false;
}

std::uint64_t firstHandleMadeHere() { return firstHandleHere.load(); }

bool leaveRecordsAtExit() {
  Decision& decision = *currentDecision.load();
  std::call_once(decision.once, [&decision] {
    // A forked child destroys nothing at its end: its services and static
    // objects hold the parent's state too.
    decision.leftToOs = forkedChild();
    if (!endsWithLiveHandles()) {
      return;
    }
    decision.leftToOs = true;
    waitForGpuWork();
    SIM_LOG(Info, "The process ends with OpenXR handles alive: the runtime leaves them to the operating system");
    endStep("warning of the handles left",
            [] { ObjectRegistry::getInstance()->warnLeftovers(firstHandleMadeHere()); });
    writeWhatTheEndWrites();
  });
  return decision.leftToOs;
}

bool ending() { return endingFlag.load(); }

void keep(std::shared_ptr<void> record) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(record));
}

GpuWork::GpuWork() {
  // Counted first, then checked: the exit handler sets the flag first, then
  // counts, so one of the two always sees the other.
  gpuWorkInFlight.fetch_add(1);
  admitted_ = !endingFlag.load();
  if (admitted_) {
    ++gpuWorkOfThisThread;
  } else {
    gpuWorkInFlight.fetch_sub(1);
  }
}

GpuWork::~GpuWork() {
  if (admitted_) {
    --gpuWorkOfThisThread;
    gpuWorkInFlight.fetch_sub(1);
  }
}

Teardown::Teardown() {
  Teardowns& state = teardowns();
  std::lock_guard lock(state.mutex);
  ++state.inFlight;
  ++teardownsOfThisThread;
}

Teardown::~Teardown() {
  Teardowns& state = teardowns();
  {
    std::lock_guard lock(state.mutex);
    --state.inFlight;
    --teardownsOfThisThread;
  }
  state.finished.notify_all();
}

}  // namespace tessaly::process_end
