#pragma once

// File work of the anchor store: reading an anchor or scene file, replacing a
// file atomically and holding the advisory lock of an anchor file.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessaly {

struct AnchorFileRead {
  nlohmann::json value;      // null when the file could not be read
  bool unparsable = false;   // the file exists but is not JSON
};

// Reads a JSON file, comments allowed. Logs "Runtime App Anchor's loaded from
// \"%s\"" on success; "Path '%s' doesn't exist!" or "Failed to parse '%s': %s"
// on failure (value null). Never changes the file.
AnchorFileRead readAnchorJsonFile(const std::filesystem::path& path);

// Whether a read value holds anything: not null, not {} and not [].
bool isUsableAnchorDocument(const nlohmann::json& value);

// Replaces `path` with `text` so that a crash at any moment leaves the old or
// the new file whole: a temporary file in the same folder is written and
// fsynced, renamed over the target, then the folder is fsynced. Creates the
// folder and its ancestors. Returns the reason on failure.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, const std::string& text);

// An exclusive advisory lock (flock) on "<path>.lock", held for the object's
// life. `error()` is set when the lock file could not be opened.
class AnchorFileLock {
 public:
  explicit AnchorFileLock(const std::filesystem::path& path);
  ~AnchorFileLock();
  AnchorFileLock(const AnchorFileLock&) = delete;
  AnchorFileLock& operator=(const AnchorFileLock&) = delete;
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace tessaly
