#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "server_main.h"
#include "shared_surface/shared_surface.h"

namespace {

// A server stopped by a signal leaves no shared-surface names behind.
void onTerminate(int signalNumber) {
  tessaly::shared_surface::unlinkAllCreated();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// The termination signals are also blocked in this thread and in every thread
// started after it (gRPC's, the driver's) and taken by one thread of their own
// with sigwait, so they are acted on at once whatever those threads are
// waiting in; a thread started before main still runs the handler. Either
// way the process then ends by the same signal.
void startTerminationThread() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&signals, signalNumber);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signalNumber = 0;
    while (sigwait(&signals, &signalNumber) != 0) {
    }
    tessaly::shared_surface::unlinkAllCreated();
    signal(signalNumber, SIG_DFL);
    sigset_t received;
    sigemptyset(&received);
    sigaddset(&received, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &received, nullptr);
    raise(signalNumber);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Users get the driver's own speed: the Vulkan loader hides the validation
  // layer unless the environment already says which layers to hide (an empty
  // value hides none, which keeps validation on).
  setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_KHRONOS_validation", 0);
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signalNumber, &action, nullptr);
  }
  startTerminationThread();
  return ambrel::ambrelMain(argc, argv);
}
