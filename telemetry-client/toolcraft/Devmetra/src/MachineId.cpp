#include "toolcraft/Devmetra/src/MachineId.h"

#include <uuid/uuid.h>

#include <cctype>
#include <mutex>

#include <toolcraft/deskmetrics/os/OsFile.h>

namespace OQX::Devmetra {
namespace {

// Guards the cached id and every read or write of the file.
std::mutex& idMutex() {
  static std::mutex m;
  return m;
}
std::string& cachedId() {
  static std::string id;
  return id;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first line of the file; false when it cannot be read.
bool readFirstLine(const std::string& path, std::string& line) {
  auto handle = osFileOpen(path, false);
  if (!handle.success()) return false;
  try {
    auto text = osFileReadWholeFile(handle.get());
    if (!text.success()) return false;
    const std::string& whole = *text.get();
    line = whole.substr(0, whole.find('\n'));
    return true;
  } catch (const std::exception&) {
    // The file layer raises on some unreadable files (a folder in its place).
    return false;
  }
}

void writeId(const std::string& path, const std::string& id) {
  auto handle = osFileOpen(path, true);
  if (!handle.success()) return;
  auto written = osFileWriteWholeFile(handle.get(), id.data(), id.size());
  (void)written.success();
}

void ensureDirectory(const std::string& path) {
  auto exists = osDirectoryExists(path);
  if (exists.success() && exists.get()) return;
  auto made = osCreateDirectoryRecursively(path);
  // A folder that cannot be made shows as a file that cannot be found or
  // written in the steps that follow.
  (void)made.success();
}

}  // namespace

std::string generate_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse(raw, text);
  return std::string(text, 36);
}

bool isValidMachineId(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  const bool braced = n > 0 && text[0] == '{';
  if (braced) ++i;
  bool dashed = false;
  int version = -1;
  for (int byte = 0; byte < 16; ++byte) {
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
      if (byte == 4 && i < n && text[i] == '-') dashed = true;
      if (dashed) {
        if (i >= n || text[i] != '-') return false;
        ++i;
      }
    }
    if (i + 2 > n) return false;
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    if (byte == 6) version = hi;
    i += 2;
  }
  if (braced) {
    if (i >= n || text[i] != '}') return false;
    ++i;
  }
  if (i != n) return false;
  return version >= 1 && version <= 5;
}

std::string getOrCreateMachineId() {
  std::lock_guard<std::mutex> lock(idMutex());
  if (!cachedId().empty()) return cachedId();
  auto dataDir = osGetDataDir();
  if (!dataDir.success()) return std::string();
  const std::string vexa = dataDir.get() + "/VexaXR";
  const std::string deviceData = vexa + "/device_data";
  ensureDirectory(vexa);
  ensureDirectory(deviceData);
  const std::string path = deviceData + "/device_id.txt";
  std::string id;
  auto exists = osFileExists(path);
  const bool present = exists.success() && exists.get();
  if (present) {
    if (!readFirstLine(path, id)) return std::string();
  }
  // A missing, empty or malformed file is replaced by a new id; otherwise
  // an empty or damaged file would leave the machine without an id forever.
  if (!present || !isValidMachineId(id)) {
    id = generate_uuid();
    writeId(path, id);
  }
  cachedId() = id;
  return id;
}

namespace detail {
void resetMachineIdCache() {
  std::lock_guard<std::mutex> lock(idMutex());
  cachedId().clear();
}
}  // namespace detail

}  // namespace OQX::Devmetra
