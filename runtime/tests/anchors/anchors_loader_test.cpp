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
  EXPECT_NE(child.out.find("case anchor in pitched located at P: ok"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace tessaly
