#pragma once
// A file descriptor that is either owned (closed exactly once, by the last
// holder) or borrowed.
#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <veloxa/ExceptionWrapper.h>

namespace veloxa {

class FileOrError;

class File {
 public:
  File() noexcept = default;
  // Adopts fd; fd must be at least -1 and -1 is never owned.
  explicit File(int fd, bool ownsFd = false) noexcept;
  // Opens name and owns the descriptor; throws std::system_error.
  explicit File(const char* name, int flags = O_RDONLY, mode_t mode = 0666);
  explicit File(const std::string& name, int flags = O_RDONLY, mode_t mode = 0666)
      : File(name.c_str(), flags, mode) {}

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Builds a File from the same arguments without throwing a system error.
  template <class... Args>
  static FileOrError makeFile(Args&&... args);

  int fd() const { return fd_; }
  bool ownsFd() const { return ownsFd_; }
  explicit operator bool() const { return fd_ != -1; }
  // Gives up the descriptor without closing it.
  int release() noexcept;

 private:
  void closeNoThrow() noexcept;

  int fd_ = -1;
  bool ownsFd_ = false;
};

// Either an opened File or the system error that opening raised.
class FileOrError {
 public:
  explicit FileOrError(File&& file) : value_(std::move(file)) {}
  explicit FileOrError(exception_wrapper error) : value_(std::move(error)) {}
  bool hasValue() const { return value_.index() == 0; }
  bool hasError() const { return value_.index() == 1; }
  File& value() { return std::get<0>(value_); }
  const exception_wrapper& error() const { return std::get<1>(value_); }

 private:
  std::variant<File, exception_wrapper> value_;
};

template <class... Args>
FileOrError File::makeFile(Args&&... args) {
  try {
    return FileOrError(File(std::forward<Args>(args)...));
  } catch (const std::system_error&) {
    return FileOrError(exception_wrapper(std::current_exception()));
  }
}

}  // namespace veloxa
