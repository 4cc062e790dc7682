/*
 * Keeps the tree of log categories and the registry of handler factories and handlers, and applies
 * configurations to both. Categories are guarded by categoryLock_ and the registry by
 * handlerLock_; updateConfig() is the one place that holds both, taking handlerLock_ first. The
 * registry refers to handlers weakly, so a handler lives only as long as a category or other owner
 * holds it.
 */
#include <veloxa/logging/LoggerDB.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include <veloxa/ExceptionString.h>
#include <veloxa/detail/StaticSingletonManager.h>
#include <veloxa/logging/LogCategory.h>
#include <veloxa/logging/LogHandler.h>
#include <veloxa/logging/LogHandlerFactory.h>
#include <veloxa/logging/RateLimiter.h>
#include <veloxa/logging/StreamHandlerFactory.h>

namespace veloxa {

namespace {

std::atomic<LoggerDB::InternalWarningHandler> warningHandler{nullptr};

struct LoggerDBSingleton {
  LoggerDBSingleton() : db(new LoggerDB()) {
    // Uses *db rather than get(), which would ask for this singleton while it is still being
    // built.
    initializeLoggerDB(*db);
    // At exit the handlers are detached (their writers flush); the database
    // and its categories stay, so late logging reaches no handler.
    std::atexit([] { LoggerDB::get().cleanupHandlers(); });
  }
  LoggerDB* db;  // never destroyed
};

std::string quoted(StringPiece s) { return "\"" + s.str() + "\""; }

}  // namespace

LoggerDB& LoggerDB::get() { return *detail::createGlobal<LoggerDBSingleton>().db; }

LoggerDB::LoggerDB() {
  categories_.max_load_factor(1.0);
  handlerInfo_.factories.max_load_factor(1.0);
  handlerInfo_.handlers.max_load_factor(1.0);
  auto root = std::make_unique<LogCategory>(this);
  LogCategory* rootPtr = root.get();
  std::unique_lock<SharedMutex> lock(categoryLock_);
  categories_.emplace(StringPiece(rootPtr->getName()), std::move(root));
  rootPtr->setLevelLocked(LogLevel::INFO, false);
}

LoggerDB::~LoggerDB() = default;

LogCategory* LoggerDB::getCategory(StringPiece name) {
  std::unique_lock<SharedMutex> lock(categoryLock_);
  return getOrCreateCategoryLocked(name);
}

LogCategory* LoggerDB::getCategoryOrNull(StringPiece name) {
  std::unique_lock<SharedMutex> lock(categoryLock_);
  auto it = categories_.find(name);
  return it == categories_.end() ? nullptr : it->second.get();
}

// Needs categoryLock_ held exclusively. Missing ancestors are created first: on a new tree "a.b"
// asks for "a", which finds the root "" made by the constructor, and that ends the recursion.
LogCategory* LoggerDB::getOrCreateCategoryLocked(StringPiece name) {
  auto it = categories_.find(name);
  if (it != categories_.end()) return it->second.get();
  LogCategory* parent = getOrCreateCategoryLocked(LogName::getParent(name));
  return createCategoryLocked(name, parent);
}

LogCategory* LoggerDB::createCategoryLocked(StringPiece name, LogCategory* parent) {
  auto category = std::make_unique<LogCategory>(name, parent);
  LogCategory* ptr = category.get();
  categories_.emplace(StringPiece(ptr->getName()), std::move(category));
  return ptr;
}

void LoggerDB::setLevel(LogCategory* category, LogLevel level, bool inherit) {
  std::unique_lock<SharedMutex> lock(categoryLock_);
  category->setLevelLocked(level, inherit);
}

void LoggerDB::setLevel(StringPiece name, LogLevel level, bool inherit) {
  std::unique_lock<SharedMutex> lock(categoryLock_);
  getOrCreateCategoryLocked(name)->setLevelLocked(level, inherit);
}

void LoggerDB::registerHandlerFactory(std::unique_ptr<LogHandlerFactory> factory,
                                      bool replaceExisting) {
  std::string type = factory->getType().str();
  // Declared before the lock so that a replaced factory is destroyed after the lock is released.
  std::unique_ptr<LogHandlerFactory> displaced;
  std::unique_lock<SharedMutex> lock(handlerLock_);
  if (replaceExisting) {
    auto& slot = handlerInfo_.factories[type];
    displaced = std::move(slot);
    slot = std::move(factory);
  } else if (!handlerInfo_.factories.emplace(type, std::move(factory)).second) {
    throw std::range_error("a LogHandlerFactory for the type " + quoted(type) +
                           " already exists");
  }
}

// Works in steps: build the handlers, check the names, swap replaced handlers, then set up the
// categories. handlerLock_ is held throughout, so updates run one at a time.
void LoggerDB::updateConfig(const LogConfig& config) {
  using HandlerPtr = std::shared_ptr<LogHandler>;
  std::unique_lock<SharedMutex> handlerLock(handlerLock_);

  std::unordered_map<std::string, HandlerPtr> handlers;
  std::unordered_map<HandlerPtr, HandlerPtr> replaced;
  // Strong references keep the registered handlers alive during the update; an entry whose handler
  // is gone is left out.
  for (const auto& entry : handlerInfo_.handlers) {
    if (auto handler = entry.second.lock()) handlers.emplace(entry.first, std::move(handler));
  }

  for (const auto& entry : config.getHandlerConfigs()) {
    const std::string& name = entry.first;
    HandlerPtr existing;
    auto found = handlers.find(name);
    if (found != handlers.end()) existing = found->second;

    LogHandlerConfig merged;
    const LogHandlerConfig* handlerConfig = &entry.second;
    // No type means a partial update: an existing stream=stderr, async=false with a new async=true
    // gives stream=stderr, async=true.
    if (!entry.second.type) {
      if (!existing)
        throw std::invalid_argument("cannot update unknown log handler " + quoted(name));
      merged = existing->getConfig();
      if (!merged.type)
        throw std::invalid_argument("existing log handler " + quoted(name) +
                                    " is missing type information");
      merged.update(entry.second);
      handlerConfig = &merged;
    }

    auto factoryIt = handlerInfo_.factories.find(*handlerConfig->type);
    if (factoryIt == handlerInfo_.factories.end())
      throw std::invalid_argument("unknown log handler type " + quoted(*handlerConfig->type));

    HandlerPtr handler;
    try {
      handler = existing ? factoryIt->second->updateHandler(existing, handlerConfig->options)
                         : factoryIt->second->createHandler(handlerConfig->options);
    } catch (const std::exception& ex) {
      throw std::invalid_argument("error " + std::string(existing ? "updating" : "creating") +
                                  " log handler " + quoted(name) + ": " +
                                  exceptionStr(ex).c_str());
    }
    // A factory may update in place and return the same handler; only a new object has to be
    // swapped into the categories.
    if (existing && handler != existing) replaced[existing] = handler;
    handlerInfo_.handlers[name] = handler;
    handlers[name] = handler;
  }

  // Checks every name before any category is changed. The lookup handlers[handlerName] below
  // relies on this, as it would insert a null handler for an unknown name.
  for (const auto& entry : config.getCategoryConfigs()) {
    if (!entry.second.handlers) continue;
    for (const auto& handlerName : *entry.second.handlers) {
      if (handlers.find(handlerName) == handlers.end())
        throw std::invalid_argument("unknown log handler " + quoted(handlerName) +
                                    " configured for log category " + quoted(entry.first));
    }
  }

  if (!replaced.empty()) {
    // This lock ends with the block, because the exclusive lock below could not be taken while it
    // is held.
    std::shared_lock<SharedMutex> lock(categoryLock_);
    for (auto& entry : categories_) entry.second->updateHandlers(replaced);
  }

  std::unique_lock<SharedMutex> categoryLock(categoryLock_);
  for (const auto& entry : config.getCategoryConfigs()) {
    LogCategory* category = getOrCreateCategoryLocked(entry.first);
    const LogCategoryConfig& catConfig = entry.second;
    // Absent handlers leave the attached ones in place; a present but empty list replaces them
    // with none.
    if (catConfig.handlers) {
      std::vector<HandlerPtr> list;
      list.reserve(catConfig.handlers->size());
      for (const auto& handlerName : *catConfig.handlers) list.push_back(handlers[handlerName]);
      category->replaceHandlers(std::move(list));
    }
    category->setLevelLocked(catConfig.level, catConfig.inheritParentLevel);
    category->setPropagateLevelMessagesToParent(catConfig.propagateLevelMessagesToParent);
  }

  // Rebuilds the registry from weak references, then drops the strong ones held here. Handlers
  // that no category or other owner kept expire at that point and lose their entry; without the
  // two clear() calls they would all still look alive.
  HandlerMap registry;
  for (const auto& entry : handlers) registry.emplace(entry.first, entry.second);
  handlers.clear();
  replaced.clear();
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->second.expired()) {
      it = registry.erase(it);
    } else {
      ++it;
    }
  }
  handlerInfo_.handlers.swap(registry);
}

