// The anchor cases through Debian's OpenXR loader: our client application runs
// its tables against the built runtime in batch mode, on a Vulkan session.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"

namespace tessaly {
namespace {

TEST(AnchorsThroughLoader, ClientTablesPass) {
  test::TempHome home("tessaly_anchors_loader");
  const std::filesystem::path configFile = home.path() / "sim_core_configuration.json";
  std::ofstream(configFile) << R"({"use_batch_mode": true, "log_level": "warning", "device_profile": "Vexa Lumo 3"})";
  const auto child = test::runChild(ANCHOR_CLIENT_PATH, {"anchors"},
                                    test::loaderEnvironment(RUNTIME_MANIFEST, home.path(), configFile.string()));
  ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  EXPECT_EQ(child.out.find("FAILED"), std::string::npos) << child.out;
  // The tables ran to their ends.
  for (const char* line : {"case anchor in pitched located at P: ok", "case anchor in view event bytes: ok",
                           "case set enable locatable with 5 event bytes: ok", "case extension XR_QV_scene: ok",
                           "case dynamic object data of an unregistered handle: -12 ok",
                           "case classes event bytes: ok", "case tracker destroy again: -12 ok",
                           "case uuid after destroy: -12 ok"}) {
    EXPECT_NE(child.out.find(line), std::string::npos) << line << "\n" << child.out;
  }
}

}  // namespace
}  // namespace tessaly
