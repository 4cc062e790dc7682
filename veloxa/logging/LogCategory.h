/*
 * Offers a cheap test, logCheck, and an entry point, admitMessage, for messages that pass it. The
 * level that was set and the effective level are kept apart: when inheriting, the effective one is
 * the lower of the set level and the parent's effective level, and logCheck reads only that.
 * Parent, name and database never change after construction, so they are read without a lock.
 */
#pragma once
// One node of the category tree: a level, the attached handlers and the
// links to parent and children. Only the LoggerDB creates categories.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <veloxa/Range.h>
#include <veloxa/SharedMutex.h>
#include <veloxa/logging/LogLevel.h>

namespace veloxa {

class LogHandler;
class LogMessage;
class LoggerDB;

class LogCategory {
 public:
  static constexpr std::uint32_t kInheritFlag = 0x80000000u;

  explicit LogCategory(LoggerDB* db);
  LogCategory(StringPiece name, LogCategory* parent);
  LogCategory(const LogCategory&) = delete;
  LogCategory& operator=(const LogCategory&) = delete;

  const std::string& getName() const { return name_; }
  LogLevel getLevel() const {
    return static_cast<LogLevel>(levelWord_.load(std::memory_order_acquire) & ~kInheritFlag);
  }
  bool getInheritParentLevel() const {
    return (levelWord_.load(std::memory_order_acquire) & kInheritFlag) != 0;
  }
  LogLevel getEffectiveLevel() const { return effectiveLevel_.load(std::memory_order_acquire); }
  LogLevel getEffectiveLevelRelaxed() const {
    return effectiveLevel_.load(std::memory_order_relaxed);
  }
  LogCategory* getParent() const { return parent_; }
  LoggerDB* getDB() const { return db_; }
  LogLevel getPropagateLevelMessagesToParent() const {
    return propagateThreshold_.load(std::memory_order_relaxed);
  }

  // Relaxed order is enough because no other data is read on the strength of this value; a
  // concurrent change may be noticed slightly late.
  bool logCheck(LogLevel level) const { return level >= getEffectiveLevelRelaxed(); }

  void admitMessage(const LogMessage& message) const;

  void addHandler(std::shared_ptr<LogHandler> handler);
  void clearHandlers();
  std::vector<std::shared_ptr<LogHandler>> getHandlers() const;
  void replaceHandlers(std::vector<std::shared_ptr<LogHandler>> handlers);
  void updateHandlers(
      const std::unordered_map<std::shared_ptr<LogHandler>, std::shared_ptr<LogHandler>>& map);

  void setLevel(LogLevel level, bool inherit = true);
  void setLevelLocked(LogLevel level, bool inherit);
  void setPropagateLevelMessagesToParent(LogLevel level) {
    propagateThreshold_.store(level, std::memory_order_relaxed);
  }
  void registerXlogLevel(std::atomic<LogLevel>* levelPtr);

 private:
  void updateEffectiveLevel(LogLevel newEffectiveLevel);
  void processMessage(const LogMessage& message) const;

  // Lowest level passed on to the parent; it does not filter this category's own handlers.
  std::atomic<LogLevel> propagateThreshold_{LogLevel::MIN_LEVEL};
  std::atomic<LogLevel> effectiveLevel_;
  // Level and inherit flag share one word, so both change in a single atomic step and a reader of
  // the word cannot pair a new level with an old flag.
  std::atomic<std::uint32_t> levelWord_;
  LogCategory* const parent_;
  const std::string name_;
  // Covers handlers_ only; mutable so that const readers can take it.
  mutable SharedMutex handlersLock_;
  std::vector<std::shared_ptr<LogHandler>> handlers_;
  LoggerDB* const db_;
  // Head of the list of children, which continues through each child's nextSibling_.
  LogCategory* firstChild_ = nullptr;
  LogCategory* nextSibling_ = nullptr;
  // Outside copies of the effective level, not owned here.
  std::vector<std::atomic<LogLevel>*> xlogLevels_;
};

}  // namespace veloxa
