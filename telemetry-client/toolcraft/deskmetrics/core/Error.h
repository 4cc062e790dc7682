#pragma once
// Failures as values: an immutable Error that logs itself when it is made,
// and the result records that carry either a payload or a shared Error and
// must be checked with success() before they are read or destroyed.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

class Error {
 public:
  enum Code : std::int32_t {
    FileTruncateReopen = 1971005,
    FileRemove = 1971010,
    HttpRequest = 1971012,
    FileSystem = 1971039,
  };

  Error(Code code, std::string message, const char* file, std::int32_t line);
  Error(Code code, std::string message, std::string details, const char* file, std::int32_t line);

  Code code() const noexcept { return code_; }
  std::string errorMessage() const { return message_; }
  const std::string& details() const noexcept { return details_; }
  const char* file() const noexcept { return file_; }
  std::int32_t line() const noexcept { return line_; }

  // The text followed by a blank (or "Error code " when empty), then the
  // code in parentheses.
  std::string formatError(const std::string& text) const;
  // Logs this error once on the channel "UMZ ERROR".
  void checkErrorHooks() const;

 private:
  Code code_;
  std::string message_;
  std::string details_;
  const char* file_;
  std::int32_t line_;
};

using ErrorPtr = std::shared_ptr<const Error>;

// Builds a shared Error at the caller's source position.
#define UMZ_MAKE_ERROR(code, ...) std::make_shared<const Error>((code), __VA_ARGS__, __FILE__, __LINE__)

// Raised by the fatal path only.
class umz_exception : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Logs "Fatal Error at file:line - expression. message" on "UMZ ERROR" and
// returns.
void umzLogFatal(const char* expression, const char* message, const char* file, std::int32_t line);
// Logs the same line, then throws umz_exception.
[[noreturn]] void umzFatalErrorImpl(const char* expression, const char* message, const char* file,
                                    std::int32_t line);

#define UMZ_LOG_FATAL(expression, message) umzLogFatal((expression), (message), __FILE__, __LINE__)
#define UMZ_FATAL_ERROR(expression, message) umzFatalErrorImpl((expression), (message), __FILE__, __LINE__)

class RetValBase {
 public:
  RetValBase() = default;
  explicit RetValBase(ErrorPtr error) : error_(std::move(error)) {}
  RetValBase(RetValBase&& other) noexcept
      : handled_(std::exchange(other.handled_, true)), error_(std::move(other.error_)) {}
  RetValBase& operator=(RetValBase&& other) noexcept {
    if (this != &other) {
      checkDestroyed();
      handled_ = std::exchange(other.handled_, true);
      error_ = std::move(other.error_);
    }
    return *this;
  }
  RetValBase(const RetValBase&) = delete;
  RetValBase& operator=(const RetValBase&) = delete;
  virtual ~RetValBase() { checkDestroyed(); }

  // The check: true when no error is held.
  bool success() const {
    handled_ = true;
    return error_ == nullptr;
  }
  // The held error; logs a fatal-error line when there is none.
  ErrorPtr error() const;

 protected:
  void checkHandled() const;

 private:
  void checkDestroyed() const;

  mutable bool handled_ = false;
  ErrorPtr error_;
};

template <class E = Error>
class RetSuccess : public RetValBase {
 public:
  RetSuccess() = default;
  RetSuccess(std::shared_ptr<const E> error) : RetValBase(std::move(error)) {}  // NOLINT
  RetSuccess(RetSuccess&&) noexcept = default;
  RetSuccess& operator=(RetSuccess&&) noexcept = default;
};

template <class T, class E = Error>
class RetValue : public RetValBase {
 public:
  RetValue(T value) : value_(std::move(value)) {}  // NOLINT: a result from its value
  RetValue(std::shared_ptr<const E> error) : RetValBase(std::move(error)), value_() {}  // NOLINT
  RetValue(RetValue&&) noexcept = default;
  RetValue& operator=(RetValue&&) noexcept = default;

  const T& get() const {
    checkHandled();
    return value_;
  }
  const T& operator*() const { return get(); }
  operator const T&() const { return get(); }  // NOLINT

 private:
  T value_;
};

template <class T, class E = Error>
class RetSharedPtr : public RetValBase {
 public:
  RetSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}  // NOLINT
  RetSharedPtr(std::shared_ptr<const E> error) : RetValBase(std::move(error)) {}  // NOLINT
  RetSharedPtr(RetSharedPtr&&) noexcept = default;
  RetSharedPtr& operator=(RetSharedPtr&&) noexcept = default;

  const std::shared_ptr<T>& get() const {
    checkHandled();
    return value_;
  }
  operator T() const { return *get(); }  // NOLINT: a copy of the pointee

 private:
  std::shared_ptr<T> value_;
};
