/*
 * Pairs a category pointer with a macro that checks the level first, so the message arguments are
 * evaluated only when the category admits that level.
 */
#pragma once
// A handle on one category for statements that log to an explicit category:
//   Logger logger("net.http");
//   VLOG_TO(logger, WARN, "timed out after ", ms, " ms");
#include <veloxa/Range.h>
#include <veloxa/logging/LogCategory.h>
#include <veloxa/logging/LoggerDB.h>
#include <veloxa/logging/xlog.h>

namespace veloxa {

class Logger {
 public:
  explicit Logger(LogCategory* category) : category_(category) {}
  explicit Logger(StringPiece name) : Logger(LoggerDB::get().getCategory(name)) {}
  Logger(LoggerDB* db, StringPiece name) : Logger(db->getCategory(name)) {}

  LogCategory* getCategory() const { return category_; }

 private:
  LogCategory* category_;
};

}  // namespace veloxa

// The & binds looser than << but tighter than ?:, so values streamed after the macro join the
// message before the statement ends. The level is a bare enumerator name; fatality is settled at
// compile time, and DFATAL, one below FATAL, does not take the aborting form.
#define VLOG_TO(logger, level, ...)                                                   \
  (!(logger).getCategory()->logCheck(::veloxa::LogLevel::level))                      \
      ? (void)0                                                                       \
      : ::veloxa::LogStreamVoidify<::veloxa::isLogLevelFatal(::veloxa::LogLevel::level)>{} & \
            ::veloxa::LogStreamProcessor((logger).getCategory(), ::veloxa::LogLevel::level, \
                                         __FILE__, __LINE__, __func__,                 \
                                         ::veloxa::logging::detail::xlogText(__VA_ARGS__)) \
                .stream()
