#pragma once
// Helpers of the analytics client's tests: lines captured from the output
// worker in-process, and a forked child whose standard error is read back.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Logging/OutputWorker.h>

namespace telemetry_test {

// A plugin that keeps every line (header + message) the worker writes.
class CapturePlugin : public oqxlog::OutputPlugin {
 public:
  explicit CapturePlugin(std::string name = "TestCapture") : name_(std::move(name)) {}
  std::string GetUniquePluginName() const override { return name_; }
  bool RequiresImmediateLogging() const override { return false; }
  void Write(oqxlog::Level, const char*, const std::string& header, const std::string& message) override;

  std::vector<std::string> lines() const;
  // Waits (up to a generous limit) for a line containing text; returns it
  // or an empty text.
  std::string waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Installs a capture plugin for the life of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CapturePlugin& operator*() const { return *plugin_; }
  CapturePlugin* operator->() const { return plugin_.get(); }

 private:
  std::shared_ptr<CapturePlugin> plugin_;
};

struct ChildResult {
  int exitCode = -1;
  std::string stderrText;
  std::vector<std::string> lines() const;
};

// Runs body in a forked child with standard error on a pipe; the child ends
// with exit(0), so the output worker writes what is still queued.
ChildResult runInChild(const std::function<void()>& body);

int countContaining(const std::vector<std::string>& lines, const std::string& text);

}  // namespace telemetry_test
