// An OpenXR application that carries code of its own that many engines and
// tools carry too, exported from the program (built with -rdynamic and
// default visibility): stb_truetype compiled in without stb_rect_pack, so
// its packer context is stb_truetype's own small one. Through the OpenXR
// loader it brings a Vulkan session to FOCUSED (in the runtime's window,
// whose tool UI builds its font atlas when the session begins), ends a few
// frames, ends the session and goes.
//
// Output, one line each: "PACKED <0|1>" (its own packer works), "FOCUSED",
// "VALIDATION <n>" (errors the validation layer reported), "ENDED"; the exit
// status is the number of failed steps.

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

#include <cstdio>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {
const char kApplicationName[] = "tessaly-foreign-code-client";
}  // namespace tessaly::input_client

int main() {
  using namespace tessaly::input_client;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The application's own use of its packer, before and after the runtime's.
  static unsigned char pixels[64 * 64];
  stbtt_pack_context pack;
  const int packed = stbtt_PackBegin(&pack, pixels, 64, 64, 0, 1, nullptr);
  if (packed != 0) {
    stbtt_PackEnd(&pack);
  }
  std::printf("PACKED %d\n", packed != 0 ? 1 : 0);

  VulkanSessionApp app;
  if (!app.start({})) {
    std::printf("START FAILED\n");
    return 1;
  }
  expect("focused", app.runUntil(XR_SESSION_STATE_FOCUSED), app.stateHistory());
  if (app.state_ == XR_SESSION_STATE_FOCUSED) {
    std::printf("FOCUSED\n");
    for (int i = 0; i < 10; ++i) {
      app.frame();
    }
  }
  app.stop();
  std::printf("VALIDATION %zu\n", tessaly::test::VulkanXrDevice::validationErrors().size());
  for (const std::string& message : tessaly::test::VulkanXrDevice::validationErrors()) {
    std::printf("  %s\n", message.c_str());
  }
  std::printf("ENDED\n");
  return failures;
}
