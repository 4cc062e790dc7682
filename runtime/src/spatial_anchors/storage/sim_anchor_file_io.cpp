/*
 * Reads anchor JSON, judges whether a document holds anything, replaces files atomically and locks
 * a path between processes. Reading and writing do not take the lock themselves, so a caller that
 * needs a read and a following write to be one step must hold an AnchorFileLock around both.
 */
#include "spatial_anchors/storage/sim_anchor_file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logs/sim_log.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {
// Must be called before any other system call, such as close or unlink, can overwrite errno.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

AnchorFileRead readAnchorJsonFile(const fs::path& path) {
  AnchorFileRead result;
  try {
    std::ifstream input;
    // Turns open and read errors into exceptions, so they reach the same handler as parse errors.
    input.exceptions(std::ios::failbit | std::ios::badbit);
    input.open(path, std::ios::binary);
    std::stringstream buffer;
    buffer << input.rdbuf();
    result.value = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
    SIM_LOG(Info, "Runtime App Anchor's loaded from \"%s\"", path.c_str());
  } catch (const std::exception& e) {
    std::error_code ec;
    result.value = nullptr;
    // A missing file leaves unparsable false, while an existing one that fails to load sets it. An
    // empty file counts as unparsable, because empty text is not valid JSON.
    if (!fs::exists(path, ec)) {
      SIM_LOG(Error, "Path '%s' doesn't exist!", path.c_str());
    } else {
      SIM_LOG(Error, "Failed to parse '%s': %s", path.c_str(), e.what());
      result.unparsable = true;
    }
  }
  return result;
}

// Null, {} and [] are rejected; scalars such as 0 or false pass.
bool isUsableAnchorDocument(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if ((value.is_object() || value.is_array()) && value.empty()) return false;
  return true;
}

std::optional<std::string> writeFileAtomically(const fs::path& path, const std::string& text) {
  if (path.empty()) return std::string("no file name is configured");
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "cannot create folder '" + folder.string() + "': " + ec.message();

  // The temporary file sits in the target's folder because rename cannot move a file across file
  // systems.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return errnoText("cannot create a temporary file");
  size_t done = 0;
  while (done < text.size()) {
    // A write may take part of the data. If 4096 of 10000 bytes go out, the next round starts at
    // offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = errnoText("write failed");
      ::close(fd);
      ::unlink(temp.c_str());
      return reason;
    }
    done += static_cast<size_t>(n);
  }
  // The new file gets the usual permissions of a user file.
  ::fchmod(fd, 0644);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd) != 0) {
    const std::string reason = errnoText("fsync failed");
    ::close(fd);
    ::unlink(temp.c_str());
    return reason;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = errnoText("rename failed");
    ::unlink(temp.c_str());
    return reason;
  }
  // Syncing the folder makes the rename itself durable. It is best effort: the new file is already
  // in place, so a failure here is not reported.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

AnchorFileLock::AnchorFileLock(const fs::path& path) {
  // A separate file is locked because writeFileAtomically replaces the target, and a lock on the
  // old file would not cover the new one.
  const fs::path lockPath = fs::path(path.string() + ".lock");
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = errnoText(("cannot open lock file '" + lockPath.string() + "'").c_str());
    return;
  }
  // Waits until the current holder lets go; a signal just restarts the wait, and other errors are
  // kept in error_.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = errnoText("cannot lock");
      break;
    }
  }
}

AnchorFileLock::~AnchorFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tessaly
