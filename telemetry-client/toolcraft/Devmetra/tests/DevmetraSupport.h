#pragma once
// Shared set-up of the facade tests: a fresh home folder per test, the
// loopback HTTPS server of the pipeline tests, and helpers that read what
// the server received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include "toolcraft/Devmetra/src/Devmetra.h"
#include "toolcraft/Devmetra/src/MachineId.h"
#include "toolcraft/deskmetrics/analytics/tests/AnalyticsSupport.h"

namespace devmetra_test {

using namespace analytics_test;

// The events the server received under a bucket, in arrival order.
inline std::vector<Json::Value> postedEvents(const std::string& bucket) {
  std::vector<Json::Value> events;
  for (const auto& post : posts(bucket)) {
    Json::Value body;
    Json::Reader().parse(post["body"].asString(), body);
    for (const auto& e : body["message"]["data"]) events.push_back(e);
  }
  return events;
}

inline std::vector<std::string> namesOf(const std::vector<Json::Value>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e["name"].asString());
  return names;
}

// Sends standard error (where the client's log worker writes) to a file
// for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string text() const { return readFile(path_); }
  // Waits until the log worker has written the text.
  bool waitFor(const std::string& part) {
    return eventually([&] { return text().find(part) != std::string::npos; });
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// A test with its own home folder (and so its own application-data folder)
// and a bucket of the server named after the test.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tempHome();
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    OQX::Devmetra::detail::resetMachineIdCache();
    bucket_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : bucket_) {
      if (c == '/') c = '_';
    }
  }
  void TearDown() override {
    OQX::Devmetra::closeSession();
    std::filesystem::remove_all(home_);
  }
  std::string dataDir() const { return home_ + "/.local/share"; }
  OQX::Devmetra::TelemetrySettings settings(const std::string& mode = "ok") const {
    OQX::Devmetra::TelemetrySettings s;
    s.uploadBaseUrl = base(bucket_, mode);
    s.privacySchemaBaseUrl = base(bucket_, "schema");
    s.appId = 4242;
    s.privacyAppId = 4343;
    s.accessToken = "tok-43";
    s.extraCaFile = caFile();
    s.tickMicros = 10000;
    return s;
  }

  std::string home_;
  std::string bucket_;
};

}  // namespace devmetra_test
