/*
 * Keeps one JSON message per key in the application's logs folder and guards each with a sibling
 * .lock file held through flock. updateDiskCache takes the run's own lock on its first write and
 * keeps it until teardown deletes the instance. resumeFromDiskCache walks the folder through
 * scanDiskCache, locks each leftover file, passes its parsed message to the caller's upload and
 * settles the outcome in a task on the dispatch queue. The static operations work on the single
 * instance made by initialize and return early while there is none.
 */
#include "toolcraft/deskmetrics/analytics/AnalyticsDiskLogs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <Logging/oqxlog.h>
#include <toolcraft/deskmetrics/async/Async.h>
#include <toolcraft/deskmetrics/core/AppDataDirs.h>
#include <toolcraft/deskmetrics/os/OsFile.h>

namespace umz {
namespace {

oqxlog::Channel diskChannel("AnalyticsDiskLog");
// The default of 2592000000000 microseconds is 2592000 seconds, or 30 days.
std::atomic<std::uint64_t> maxAgeMicros{AnalyticsDiskLogs::kDefaultMaxAgeMicros};

std::string lockPath(const std::string& directory, const std::string& key) {
  return directory + "/" + key + ".lock";
}

// Takes the key's advisory lock without waiting; -1 when another process (or
// another descriptor of this one) holds it.
int tryLock(const std::string& path) {
  // Close-on-exec matters because an flock belongs to the open file description: a program started
  // from here would otherwise inherit it and keep the key locked after this run closes its
  // descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Uses the wall clock, not a steady one, because the result is compared with file times.
std::uint64_t nowMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

AnalyticsDiskLogs* AnalyticsDiskLogs::diskLogs = nullptr;

AnalyticsDiskLogs::AnalyticsDiskLogs(std::string name, std::string version)
    : appName_(std::move(name)), appVersion_(std::move(version)) {}

AnalyticsDiskLogs::~AnalyticsDiskLogs() {
  if (ownLockFd_ < 0) return;
  std::string directory;
  // The lock file goes with the run unless its messages are left behind.
  if (getDiskLogDir(appName_, directory)) {
    // A failed existence check counts as messages left behind, so the lock file stays.
    auto exists = osFileExists(getDiskLogPath(directory, ownLockKey_));
    if (exists.success() && !exists.get()) ::unlink(lockPath(directory, ownLockKey_).c_str());
  }
  ::close(ownLockFd_);
}

void AnalyticsDiskLogs::initialize(const std::string& appName, const std::string& appVersion) {
  if (diskLogs) {
    OQXLOG_ERROR(diskChannel, "AnalyticsDiskLogs should only be initialized once.");
    return;
  }
  diskLogs = new AnalyticsDiskLogs(appName, appVersion);
}

void AnalyticsDiskLogs::teardown() {
  if (!diskLogs) {
    OQXLOG_ERROR(diskChannel, "AnalyticsDiskLogs has to be initialized before teardown.");
    return;
  }
  delete diskLogs;
  diskLogs = nullptr;
}

void AnalyticsDiskLogs::setMaxAge(std::uint64_t micros) { maxAgeMicros = micros; }

// The count drops only after an upload's file and lock have been dealt with, so false also means
// that the pass holds no more locks.
bool AnalyticsDiskLogs::passRunning() { return diskLogs && diskLogs->pendingUploads_->load() > 0; }

bool getDiskLogDir(const std::string& appName, std::string& out) {
  auto dir = getLocalAppDataSubDir(appName);
  if (!dir.success()) return false;
  out = dir.get() + "/logs";
  return true;
}

std::string getDiskLogPath(const std::string& directory, const std::string& key) {
  return directory + "/" + key + ".json";
}

// Makes up to five attempts, each starting with an existence check, so a file that is already gone
// counts as success. A check that fails proves nothing and leads to another delete. The error line
// appears only when the file is known to remain.
void deleteFile(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto exists = osFileExists(path);
    if (exists.success() && !exists.get()) return;
    auto removed = osFileDelete(path);
    (void)removed.success();
  }
  auto exists = osFileExists(path);
  if (exists.success() && exists.get()) OQXLOG_ERROR(diskChannel, "Error unable to delete file ", path);
}

bool AnalyticsDiskLogs::updateDiskCache(const std::string& key, Json::Value message) {
  std::string directory;
  if (!diskLogs || !getDiskLogDir(diskLogs->appName_, directory)) return false;
  std::string path = getDiskLogPath(directory, key);
  auto made = osCreateDirectoryStructureForFile(path);
  if (!made.success()) return false;
  // The run keeps its own file locked so that no other process sends it.
  if (diskLogs->ownLockFd_ < 0 || diskLogs->ownLockKey_ != key) {
    // The new key's lock is taken before the old one is given up, so a failure here leaves the run
    // still holding its previous lock.
    int fd = tryLock(lockPath(directory, key));
    if (fd < 0) return false;
    if (diskLogs->ownLockFd_ >= 0) ::close(diskLogs->ownLockFd_);
    diskLogs->ownLockFd_ = fd;
    diskLogs->ownLockKey_ = key;
  }
  // Written beside the file and renamed over it, so a crash mid-write
  // never leaves a truncated message behind.
  std::string temporary = path + ".tmp";
  Json::StyledWriter writer;
  std::string text = writer.write(message);
  {
    auto handle = osFileOpen(temporary, true);
    if (!handle.success()) return false;
    auto written = osFileWriteWholeFile(handle.get(), text.data(), text.size());
    if (!written.success()) return false;
    // Every failure up to this point returns before the rename, which leaves the previously stored
    // message in place.
    auto flushed = osFileFlush(handle.get());
    if (!flushed.success()) return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    deleteFile(temporary);
    return false;
  }
  return true;
}

// An empty key means all message files in the folder; otherwise only the key's own file is
// removed.
void AnalyticsDiskLogs::clearDiskCache(const std::string& key) {
  std::string directory;
  if (!diskLogs || !getDiskLogDir(diskLogs->appName_, directory)) return;
  if (!key.empty()) {
    deleteFile(getDiskLogPath(directory, key));
    return;
  }
  auto exists = osDirectoryExists(directory);
  if (!exists.success() || !exists.get()) return;
  auto names = osFindFilesInDirectory(directory, ".*\\.json$");
  if (!names.success()) return;
  for (const auto& name : *names.get()) deleteFile(directory + "/" + name);
}

// Returns false only when it cannot be determined whether the folder exists; a missing folder is
// simply an empty cache.
bool AnalyticsDiskLogs::scanDiskCache(const std::string& skipKey, bool expire, const Visitor& visitor) {
  std::string directory;
  if (!diskLogs || !getDiskLogDir(diskLogs->appName_, directory)) return true;
  auto exists = osDirectoryExists(directory);
  if (!exists.success()) return false;
  if (!exists.get()) return true;
  // The pattern passes over "key.lock" and an unfinished "key.json.tmp", since neither ends in
  // ".json".
  auto names = osFindFilesInDirectory(directory, ".*\\.json$");
  if (!names.success()) return true;
  for (const auto& name : *names.get()) {
    // Cuts the five characters of ".json", so "abc.json" gives the key "abc".
    std::string key = name.substr(0, name.size() - 5);
    if (key == skipKey) continue;
    std::string path = directory + "/" + name;
    if (expire) {
      // A file whose time cannot be read is not expired but still visited.
      auto modified = osGetFileCreateTime(path);
      // The file time comes in seconds; the limit is in microseconds.
      if (modified.success()) {
        std::uint64_t written = modified.get() * 1000000ULL;
        std::uint64_t now = nowMicros();
        // Both values are unsigned, so for a file time ahead of the clock the difference would
        // wrap to a huge age and delete a fresh file; the first test prevents that.
        if (now > written && now - written > maxAgeMicros.load()) {
          deleteFile(path);
          continue;
        }
      }
    }
    visitor(path);
  }
  return true;
}

// Starts no new pass while uploads of the last one are open. The visitor runs during the scan and
// may capture by reference, whereas the continuations outlive this call and hold copies.
void AnalyticsDiskLogs::resumeFromDiskCache(const std::string& key, const Upload& upload) {
  if (!diskLogs || diskLogs->pendingUploads_->load() > 0) return;
  std::string directory;
  if (!getDiskLogDir(diskLogs->appName_, directory)) return;
  auto pending = diskLogs->pendingUploads_;
  scanDiskCache(key, true, [&](const std::string& path) {
    // Drops the directory and its slash, then the extension: with directory "/h/logs",
    // "/h/logs/abc.json" becomes "abc.json" and then "abc".
    std::string fileKey = path.substr(directory.size() + 1);
    fileKey = fileKey.substr(0, fileKey.size() - 5);
    // A file locked elsewhere is live in another run or being sent by it.
    int fd = tryLock(lockPath(directory, fileKey));
    if (fd < 0) return;
    // Pass true when the message file is finished with, so its lock file goes too, and false when
    // the message stays for a later pass.
    auto release = [fd, lock = lockPath(directory, fileKey)](bool removeLock) {
      if (removeLock) ::unlink(lock.c_str());
      ::close(fd);
    };
    // Another process may have sent and removed it before we got the lock.
    auto exists = osFileExists(path);
    if (!exists.success() || !exists.get()) {
      release(true);
      return;
    }
    auto handle = osFileOpen(path, false);
    if (!handle.success()) {
      release(false);
      return;
    }
    auto text = osFileReadWholeFile(handle.get());
    if (!text.success()) {
      release(false);
      return;
    }
    Json::Value value;
    Json::Reader reader;
    bool parsed = reader.parse(*text.get(), value, true);
    // The outer isObject test has to come first, because jsoncpp does not accept a lookup by
    // member name on an array or a string.
    if (!parsed || !value.isObject() || !value["message"].isObject()) {
      OQXLOG_ERROR(diskChannel, "Removing cached file that is not an upload message: ", path);
      deleteFile(path);
      release(true);
      return;
    }
    veloxa::Future<std::vector<char>> future{nullptr};
    try {
      // An upload that throws was never counted, so it only gives up this file's lock and the scan
      // goes on with the next file.
      future = upload(value);
    } catch (const std::exception& e) {
      OQXLOG_ERROR(diskChannel, "Error uploading cached logs: ", e.what());
      release(false);
      return;
    }
    // Counted before the continuation is attached, so the matching decrement cannot come first and
    // take the count below zero.
    pending->fetch_add(1);
    std::move(future).thenTry([path, release, pending](veloxa::Try<std::vector<char>>&& t) mutable {
      bool ok = t.hasValue();
      std::string description;
      bool heldBack = !ok && t.exception().get_exception<LeftoverHeldBack>() != nullptr;
      if (!ok) {
        auto* ex = t.exception().get_exception();
        description = ex ? ex->what() : "unknown error";
      }
      // The file is deleted before its lock is released, so a process that gets the lock next
      // finds the file gone and does not send it again. The count drops last, which keeps a new
      // pass from starting while this lock is still held.
      _dispatch_async(
          [path, release, pending, ok, heldBack, description]() mutable {
            if (ok) {
              deleteFile(path);
            } else if (!heldBack) {
              OQXLOG_ERROR(diskChannel, "Error uploading cached logs: ", description);
            }
            release(ok);
            pending->fetch_sub(1);
          },
          __FILE__, __LINE__);
    });
  });
}

}  // namespace umz
