#pragma once

// Another client of the environment server, streaming beside the application
// under test as another runtime with a running passthrough would: connected
// for JPEG frames of `side` x `side`, a fixed view sent, its frames counted.
#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>

#include "kavren_client_library/kavren_client.h"

namespace tessaly::test {

struct StreamingNeighbour {
  std::atomic<int> frames{0};
  kavren::Client client{"127.0.0.1:33792"};

  bool start(std::uint32_t side) {
    if (!client.connectPassthrough({side, side, kavren::TextureFormat::Jpeg, false})) return false;
    if (!client.startPassthrough2([this](const kavren::Framebuffer&) { ++frames; })) return false;
    XrView view{XR_TYPE_VIEW};
    view.pose.orientation.w = 1.0f;
    view.pose.position.y = 1.6f;
    view.fov = {-0.7f, 0.7f, 0.7f, -0.7f};
    return client.sendViews({view, view});
  }
};

}  // namespace tessaly::test
