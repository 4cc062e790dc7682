#include "ktq/os/Utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "tarvotypes/clock/ProcessingClock.h"

namespace ktq::os {

std::string fileErrorToString(int errorNumber) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(errorNumber, buffer, sizeof(buffer));
  return text;
}

std::FILE* fileOpen(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int fileClose(std::FILE* file) { return std::fclose(file); }

int64_t fileTell(std::FILE* file) { return ::ftello(file); }

int fileSeek(std::FILE* file, int64_t offset, int origin) {
  if (std::ferror(file)) {
    std::rewind(file);
  }
  return ::fseeko(file, offset, origin == 0 ? SEEK_SET : SEEK_CUR) == 0 ? 0 : -1;
}

int fileSetSize(std::FILE* file, int64_t length) {
  if (std::fflush(file) != 0) {
    return -1;
  }
  return ::ftruncate(::fileno(file), length) == 0 ? 0 : -1;
}

int remove(const std::string& path) { return std::remove(path.c_str()); }

int rename(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()); }

std::string randomName(size_t count) {
  static constexpr char kCharacters[] = "0123456789_abcdefghijklmnopqrstuvwxyz";
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> pick(0, 36);
  std::string name(count, '0');
  for (char& c : name) {
    c = kCharacters[pick(engine)];
  }
  return name;
}

std::string getUniquePath(const std::string& basePath, size_t count) {
  std::string prefix = basePath;
  if (!prefix.empty() && prefix.back() != '/') {
    prefix += '~';
  }
  while (true) {
    std::string candidate = prefix + randomName(count);
    struct stat info;
    if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) {
      return candidate;
    }
  }
}

double getTimestampSec() {
  return static_cast<double>(tarvotypes::ProcessingClock::now().time_since_epoch().count()) / 1e9;
}

int64_t getTimestampMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t getCurrentTimeSecSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace ktq::os

namespace pindle::system_utils::os {

bool isFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

int64_t getFileSize(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return -1;
  }
  return static_cast<int64_t>(info.st_size);
}

std::string getFilename(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().filename().string();
}

}  // namespace pindle::system_utils::os
