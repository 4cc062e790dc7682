#pragma once

#include <fstream>

#include "../window/display_support.h"

namespace tessaly::test {

// Shows the Record & Replay window alone among the tool windows, so that its
// buttons stay where the default layout puts them.
inline void showOnlyRecordAndReplay(const TempHome& home) {
  std::ofstream(home.persistDir() / "ui.json")
      << R"({ "visible": { "session_capture": true, "graphics_details": false, "settings": false,
              "device_input": false, "device": false, "data_forwarding": false, "log": false, "about": false,
              "mixed_reality": false } })" << "\n";
}

}  // namespace tessaly::test
