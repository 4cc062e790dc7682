/*
 * Gives the client file and directory access on a POSIX system, with most failures returned as
 * values. An open file is a shared handle of a stream and its path; truncating or writing may
 * replace the stream by opening that path again, so callers keep the handle and not the stream.
 * Rewriting a file goes through truncate, write and flush, and stops at the first error. The UTF-8
 * conversion differs from the rest in that it throws on bad input.
 */
#include <toolcraft/deskmetrics/os/OsFile.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

umz_os_handle::~umz_os_handle() {
  if (stream && stream->is_open()) stream->close();  // a failed close only marks the stream
}

namespace {

// Neither mode creates or empties a file: a missing path leaves the stream closed, which is why
// osFileOpen creates the file beforehand.
std::unique_ptr<std::fstream> openStream(const std::string& path, bool write) {
  auto mode = write ? (std::ios::in | std::ios::out | std::ios::binary) : (std::ios::in | std::ios::binary);
  return std::make_unique<std::fstream>(path, mode);
}

// Home directory: HOME when set (even empty), else the user database entry
// of the real user; empty when there is none.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME")) return home;
  // sysconf returns -1 when it has no fixed limit; 16384 bytes are used then.
  long recommended = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(recommended > 0 ? static_cast<std::size_t>(recommended) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and shows that by a null result.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir) {
    return std::string();
  }
  // pw_dir points into the local buffer, so it has to become a string before the function returns.
  return result->pw_dir;
}

// The application-data folder of this platform: $XDG_DATA_HOME when it is
// an absolute path, else the home directory's ".local/share".
std::string dataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  std::string home = homeDirectory();
  // An empty home is given up only if HOME is unset. With HOME set to an empty string the result
  // is "/.local/share".
  if (home.empty() && !std::getenv("HOME")) return std::string();
  return home + "/.local/share";
}

// A missing entry, or a path that leads through something that isn't a directory, is a plain
// false; other failures, such as a denied permission, are errors. The kind of entry isn't
// examined, so the file and directory queries below answer alike.
RetValue<bool> existsAt(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Couldn't check path: " + path + ": " + ec.message());
  }
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

}  // namespace

RetValue<std::string> pathWithoutFileName(const std::string& path) {
  try {
    return fs::path(path).parent_path().string();
  } catch (const std::exception& e) {
    return UMZ_MAKE_ERROR(Error::FileSystem, std::string("Error getting file name from path: ") + e.what());
  }
}

RetValue<bool> osFileExists(const std::string& path) { return existsAt(path); }

RetValue<bool> osDirectoryExists(const std::string& path) { return existsAt(path); }

RetSuccess<> osCreateDirectoryRecursively(const std::string& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  // create_directories returns false for a directory that already exists, so the error code
  // decides and not the return value.
  if (ec) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Error creating directory: " + ec.message());
  }
  return {};
}

RetSuccess<> osCreateDirectoryStructureForFile(const std::string& filePath) {
  auto parent = pathWithoutFileName(filePath);
  if (!parent.success()) return parent.error();
  auto exists = osDirectoryExists(parent.get());
  if (!exists.success()) return exists.error();
  if (exists.get()) return {};
  return osCreateDirectoryRecursively(parent.get());
}

RetSharedPtr<umz_os_handle> osFileOpen(const std::string& path, bool write) {
  auto parent = pathWithoutFileName(path);
  if (!parent.success()) return parent.error();
  auto parentExists = osDirectoryExists(parent.get());
  // A failed check is treated like a missing parent; the creation step then reports the error if
  // the problem persists.
  if (!parentExists.success() || !parentExists.get()) {
    auto made = osCreateDirectoryStructureForFile(path);
    if (!made.success()) return made.error();
  }
  auto exists = osFileExists(path);
  // An empty file is created even for reading, so opening a missing path normally succeeds with no
  // content. If the creation fails, the is_open check below reports it.
  if (exists.success() && !exists.get()) {
    std::ofstream create(path, std::ios::out | std::ios::binary);
  }
  auto handle = std::make_shared<umz_os_handle>(openStream(path, write), path);
  if (!handle->stream->is_open()) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Couldn't open file: " + path);
  }
  return handle;
}

RetSharedPtr<std::string> osFileReadWholeFile(const umz_os_handle_ptr& handle) {
  if (!handle || !handle->stream) return UMZ_MAKE_ERROR(Error::FileSystem, std::string("Invalid file handle"));
  // Reads from the stream's current position to its end, so a second call on the same handle finds
  // nothing left.
  auto text = std::make_shared<std::string>(std::istreambuf_iterator<char>(*handle->stream),
                                            std::istreambuf_iterator<char>());
  return text;
}

