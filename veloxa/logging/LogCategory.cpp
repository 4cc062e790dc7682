/*
 * Carries a message from its category up through the ancestors, running the handlers of each, and
 * passes level changes the other way, from parent to children and into the registered caches.
 * Handler lists have their own lock. The child links and the cache list have none, so creating
 * categories, registering caches and changing levels must be serialised by the caller.
 */
#include <veloxa/logging/LogCategory.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <veloxa/Conv.h>
#include <veloxa/ExceptionString.h>
#include <veloxa/FileUtil.h>
#include <veloxa/logging/LogHandler.h>
#include <veloxa/logging/LogMessage.h>
#include <veloxa/logging/LogName.h>
#include <veloxa/logging/LoggerDB.h>

namespace veloxa {

LogCategory::LogCategory(LoggerDB* db)
    : effectiveLevel_(LogLevel::ERR),
      levelWord_(toUnderlying(LogLevel::ERR)),
      parent_(nullptr),
      name_(),
      db_(db) {}

// Starts at MAX_LEVEL with the inherit flag, so the parent's effective level applies until a level
// is set. The new node goes to the front of the parent's child list.
LogCategory::LogCategory(StringPiece name, LogCategory* parent)
    : effectiveLevel_(parent->getEffectiveLevel()),
      levelWord_(toUnderlying(LogLevel::MAX_LEVEL) | kInheritFlag),
      parent_(parent),
      name_(LogName::canonicalize(name)),
      db_(parent->getDB()),
      nextSibling_(parent->firstChild_) {
  parent_->firstChild_ = this;
}

// Makes no level check of its own. A message below the propagation threshold still reaches this
// category's handlers but goes no higher.
void LogCategory::admitMessage(const LogMessage& message) const {
  const LogCategory* category = this;
  while (true) {
    category->processMessage(message);
    if (category->parent_ == nullptr ||
        message.getLevel() < category->getPropagateLevelMessagesToParent()) {
      break;
    }
    category = category->parent_;
  }

  if (isLogLevelFatal(message.getLevel())) {
    // abort() runs no destructors, so output still queued in handlers has to be flushed first. If
    // no handler was flushed, the message goes to stderr directly.
    std::size_t flushed = db_->flushAllHandlers();
    if (flushed == 0) {
      std::string line = "FATAL:";
      line.append(message.getFileName().data(), message.getFileName().size());
      line.push_back(':');
      toAppend(message.getLineNumber(), &line);
      line.append(": ");
      line.append(message.messageText());
      line.push_back('\n');
      writeFull(STDERR_FILENO, line.data(), line.size());
    }
    std::abort();
  }
}

void LogCategory::processMessage(const LogMessage& message) const {
  // Copy the handler list so no lock is held while handlers run: a handler
  // may log or reconfigure logging itself.
  constexpr std::size_t kSmallCount = 5;
  // Up to five handlers are copied without a heap allocation. The copies also keep a handler alive
  // if it is removed meanwhile.
  std::array<std::shared_ptr<LogHandler>, kSmallCount> small;
  std::vector<std::shared_ptr<LogHandler>> large;
  std::size_t count;
  {
    std::shared_lock<SharedMutex> lock(handlersLock_);
    count = handlers_.size();
    if (count <= kSmallCount) {
      std::copy(handlers_.begin(), handlers_.end(), small.begin());
    } else {
      large = handlers_;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    LogHandler* handler = count <= kSmallCount ? small[i].get() : large[i].get();
    try {
      handler->handleMessage(message, this);
    } catch (const std::exception& ex) {
      LoggerDB::internalWarning(__FILE__, __LINE__, "log handler for category \"", name_,
                                "\" threw an error: ", exceptionStr(ex).c_str());
    }
  }
}

void LogCategory::addHandler(std::shared_ptr<LogHandler> handler) {
  std::unique_lock<SharedMutex> lock(handlersLock_);
  handlers_.push_back(std::move(handler));
}

void LogCategory::clearHandlers() {
  // Declared outside the locked block so that handlers are destroyed after the lock is released.
  std::vector<std::shared_ptr<LogHandler>> old;
  {
    std::unique_lock<SharedMutex> lock(handlersLock_);
    old.swap(handlers_);
  }
}

std::vector<std::shared_ptr<LogHandler>> LogCategory::getHandlers() const {
  std::shared_lock<SharedMutex> lock(handlersLock_);
  return handlers_;
}

void LogCategory::replaceHandlers(std::vector<std::shared_ptr<LogHandler>> handlers) {
  std::unique_lock<SharedMutex> lock(handlersLock_);
  handlers_.swap(handlers);
}

void LogCategory::updateHandlers(
    const std::unordered_map<std::shared_ptr<LogHandler>, std::shared_ptr<LogHandler>>& map) {
  std::unique_lock<SharedMutex> lock(handlersLock_);
  for (auto& entry : handlers_) {
    auto found = map.find(entry);
    // The map's keys still own the old handlers, so none is destroyed under the lock.
    if (found != map.end()) entry = found->second;
  }
}

void LogCategory::setLevel(LogLevel level, bool inherit) { db_->setLevel(this, level, inherit); }

void LogCategory::setLevelLocked(LogLevel level, bool inherit) {
  if (parent_ == nullptr) inherit = false;
  std::uint32_t value = toUnderlying(level);
  // The top bit is reserved for the flag, so a level that uses it is cut to MAX_LEVEL. Level 3000
  // with inherit is stored as 0x80000bb8.
  if (value & kInheritFlag) value = toUnderlying(LogLevel::MAX_LEVEL);
  if (value == 0) value = toUnderlying(LogLevel::MIN_LEVEL);
  std::uint32_t word = value | (inherit ? kInheritFlag : 0);
  // Nothing to redo for an equal word: changes in the parent arrive through updateEffectiveLevel.
  if (levelWord_.exchange(word, std::memory_order_acq_rel) == word) return;

  LogLevel newEffective = static_cast<LogLevel>(value);
  if (inherit) newEffective = std::min(newEffective, parent_->getEffectiveLevel());
  updateEffectiveLevel(newEffective);
}

// Recursion ends where the value stays the same. If this level becomes 4000, an inheriting child
// set to 3000 gets 3000; a child without the flag is skipped together with its subtree.
void LogCategory::updateEffectiveLevel(LogLevel newEffectiveLevel) {
  if (effectiveLevel_.exchange(newEffectiveLevel, std::memory_order_acq_rel) == newEffectiveLevel)
    return;
  for (auto* cache : xlogLevels_) cache->store(newEffectiveLevel, std::memory_order_release);
  for (LogCategory* child = firstChild_; child != nullptr; child = child->nextSibling_) {
    std::uint32_t word = child->levelWord_.load(std::memory_order_acquire);
    if (word & kInheritFlag) {
      child->updateEffectiveLevel(
          std::min(static_cast<LogLevel>(word & ~kInheritFlag), newEffectiveLevel));
    }
  }
}

// Only later changes are stored through the pointer, which must stay valid as long as levels can
// change.
void LogCategory::registerXlogLevel(std::atomic<LogLevel>* levelPtr) {
  xlogLevels_.push_back(levelPtr);
}

}  // namespace veloxa
