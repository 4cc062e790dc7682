#include <cstdlib>

#include "server_main.h"

int main(int argc, char** argv) {
  // Users get the driver's own speed: the Vulkan loader hides the validation
  // layer unless the environment already says which layers to hide (an empty
  // value hides none, which keeps validation on).
  setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_KHRONOS_validation", 0);
  return ambrel::ambrelMain(argc, argv);
}
