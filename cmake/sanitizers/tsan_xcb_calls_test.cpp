// The XCB forwarders that ThreadSanitizer runs preload: each call reaches
// libxcb whether the program loaded it globally or a library brought it in
// with RTLD_LOCAL (as the Vulkan loader loads its drivers), and a call with
// no libxcb to forward to ends the process with a message that names the
// function instead of a jump to address zero. The probe program connects to
// an X server of the test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "display_support.h"

namespace {

struct ProbeRun {
  int status = -1;
  std::string output;
};

// The probe with the forwarders preloaded on `display` (none: unset), its
// standard output and error together.
ProbeRun probe(const std::string& how, const std::string& display = "") {
  const std::string command = (display.empty() ? std::string("unset DISPLAY; ") : "DISPLAY=" + display + " ") +
                              "LD_PRELOAD='" + XCB_CALLS_PATH + "' '" + XCB_CALLS_PROBE_PATH + "' " + how + " 2>&1";
  ProbeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) run.output += buffer;
  run.status = pclose(pipe);
  return run;
}

class XcbForwarders : public ::testing::TestWithParam<const char*> {};

TEST_P(XcbForwarders, ReachLibxcb) {
  tessaly::test::XServer x;
  ASSERT_TRUE(x.running());
  const ProbeRun run = probe(GetParam(), x.display());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  for (const char* name : {"xcb_discard_reply", "xcb_discard_reply64", "xcb_prefetch_maximum_request_length"}) {
    EXPECT_NE(run.output.find(std::string("forwarded ") + name + "\n"), std::string::npos) << run.output;
  }
  EXPECT_NE(run.output.find("done\n"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Libxcb, XcbForwarders, ::testing::Values("global", "local"));

TEST(XcbForwardersWithoutLibxcb, AbortWithTheFunctionsName) {
  const ProbeRun run = probe("none");
  ASSERT_TRUE(WIFSIGNALED(run.status) || WIFEXITED(run.status)) << run.output;
  // The shell reports the probe's abort as 128 + SIGABRT.
  const bool aborted = (WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) ||
                       (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + SIGABRT);
  EXPECT_TRUE(aborted) << run.status << "\n" << run.output;
  EXPECT_NE(run.output.find("tessaly_tsan_xcb_calls: cannot forward xcb_prefetch_maximum_request_length"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("forwarded"), std::string::npos) << run.output;
}

}  // namespace
