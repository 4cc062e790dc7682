/*
 * Wraps the file, path, naming and clock services of Linux for the rest of the library. The file
 * functions keep the C conventions, with a status as result and the reason in errno. The path
 * queries hand an error_code to Boost, so a failed lookup comes back as false or -1 instead of an
 * exception.
 */
#include "ktq/os/Utils.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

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
    // rewind() also clears the stream's error indicator. It moves to the start, so a relative seek
    // then counts from 0.
    std::rewind(file);
  }
  // An origin of 0 means the start of the file, any other value the current position; seeking from
  // the end is not offered.
  return ::fseeko(file, offset, origin == 0 ? SEEK_SET : SEEK_CUR) == 0 ? 0 : -1;
}

int fileSetSize(std::FILE* file, int64_t length) {
  // Buffered bytes have to go out first: written after the cut, they could make the file longer
  // again.
  if (std::fflush(file) != 0) {
    return -1;
  }
  return ::ftruncate(::fileno(file), length) == 0 ? 0 : -1;
}

// Meaningful just after a failed call, before another one changes errno.
int getLastFileError() { return errno; }

int remove(const std::string& path) { return std::remove(path.c_str()); }

int rename(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()); }

std::string randomName(size_t count) {
  static constexpr char kCharacters[] = "0123456789_abcdefghijklmnopqrstuvwxyz";
  std::random_device device("/dev/urandom");
  // The modulus of minstd_rand is 2147483647, so the seed is brought into the range 0 to
  // 2147483646.
  std::minstd_rand engine(device() % 2147483647u);
  // Both bounds are included: 37 characters, without the string's terminator.
  std::uniform_int_distribution<int> pick(0, 36);
  std::string name(count, '0');
  for (char& c : name) {
    c = kCharacters[pick(engine)];
  }
  return name;
}

// "/tmp/a" gives "/tmp/a~" plus the random name, while "/tmp/" gives a name inside that directory.
// The path is not created here.
std::string getUniquePath(const std::string& basePath, size_t count) {
  std::string prefix = basePath;
  if (!prefix.empty() && prefix.back() != '/') {
    prefix += '~';
  }
  while (true) {
    std::string candidate = prefix + randomName(count);
    if (!pindle::system_utils::os::pathExists(candidate)) {
      return candidate;
    }
  }
}

// Returns true only if path is a symbolic link that could be read. outTarget is set in each case,
// to path itself when the result is false.
bool getLinkedTarget(const std::string& path, std::string& outTarget) {
  boost::system::error_code error;
  if (!boost::filesystem::is_symlink(boost::filesystem::symlink_status(path, error))) {
    outTarget = path;
    return false;
  }
  boost::filesystem::path target = boost::filesystem::canonical(path, error);
  if (error) {
    // A dangling link: its target, made absolute, so that callers can name it.
    boost::filesystem::path linked = boost::filesystem::read_symlink(path, error);
    if (error) {
      outTarget = path;
      return false;
    }
    if (linked.is_relative()) {
      // A relative target counts from the directory of the link, not from the current one:
      // /data/link to ../x becomes /data/../x, and then /x.
      linked = boost::filesystem::absolute(boost::filesystem::path(path)).parent_path() / linked;
    }
    // Unlike canonical(), this accepts a path whose last parts don't exist. If it fails as well,
    // the path is tidied as text without looking at the disk.
    target = boost::filesystem::weakly_canonical(linked, error);
    if (error) {
      target = linked.lexically_normal();
    }
  }
  outTarget = target.string();
  return true;
}

std::string getOsFingerPrint() {
  struct utsname name;
  if (::uname(&name) != 0) {
    return "<Unknown>";
  }
  return std::string("Linux ") + name.release;
}

std::string getUniqueSessionId() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

double getTimestampSec() {
  // The clock's count is taken as nanoseconds.
  return static_cast<double>(tarvotypes::ProcessingClock::now().time_since_epoch().count()) / 1e9;
}

// From the steady clock, so it suits intervals and doesn't jump when the system time is set. It is
// not a date; getCurrentTimeSecSinceEpoch() gives that.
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
  boost::system::error_code error;
  return boost::filesystem::is_regular_file(path, error);
}

bool pathExists(const std::string& path) {
  boost::system::error_code error;
  return boost::filesystem::exists(path, error);
}

// An empty file gives 0; directories, missing paths and errors give -1.
int64_t getFileSize(const std::string& path) {
  boost::system::error_code error;
  if (!boost::filesystem::is_regular_file(path, error)) {
    return -1;
  }
  const auto size = boost::filesystem::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// Removes trailing slashes of both kinds, so "a/b//" becomes "a/b" and "/" becomes empty.
// getFilename() relies on this to return "b" for the first.
std::string getCleanedPath(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) {
    --end;
  }
  return path.substr(0, end);
}

std::string getFilename(const std::string& path) {
  const std::string cleaned = getCleanedPath(path);
  if (cleaned.empty()) {
    return {};
  }
  return boost::filesystem::path(cleaned).filename().string();
}

}  // namespace pindle::system_utils::os
