// The leak check at a process's end with a dynamically loaded library's
// thread-local block 16 bytes into a page, in the environment the test runs
// in. clang 14's AddressSanitizer takes such a block for one that glibc 2.19
// to 2.24 placed behind a header of its extent, reads its own allocator's
// chunk header as that header, and hands the leak check a range from near
// address 0 over 16 GB: the check's thread dies on it ("Tracer caught signal
// 11", "LeakSanitizer has encountered a fatal error", exit status 1). The
// README's AddressSanitizer command turns that guess off
// (intercept_tls_get_addr=0); the probe then ends cleanly. Skipped in
// builds without AddressSanitizer.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "sanitizer_build.h"

namespace {

TEST(LeakCheckAtExit, EndsCleanlyWithADynamicThreadLocalBlockSixteenBytesIntoAPage) {
#if !TESSALY_ADDRESS_SANITIZER
  GTEST_SKIP() << "no leak check in this build";
#endif
  const std::string command = std::string("'") + DYNAMIC_TLS_PROBE_PATH + "' '" + DYNAMIC_TLS_BLOCK_PATH + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  // The block where the guess goes wrong, or the probe proves nothing.
  ASSERT_NE(output.find("block 16 bytes into a page: yes\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("LeakSanitizer has encountered a fatal error"), std::string::npos)
      << "run with the ASAN_OPTIONS of docs/sanitizers-and-fuzzing.md (intercept_tls_get_addr=0)\n"
      << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
}

}  // namespace
