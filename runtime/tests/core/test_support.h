#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"

namespace tessaly::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& text);

// The temporary HOME of this test process (set before any service exists);
// XDG_DATA_HOME and XDG_STATE_HOME are unset, so application data lives in
// <home>/.local/share.
const std::filesystem::path& testHome();
std::filesystem::path testAppData();

// Captures what the process writes to its standard error stream (fd 2).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string take();

 private:
  bool active_ = true;
};

}  // namespace tessaly::test