RetSuccess<> osFileTruncate(const umz_os_handle_ptr& handle, std::int64_t size) {
  // Closing first pushes buffered bytes out before the cut; otherwise they could land in the file
  // after it.
  if (handle->stream && handle->stream->is_open()) handle->stream->close();
  if (::truncate(handle->path.c_str(), static_cast<off_t>(size)) != 0) {
    // A regular file that keeps its old length would leave stale bytes
    // behind a shorter rewrite; other kinds (devices, pipes) have no length.
    int error = errno;
    // stat may overwrite errno, so the error of truncate was saved before this call.
    struct stat st {};
    if (::stat(handle->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return UMZ_MAKE_ERROR(Error::FileSystem,
                            "Couldn't truncate file: " + handle->path + ": " + std::strerror(error));
    }
  }
  // The new stream is open for reading and writing and starts at offset 0, whatever mode the
  // handle had before.
  handle->stream = openStream(handle->path, true);
  if (!handle->stream->is_open()) {
    return UMZ_MAKE_ERROR(Error::FileTruncateReopen, "Failed to reopen file after truncating: " + handle->path);
  }
  return {};
}

RetSuccess<> osWriteFile(const umz_os_handle_ptr& handle, const void* bytes, std::uint64_t count,
                         std::uint64_t& written) {
  if (handle->stream && handle->stream->bad()) {
    return UMZ_MAKE_ERROR(Error::FileSystem, std::string("Bad file handle"));
  }
  if (!handle->stream || !handle->stream->is_open()) {
    auto reopened = osFileOpen(handle->path, true);
    if (!reopened.success()) return reopened.error();
    // Just the stream is taken over, so all holders of the caller's handle see the reopened file.
    // It starts at offset 0 with the old content in place.
    handle->stream = std::move(reopened.get()->stream);
  }
  handle->stream->write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
  // Reports the full count, not a partial one; it is set even when the check below returns an
  // error.
  written = count;
  // A refused write (a full disk) is reported now, not as success.
  if (handle->stream->bad()) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Failed to write to file: " + handle->path);
  }
  return {};
}

// Cutting to 0 first keeps the tail of a longer old content from surviving. As osWriteFile reports
// the whole count on success, the loop passes once, or not at all for a count of 0, which leaves
// an empty file.
RetSuccess<> osFileWriteWholeFile(const umz_os_handle_ptr& handle, const void* bytes, std::uint64_t count) {
  auto truncated = osFileTruncate(handle, 0);
  if (!truncated.success()) return truncated.error();
  std::uint64_t done = 0;
  const char* p = static_cast<const char*>(bytes);
  while (done < count) {
    std::uint64_t written = 0;
    auto r = osWriteFile(handle, p + done, count - done, written);
    if (!r.success()) return r.error();
    done += written;
  }
  // The whole content must have reached the file before this reports success.
  return osFileFlush(handle);
}

RetSuccess<> osFileFlush(const umz_os_handle_ptr& handle) {
  // A handle without a stream has nothing buffered and counts as flushed.
  if (!handle->stream) return {};
  handle->stream->flush();
  if (handle->stream->bad()) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Failed to flush file: " + handle->path);
  }
  return {};
}

// The value is the last modification time in whole seconds since the epoch, so rewriting the file
// moves it.
RetValue<std::uint64_t> osGetFileCreateTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Couldn't read the status of file: " + path);
  }
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

RetSuccess<> osFileDelete(const std::string& path) {
  if (std::remove(path.c_str()) != 0) {
    std::error_code ec;
    // Looks at the link itself, not its target, so a dangling link that couldn't be removed still
    // counts as present.
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none)) {
      // The query can set an error code for a missing path too; that case is let through, because
      // a file already gone counts as deleted.
      if (!(ec == std::errc::no_such_file_or_directory)) {
        return UMZ_MAKE_ERROR(Error::FileRemove, "Failed to remove file " + path);
      }
    }
  }
  return {};
}

// Here the roaming and the local folder are the same, so both getters in AppDataDirs.cpp lead to
// one place.
RetValue<std::string> osGetDataDir() { return dataDirectory(); }

RetValue<std::string> osGetLocalDataDir() { return dataDirectory(); }

// Lists one level, without descending, in no particular order; names of subdirectories can match
// too.
RetSharedPtr<std::vector<std::string>> osFindFilesInDirectory(const std::string& directory,
                                                              const std::string& pattern) {
  std::regex re;
  try {
    re = std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Invalid search pattern: " + pattern + ": " + e.what());
  }
  auto names = std::make_shared<std::vector<std::string>>();
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The pattern must match the whole name: "log" doesn't find "a.log", but ".*log" does.
    if (std::regex_match(name, re)) names->push_back(std::move(name));
  }
  // A failed step also ends the loop, so the code is checked here and an incomplete list is not
  // returned.
  if (ec) {
    return UMZ_MAKE_ERROR(Error::FileSystem, "Error listing directory: " + directory + ": " + ec.message());
  }
  return names;
}

// Decodes strictly and throws std::range_error on malformed input instead of returning an error.
// For the bytes C3 A9, the lead byte gives 3 and one byte to follow; 3 shifted by 6 is 192, and
// adding the low six bits, 41, gives 233, which is "é".
RetValue<std::wstring> osStringFromUtf8(const std::string& utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  auto fail = [] { throw std::range_error("wstring_convert: from_bytes error"); };
  while (p < end) {
    unsigned c = *p++;
    int extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead byte and by lead bytes from F8 up.
      fail();
    }
    // The sequence must be complete before the loop reads on, or it would run past the end of the
    // text.
    if (end - p < extra) fail();
    for (int i = 0; i < extra; ++i) {
      unsigned cc = *p++;
      if ((cc & 0xC0) != 0x80) fail();
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects encodings longer than needed, surrogates and values above 10FFFF. C0 80, for
    // example, decodes to 0, below the minimum of 80 hex for two bytes.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    // One wchar_t takes the whole code point, which relies on the 32-bit wchar_t of Linux.
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}
