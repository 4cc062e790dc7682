/*
 * Gives a test its own empty home folder. SetUp saves two environment variables before it points
 * HOME to a newly made folder, and TearDown puts them back and deletes the folder.
 */
#pragma once
// A temporary HOME (and no XDG_DATA_HOME) for one test; both are restored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace telemetry_test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    saveEnv("HOME", savedHome);
    saveEnv("XDG_DATA_HOME", savedXdg);
    char pattern[] = "/tmp/telemetry-home-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern must be a writable array. On failure
    // SetUp ends before the environment is changed.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    restoreEnv("HOME", savedHome);
    restoreEnv("XDG_DATA_HOME", savedXdg);
    // With an error code remove_all does not throw, so leftovers cannot fail a test.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string home;

 private:
  static void saveEnv(const char* name, std::optional<std::string>& out) {
    // A variable that is not set leaves out empty, so restoring removes it again instead of
    // setting it to "".
    if (const char* v = std::getenv(name)) out = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> savedHome, savedXdg;
};

}  // namespace telemetry_test
