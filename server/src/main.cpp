#include <signal.h>

#include <cstdlib>

#include "server_main.h"
#include "shared_surface/shared_surface.h"

namespace {

// A server stopped by a signal leaves no shared-surface names behind.
void onTerminate(int signalNumber) {
  tessaly::shared_surface::unlinkAllCreated();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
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
  return ambrel::ambrelMain(argc, argv);
}
