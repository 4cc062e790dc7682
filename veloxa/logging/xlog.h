#pragma once
// Logging statements whose category is the source file:
//   XLOG(INFO, "opened ", path);
//   XLOG(WARN) << "retrying " << n;
//   XLOGF(ERR, "status {}", code);
// A disabled statement costs one relaxed load and one comparison.
#include <atomic>
#include <string>

#include <veloxa/Conv.h>
#include <veloxa/Format.h>
#include <veloxa/Range.h>
#include <veloxa/logging/LogLevel.h>
#include <veloxa/logging/LogStreamProcessor.h>

namespace veloxa {

class LogCategory;

// One per source file: the cached effective level of the file's category
// (0 until loaded) and the category itself.
struct XlogFileScopeInfo {
  std::atomic<LogLevel> level{LogLevel::UNINITIALIZED};
  LogCategory* category{nullptr};
};

template <bool IsInHeaderFile>
struct XlogLevelInfo;

template <>
struct XlogLevelInfo<false> {
  static LogLevel loadLevelFull(StringPiece categoryName, bool isCategoryNameOverridden,
                                XlogFileScopeInfo* fileScopeInfo);

  static bool check(LogLevel level, StringPiece categoryName, bool isCategoryNameOverridden,
                    XlogFileScopeInfo* fileScopeInfo) {
    // An unloaded cache reads 0, which no level is below.
    if (level < fileScopeInfo->level.load(std::memory_order_relaxed)) return false;
    return level >= loadLevelFull(categoryName, isCategoryNameOverridden, fileScopeInfo);
  }
};

namespace logging::detail {
template <class... Args>
std::string xlogText(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string();
  } else {
    return to<std::string>(args...);
  }
}
}  // namespace logging::detail

}  // namespace veloxa

namespace {
// This file's statements share this record (one per translation unit).
[[maybe_unused]] ::veloxa::XlogFileScopeInfo veloxaXlogFileScopeInfo;
}  // namespace

#ifndef XLOG_FILENAME
#define XLOG_FILENAME __FILE__
#endif

#define XLOG_IS_ON(level)                                                             \
  (::veloxa::XlogLevelInfo<false>::check(::veloxa::LogLevel::level, XLOG_FILENAME, false, \
                                         &veloxaXlogFileScopeInfo))

#define XLOG_IMPL(level, msgExpr)                                                    \
  (!XLOG_IS_ON(level))                                                               \
      ? (void)0                                                                      \
      : ::veloxa::LogStreamVoidify<::veloxa::isLogLevelFatal(::veloxa::LogLevel::level)>{} & \
            ::veloxa::LogStreamProcessor(&veloxaXlogFileScopeInfo, ::veloxa::LogLevel::level, \
                                         XLOG_FILENAME, __LINE__, __func__, (msgExpr))         \
                .stream()

// Concatenates the text forms of the arguments; more may be streamed in.
#define XLOG(level, ...) XLOG_IMPL(level, ::veloxa::logging::detail::xlogText(__VA_ARGS__))

// Applies a "{}" format to the arguments.
#define XLOGF(level, fmt, ...) \
  XLOG_IMPL(level, ::veloxa::logging::detail::xlogFormat(fmt, ##__VA_ARGS__))

namespace veloxa::logging::detail {
template <class... Args>
std::string xlogFormat(StringPiece fmt, const Args&... args) {
  try {
    return sformat(fmt, args...);
  } catch (const std::exception& ex) {
    return "error formatting log message: " + std::string(ex.what()) + "; format string: \"" +
           fmt.str() + "\"";
  }
}
}  // namespace veloxa::logging::detail
