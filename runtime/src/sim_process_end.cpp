#include "sim_process_end.h"

#include <atomic>
#include <chrono>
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

std::atomic<bool> endingFlag{false};
// GPU work admitted and not yet finished, over all threads.
std::atomic<int> gpuWorkInFlight{0};
// This thread's share of it (an exit handler run from inside GPU work, by a
// callback of the application, does not wait for itself).
thread_local int gpuWorkOfThisThread = 0;

std::once_flag decided;
bool leftToOs = false;

bool instanceAlive() {
  return ServiceManager::getInstance().hasService<ObjectRegistry>() &&
         ObjectRegistry::getInstance()->handleCount<XrInstance>() > 0;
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

void watchExit() {
  static std::once_flag registered;
  // Registered as C++ static objects are (with this code's own handle), with
  // the signature such a handler is called with.
  std::call_once(registered, [] { __cxa_atexit(&atExit, nullptr, &__dso_handle); });
}

bool leaveRecordsAtExit() {
  std::call_once(decided, [] {
    if (!instanceAlive()) {
      return;
    }
    endingFlag.store(true);
    leftToOs = true;
    waitForGpuWork();
    SIM_LOG(Info, "The process ends with OpenXR handles alive: the runtime leaves them to the operating system");
    ObjectRegistry::getInstance()->warnLeftovers();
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

}  // namespace tessaly::process_end
