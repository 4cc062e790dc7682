#pragma once
// The client's only door to the file system: files, directories, the
// application-data folder and a pattern search, each reporting through a
// result record instead of raising.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <toolcraft/deskmetrics/core/Error.h>

// An open file; always shared-owned.
struct umz_os_handle {
  umz_os_handle(std::unique_ptr<std::fstream> s, std::string p) : stream(std::move(s)), path(std::move(p)) {}
  ~umz_os_handle();
  std::unique_ptr<std::fstream> stream;
  std::string path;
};

using umz_os_handle_ptr = std::shared_ptr<umz_os_handle>;

RetSharedPtr<umz_os_handle> osFileOpen(const std::string& path, bool write);
RetSharedPtr<std::string> osFileReadWholeFile(const umz_os_handle_ptr& handle);
RetSuccess<> osFileWriteWholeFile(const umz_os_handle_ptr& handle, const void* bytes, std::uint64_t count);
RetSuccess<> osFileTruncate(const umz_os_handle_ptr& handle, std::int64_t size);
RetSuccess<> osWriteFile(const umz_os_handle_ptr& handle, const void* bytes, std::uint64_t count,
                         std::uint64_t& written);
RetSuccess<> osFileFlush(const umz_os_handle_ptr& handle);
RetValue<bool> osFileExists(const std::string& path);
RetValue<bool> osDirectoryExists(const std::string& path);
RetValue<std::uint64_t> osGetFileCreateTime(const std::string& path);
RetSuccess<> osFileDelete(const std::string& path);
RetValue<std::string> osGetDataDir();
RetValue<std::string> osGetLocalDataDir();
RetSuccess<> osCreateDirectoryRecursively(const std::string& directory);
RetSuccess<> osCreateDirectoryStructureForFile(const std::string& filePath);
RetValue<std::string> pathWithoutFileName(const std::string& path);
RetSharedPtr<std::vector<std::string>> osFindFilesInDirectory(const std::string& directory,
                                                              const std::string& pattern);
// Raises std::range_error on invalid UTF-8.
RetValue<std::wstring> osStringFromUtf8(const std::string& utf8);
