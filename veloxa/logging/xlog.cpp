/*
 * Returns a file's cached log level, or while none is loaded passes the addresses of its level and
 * category fields to LoggerDB::xlogInit and returns that call's result.
 */
#include <veloxa/logging/xlog.h>

#include <veloxa/logging/LoggerDB.h>

namespace veloxa {

LogLevel XlogLevelInfo<false>::loadLevelFull(StringPiece categoryName,
                                             bool /*isCategoryNameOverridden*/,
                                             XlogFileScopeInfo* fileScopeInfo) {
  auto level = fileScopeInfo->level.load(std::memory_order_acquire);
  if (level != LogLevel::UNINITIALIZED) return level;
  return LoggerDB::get().xlogInit(categoryName, &fileScopeInfo->level, &fileScopeInfo->category);
}

}  // namespace veloxa