// Takes the locks in turn and clears with neither held, so handler teardown does not run under
// them. The category pointers stay valid because no method here erases a category. The factories
// go too, so configuring a handler afterwards needs a factory registered again.
void LoggerDB::cleanupHandlers() {
  std::vector<LogCategory*> categories;
  {
    std::unique_lock<SharedMutex> lock(categoryLock_);
    categories.reserve(categories_.size());
    for (auto& entry : categories_) categories.push_back(entry.second.get());
  }
  FactoryMap factories;
  HandlerMap handlers;
  {
    std::unique_lock<SharedMutex> lock(handlerLock_);
    factories.swap(handlerInfo_.factories);
    handlers.swap(handlerInfo_.handlers);
  }
  for (auto* category : categories) category->clearHandlers();
}

// The set counts a handler attached to several categories once. Its shared pointers keep the
// handlers alive while they flush outside the lock, so a slow flush does not hold up category
// lookups.
std::size_t LoggerDB::flushAllHandlers() {
  std::set<std::shared_ptr<LogHandler>> handlers;
  {
    std::unique_lock<SharedMutex> lock(categoryLock_);
    for (auto& entry : categories_) {
      for (auto& handler : entry.second->getHandlers()) handlers.insert(std::move(handler));
    }
  }
  for (const auto& handler : handlers) handler->flush();
  return handlers.size();
}

