#pragma once
// The disk cache of unsent batches: one file per run in the application's
// "logs" folder, holding the upload message the run would send. A later run,
// or another running process of the same application, re-sends what it finds
// there when it is idle and deletes each file once delivered.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>
#include <veloxa/futures/Future.h>

namespace umz {

// The failure of a leftover upload that a flush handler held back: the file
// stays, without an error line.
class LeftoverHeldBack : public std::runtime_error {
 public:
  LeftoverHeldBack() : std::runtime_error("held back by a flush handler") {}
};

class AnalyticsDiskLogs {
 public:
  using Upload = std::function<veloxa::Future<std::vector<char>>(Json::Value)>;
  using Visitor = std::function<void(const std::string&)>;

  // Files last written longer ago than this are deleted unsent.
  static constexpr std::uint64_t kDefaultMaxAgeMicros = 2592000000000ULL;

  static void initialize(const std::string& appName, const std::string& appVersion);
  static void teardown();
  static AnalyticsDiskLogs* diskLogs;

  // Writes the message to a temporary file and renames it over the key's
  // file; the run holds the key's lock from the first write on.
  static bool updateDiskCache(const std::string& key, Json::Value message);
  static void clearDiskCache(const std::string& key);
  static bool scanDiskCache(const std::string& skipKey, bool expire, const Visitor& visitor);
  static void resumeFromDiskCache(const std::string& key, const Upload& upload);

  // The age limit in microseconds (tests shorten or lengthen it).
  static void setMaxAge(std::uint64_t micros);
  // True while the last re-send pass has uploads in flight.
  static bool passRunning();

  ~AnalyticsDiskLogs();

 private:
  AnalyticsDiskLogs(std::string name, std::string version);

  std::string appName_;
  std::string appVersion_;
  // Uploads of the last pass still open; shared with their continuations.
  std::shared_ptr<std::atomic<int>> pendingUploads_ = std::make_shared<std::atomic<int>>(0);
  // Descriptor of the lock this run holds on its own file's key (-1: none).
  int ownLockFd_ = -1;
  std::string ownLockKey_;
};

bool getDiskLogDir(const std::string& appName, std::string& out);
std::string getDiskLogPath(const std::string& directory, const std::string& key);
void deleteFile(const std::string& path);

}  // namespace umz
