/*
 * Holds plain values that LoggerDB::updateConfig() applies: it first creates or updates the
 * handlers, then resolves the handler names in the category settings against them. Nothing is
 * checked here, so an unknown type or handler name surfaces only during that call.
 */
#pragma once
// A logging configuration: named handlers and per-category settings.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <veloxa/logging/LogLevel.h>

namespace veloxa {

class LogHandlerConfig {
 public:
  using Options = std::unordered_map<std::string, std::string>;

  LogHandlerConfig() = default;
  explicit LogHandlerConfig(std::optional<std::string> type, Options opts = Options())
      : type(std::move(type)), options(std::move(opts)) {}

  // Each option of other overwrites or adds; the type stays.
  void update(const LogHandlerConfig& other) {
    for (const auto& entry : other.options) options[entry.first] = entry.second;
  }

  bool operator==(const LogHandlerConfig& other) const {
    return type == other.type && options == other.options;
  }

  // Empty means a partial update: updateConfig() takes the type and options from the existing
  // handler's getConfig() and lays these options on top. It throws if no handler has that name.
  std::optional<std::string> type;
  Options options;
};

class LogCategoryConfig {
 public:
  explicit LogCategoryConfig(LogLevel level = LogLevel::WARNING, bool inherit = true)
      : level(level), inheritParentLevel(inherit) {}
  // This form always sets handlers, so an empty list replaces the category's handlers with none
  // when applied, whereas the form above leaves them alone.
  LogCategoryConfig(LogLevel level, bool inherit, std::vector<std::string> handlerNames)
      : level(level), inheritParentLevel(inherit), handlers(std::move(handlerNames)) {}

  LogLevel level;
  bool inheritParentLevel;
  LogLevel propagateLevelMessagesToParent = LogLevel::MIN_LEVEL;
  std::optional<std::vector<std::string>> handlers;
};

class LogConfig {
 public:
  using HandlerConfigMap = std::unordered_map<std::string, LogHandlerConfig>;
  using CategoryConfigMap = std::unordered_map<std::string, LogCategoryConfig>;

  LogConfig() = default;
  LogConfig(HandlerConfigMap handlerConfigs, CategoryConfigMap catConfigs)
      : handlerConfigs_(std::move(handlerConfigs)), categoryConfigs_(std::move(catConfigs)) {}

  const HandlerConfigMap& getHandlerConfigs() const { return handlerConfigs_; }
  const CategoryConfigMap& getCategoryConfigs() const { return categoryConfigs_; }

 private:
  HandlerConfigMap handlerConfigs_;
  CategoryConfigMap categoryConfigs_;
};

}  // namespace veloxa