LogLevel LoggerDB::xlogInit(StringPiece categoryName, std::atomic<LogLevel>* xlogCategoryLevel,
                            LogCategory** xlogCategory) {
  // Another thread may have finished the setup while this one waited, hence the test right after.
  // The lock also keeps setLevel() from changing the level between the read and the registration
  // below.
  std::unique_lock<SharedMutex> lock(categoryLock_);
  if (xlogCategory != nullptr && *xlogCategory != nullptr)
    return (*xlogCategory)->getEffectiveLevel();
  LogCategory* category = getOrCreateCategoryLocked(categoryName);
  // Stored before the level, whose release store makes the pointer visible to a thread that reads
  // the level with acquire.
  if (xlogCategory != nullptr) *xlogCategory = category;
  LogLevel level = category->getEffectiveLevel();
  xlogCategoryLevel->store(level, std::memory_order_release);
  category->registerXlogLevel(xlogCategoryLevel);
  return level;
}

std::string LoggerDB::getContextString() const {
  // No context callbacks are registered anywhere in this system.
  return std::string();
}

// A null handler restores the default sink in internalWarningImpl().
void LoggerDB::setInternalWarningHandler(InternalWarningHandler handler) {
  warningHandler.store(handler, std::memory_order_release);
}

void LoggerDB::internalWarningImpl(StringPiece file, int lineNumber, std::string&& msg) noexcept {
  auto handler = warningHandler.load(std::memory_order_acquire);
  if (handler) {
    handler(file, lineNumber, std::move(msg));
    return;
  }
  // The default sink counts the warning against its limiter and writes
  // nothing: the framework's own warnings are dropped.
  static auto* const limiter =
      new logging::IntervalRateLimiter(10, std::chrono::seconds(5));
  (void)limiter->check();
}

// The factory must come first, since updateConfig() looks up the type "stream" to build the
// default handler. The empty category name is the root, which gets level INFO and that handler. A
// second call on the same database throws because the type is already registered, unless
// cleanupHandlers() ran in between.
void initializeLoggerDB(LoggerDB& db) {
  db.registerHandlerFactory(std::make_unique<StreamHandlerFactory>(), false);
  LogConfig::HandlerConfigMap handlers;
  handlers.emplace("default",
                   LogHandlerConfig("stream", {{"stream", "stderr"}, {"async", "false"}}));
  LogConfig::CategoryConfigMap categories;
  categories.emplace("", LogCategoryConfig(LogLevel::INFO, false, {"default"}));
  db.updateConfig(LogConfig(std::move(handlers), std::move(categories)));
}

}  // namespace veloxa
