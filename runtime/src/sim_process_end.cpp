#include "sim_process_end.h"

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
#include "rendering/sim_api_layer_debug_window_base.h"
#include "session_capture/sim_session_capture_service.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_service_manager.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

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
// GPU work admitted and not yet finished, over all threads.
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
};
Teardowns& teardowns() {
  static auto* const kept = new Teardowns;
  return *kept;
}
thread_local int teardownsOfThisThread = 0;

// The session the exit handler was last registered for.
std::atomic<XrSession> watchedSession{XR_NULL_HANDLE};

std::once_flag decided;
bool leftToOs = false;

bool instanceAlive() {
  return ServiceManager::getInstance().hasService<ObjectRegistry>() &&
         ObjectRegistry::getInstance()->handleCount<XrInstance>() > 0;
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
    if (state.inFlight == 0 && !instanceAlive()) {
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
// GPU or destroying anything: recordings, anchor files, window layout files.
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
      if (auto window = std::dynamic_pointer_cast<XrApiLayerDebugWindowBase>(layer)) {
        window->saveLayout();
      }
    });
  }
}

void atExit(void*) { leaveRecordsAtExit(); }

}  // namespace

void watchExit(XrSession session) {
  XrSession watched = watchedSession.load(std::memory_order_relaxed);
  while (watched != session) {
    if (watchedSession.compare_exchange_weak(watched, session)) {
      // Registered as C++ static objects are (with this code's own handle),
      // with the signature such a handler is called with. Each registration
      // runs the handler; the end is decided by the first to run.
      __cxa_atexit(&atExit, nullptr, &__dso_handle);
      return;
    }
  }
}

bool leaveRecordsAtExit() {
  // First of all, before any lock or flag that the fork copied in whatever
  // state the parent's threads had it.
  if (forkedChild()) {
    return true;
  }
  std::call_once(decided, [] {
    if (!endsWithLiveHandles()) {
      return;
    }
    leftToOs = true;
    waitForGpuWork();
    SIM_LOG(Info, "The process ends with OpenXR handles alive: the runtime leaves them to the operating system");
    endStep("warning of the handles left", [] { ObjectRegistry::getInstance()->warnLeftovers(); });
    writeWhatTheEndWrites();
  });
  return leftToOs;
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
