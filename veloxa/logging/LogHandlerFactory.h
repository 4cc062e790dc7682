/*
 * Lets LoggerDB create handlers by type name: getType() supplies the registry key, and the options
 * come from the handler's configuration.
 */
#pragma once
// Builds handlers of one type from string options.
#include <memory>
#include <string>
#include <unordered_map>

#include <veloxa/Range.h>

namespace veloxa {

class LogHandler;

class LogHandlerFactory {
 public:
  using Options = std::unordered_map<std::string, std::string>;

  virtual ~LogHandlerFactory() = default;
  virtual StringPiece getType() const = 0;
  virtual std::shared_ptr<LogHandler> createHandler(const Options& options) = 0;
  // An override may return the existing handler itself; LoggerDB then has no pointers to swap in
  // the categories.
  virtual std::shared_ptr<LogHandler> updateHandler(
      const std::shared_ptr<LogHandler>& /*existing*/, const Options& options) {
    return createHandler(options);
  }
};

}  // namespace veloxa
