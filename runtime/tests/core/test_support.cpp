/*
 * Gives the tests temporary folders, a private HOME and a capture of standard error. Static set-up
 * creates the home through home(), and testHome() and testAppData() take their paths from that
 * same object. Folder removal reports errors through an error_code that is ignored, so a failed
 * clean-up does not throw from a destructor.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tessaly::test {

namespace {

std::filesystem::path makeTempDir() {
  // mkdtemp replaces the six X characters in this buffer, so it must be writable and then holds
  // the new path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaly_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

// Every service of the process sees this HOME: set during static set-up, long
// before a test fetches the first service.
struct TestHome {
  TestHome() : path(makeTempDir()) {
    setenv("HOME", path.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("VEXA_TESSALY_CONFIG_JSON");
  }
  ~TestHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

TestHome& home() {
  static TestHome instance;
  return instance;
}

[[maybe_unused]] const bool kHomeReady = (home(), true);

}  // namespace

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the folder, and remove_all could then not empty
  // it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream output(path, std::ios::binary | std::ios::trunc);
  output << text;
}

const std::filesystem::path& testHome() { return home().path; }

std::filesystem::path testAppData() { return home().path / ".local" / "share"; }

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  testing::internal::CaptureStderr();
}

StderrCapture::~StderrCapture() {
  if (active_) {
    take();
  }
}

std::string StderrCapture::take() {
  std::fflush(stderr);
  // Tells the destructor not to take a second time, when no capture is running.
  active_ = false;
  return testing::internal::GetCapturedStderr();
}

}  // namespace tessaly::test
