// Operating-system helpers of the recording library: C stream wrappers that
// keep errno meaningful, unique temporary names, clocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ktq::os {

// The operating system's text for an error number.
std::string fileErrorToString(int errorNumber);

// The C library's open; nullptr leaves errno set.
std::FILE* fileOpen(const std::string& path, const char* mode);
// 0, or nonzero with errno set; the stream is gone either way.
int fileClose(std::FILE* file);
// The position, or -1 with errno set.
int64_t fileTell(std::FILE* file);
// origin 0: from the start, 1: from the current position. A stream whose error
// flag is set is rewound first to clear it. 0, or -1 with errno set.
int fileSeek(std::FILE* file, int64_t offset, int origin);
// Cuts or extends the stream's file to `length` bytes. 0, or -1 with errno set.
int fileSetSize(std::FILE* file, int64_t length);

// The calling thread's last error number (errno).
int getLastFileError();

int remove(const std::string& path);
int rename(const std::string& from, const std::string& to);

// `basePath`, then '~' unless it is empty or ends in '/', then `count` random
// characters, drawn again until no file system entry has that path.
std::string getUniquePath(const std::string& basePath, size_t count);
// `count` characters drawn from "0123456789_abcdefghijklmnopqrstuvwxyz".
std::string randomName(size_t count);

// True when `path` itself is a symbolic link: `outTarget` then receives its
// canonical absolute target. Otherwise (also when the link cannot be
// resolved) false, with `outTarget` = `path`.
bool getLinkedTarget(const std::string& path, std::string& outTarget);
// "Linux " and the kernel release, or "<Unknown>" when it cannot be read.
std::string getOsFingerPrint();
// A new random (version 4) UUID, 36 lowercase characters with dashes.
std::string getUniqueSessionId();

// Seconds of the processing clock (monotonic), the library's time base.
double getTimestampSec();
// Milliseconds of the monotonic clock, truncated.
int64_t getTimestampMs();
// Whole seconds since the Unix epoch.
int64_t getCurrentTimeSecSinceEpoch();

}  // namespace ktq::os

namespace pindle::system_utils::os {

// Path tests: they follow symbolic links and never throw.
// True when `path` names an existing regular file.
bool isFile(const std::string& path);
// True when something exists at `path`.
bool pathExists(const std::string& path);
// `path` without trailing slash or backslash characters.
std::string getCleanedPath(const std::string& path);
// The file's size in bytes, or -1 when it cannot be read.
int64_t getFileSize(const std::string& path);
// The last component of the cleaned path.
std::string getFilename(const std::string& path);

}  // namespace pindle::system_utils::os
