#pragma once
// Failure values of the request stack: a coarse code plus the failing layer's
// own domain, code and readable detail. Failures are values, never thrown.
#include <cstdint>
#include <string>

namespace orsolo::sarvo {

enum class SarvoErrorCode : std::int32_t {
  None = 0,
  Cancel = 1,
  TransientError = 2,
  FatalError = 3,
  InvalidRequest = 4,
  RequestNotSupported = 5,
};

enum class ErrorRetryCategory : std::int32_t {};
enum class FallbackCategory : std::int32_t {};

const char* SarvoErrorCodeDescription(SarvoErrorCode code);

struct SarvoErrorAnalytics {
  SarvoErrorAnalytics() = default;
  SarvoErrorAnalytics(const std::string& domain, long code, const std::string& detail)
      : domain(domain), code(code), detail(detail) {}
  std::string domain;
  long code = 0;
  std::string detail;
};

struct SarvoError {
  SarvoError() = default;
  explicit SarvoError(SarvoErrorCode code) : errorCode(code) {}
  SarvoError(SarvoErrorCode code, const std::string& domain, long domainCode, const std::string& detail,
             ErrorRetryCategory retry = ErrorRetryCategory(1), FallbackCategory fallback = FallbackCategory(0))
      : errorCode(code), analytics(domain, domainCode, detail), retryCategory(retry), fallbackCategory(fallback) {}

  std::string description() const;

  SarvoErrorCode errorCode = SarvoErrorCode::None;
  SarvoErrorAnalytics analytics;
  ErrorRetryCategory retryCategory = ErrorRetryCategory(1);
  FallbackCategory fallbackCategory = FallbackCategory(0);
};

}  // namespace orsolo::sarvo

namespace orsolo::polyb::softerror {
enum class Severity : std::int32_t {};
// Recoverable misuse reports from library code; nothing listens in this system.
void reportSoftError(const char* file, const char* function, int line, Severity severity, const char* category,
                     const char* message, unsigned int extra);
}  // namespace orsolo::polyb::softerror
