#pragma once
// The process-wide registry of the logging framework: the category tree,
// the handler factories and the named handlers.
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <veloxa/Conv.h>
#include <veloxa/Range.h>
#include <veloxa/SharedMutex.h>
#include <veloxa/logging/LogConfig.h>
#include <veloxa/logging/LogLevel.h>
#include <veloxa/logging/LogName.h>

namespace veloxa {

class LogCategory;
class LogHandler;
class LogHandlerFactory;

class LoggerDB {
 public:
  using InternalWarningHandler = void (*)(StringPiece file, int line, std::string&&);

  // The process-wide database, created with the default configuration on
  // first use and never destroyed.
  static LoggerDB& get();

  LoggerDB();
  ~LoggerDB();
  LoggerDB(const LoggerDB&) = delete;
  LoggerDB& operator=(const LoggerDB&) = delete;

  LogCategory* getCategory(StringPiece name);
  LogCategory* getCategoryOrNull(StringPiece name);
  void setLevel(LogCategory* category, LogLevel level, bool inherit);
  void setLevel(StringPiece name, LogLevel level, bool inherit = true);

  void registerHandlerFactory(std::unique_ptr<LogHandlerFactory> factory,
                              bool replaceExisting = false);
  void updateConfig(const LogConfig& config);
  void cleanupHandlers();
  std::size_t flushAllHandlers();

  LogLevel xlogInit(StringPiece categoryName, std::atomic<LogLevel>* xlogCategoryLevel,
                    LogCategory** xlogCategory);

  std::string getContextString() const;

  template <class... Args>
  static void internalWarning(StringPiece file, int lineNumber, const Args&... args) noexcept {
    try {
      internalWarningImpl(file, lineNumber, to<std::string>(args...));
    } catch (...) {
    }
  }
  static void setInternalWarningHandler(InternalWarningHandler handler);

 private:
  using CategoryMap = std::unordered_map<StringPiece, std::unique_ptr<LogCategory>, LogName::Hash,
                                         LogName::Equals>;
  using HandlerMap = std::unordered_map<std::string, std::weak_ptr<LogHandler>>;
  using FactoryMap = std::unordered_map<std::string, std::unique_ptr<LogHandlerFactory>>;

  static void internalWarningImpl(StringPiece file, int lineNumber, std::string&& msg) noexcept;

  LogCategory* getOrCreateCategoryLocked(StringPiece name);
  LogCategory* createCategoryLocked(StringPiece name, LogCategory* parent);

  CategoryMap categories_;
  SharedMutex categoryLock_;

  struct HandlerInfo {
    FactoryMap factories;
    HandlerMap handlers;
  };
  HandlerInfo handlerInfo_;
  SharedMutex handlerLock_;
};

// The default setup: the "stream" factory and handler "default" writing to
// standard error synchronously, attached to the root at the info level.
void initializeLoggerDB(LoggerDB& db);

}  // namespace veloxa
