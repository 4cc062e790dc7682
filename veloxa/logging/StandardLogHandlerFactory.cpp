/*
 * Builds a StandardLogHandler from string options. The first createHandler picks a formatter
 * factory from the "formatter" option and passes it to the second, which offers each option to
 * both factories, parses the two level options itself and gathers the errors. Writer, formatter
 * and handler are created after the option loop has ended without errors, so bad options are
 * reported together.
 */
#include <veloxa/logging/StandardLogHandlerFactory.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include <veloxa/Conv.h>
#include <veloxa/logging/CustomLogFormatter.h>
#include <veloxa/logging/GlogStyleFormatter.h>
#include <veloxa/logging/LogLevel.h>
#include <veloxa/logging/LogWriter.h>
#include <veloxa/logging/StandardLogHandler.h>

namespace veloxa {

namespace {

class GlogFormatterFactory : public StandardLogHandlerFactory::FormatterFactory {
 public:
  bool processOption(StringPiece name, StringPiece value) override {
    if (!(name == StringPiece("log_thread_name"))) return false;
    auto parsed = tryTo<bool>(value);
    if (!parsed.hasValue()) {
      throw std::runtime_error("unknown log_thread_name type \"" + value.str() +
                               "\". Needs to be true/false or 1/0");
    }
    logThreadName_ = *parsed;
    return true;
  }
  std::shared_ptr<LogFormatter> createFormatter(const std::shared_ptr<LogWriter>&) override {
    return std::make_shared<GlogStyleFormatter>(logThreadName_);
  }

 private:
  bool logThreadName_ = false;
};

class CustomLogFormatterFactory : public StandardLogHandlerFactory::FormatterFactory {
 public:
  enum Colored { ALWAYS, AUTO, NEVER };

  bool processOption(StringPiece name, StringPiece value) override {
    if (name == StringPiece("log_format")) {
      format_ = value.str();
      return true;
    }
    if (name == StringPiece("colored")) {
      if (value == StringPiece("always")) {
        colored_ = ALWAYS;
      } else if (value == StringPiece("auto")) {
        colored_ = AUTO;
      } else if (value == StringPiece("never")) {
        colored_ = NEVER;
      } else {
        throw std::runtime_error("unknown colored type \"" + value.str() +
                                 "\". Needs to be always/never/auto");
      }
      return true;
    }
    return false;
  }
  std::shared_ptr<LogFormatter> createFormatter(const std::shared_ptr<LogWriter>& writer) override {
    // AUTO is settled here and not in processOption, because the answer depends on the writer,
    // which is created after the options have been read.
    bool colored = colored_ == ALWAYS || (colored_ == AUTO && writer->ttyOutput());
    return std::make_shared<CustomLogFormatter>(format_, colored);
  }

 private:
  std::string format_;
  Colored colored_ = NEVER;
};

std::string quoted(StringPiece s) { return "\"" + s.str() + "\""; }

}  // namespace

std::shared_ptr<StandardLogHandler> StandardLogHandlerFactory::createHandler(
    StringPiece type, WriterFactory* writerFactory, const Options& options) {
  std::unique_ptr<FormatterFactory> formatterFactory;
  auto found = options.find("formatter");
  if (found == options.end() || found->second == "glog") {
    formatterFactory = std::make_unique<GlogFormatterFactory>();
  } else if (found->second == "custom") {
    formatterFactory = std::make_unique<CustomLogFormatterFactory>();
  } else {
    throw std::invalid_argument("unknown log formatter type " + quoted(found->second));
  }
  return createHandler(type, writerFactory, formatterFactory.get(), options);
}

std::shared_ptr<StandardLogHandler> StandardLogHandlerFactory::createHandler(
    StringPiece type, WriterFactory* writerFactory, FormatterFactory* formatterFactory,
    const Options& options) {
  std::optional<LogLevel> level;
  std::optional<LogLevel> syncLevel;
  std::vector<std::string> errors;

  for (const auto& entry : options) {
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    bool handled = false;
    try {
      // The |= does not short-circuit, so the writer factory sees the option even if the formatter
      // factory took it, and both may use the same name. A throw from the first skips the second.
      handled |= formatterFactory->processOption(name, value);
      handled |= writerFactory->processOption(name, value);
    } catch (const std::exception& ex) {
      errors.push_back("error processing option " + quoted(name) + ": " + ex.what());
      continue;
    }
    // The other overload reads this option, and the formatter factory need not know it; without
    // this line it could be reported as unknown.
    if (name == "formatter") handled = true;

    if (name == "level" || name == "sync_level") {
      try {
        LogLevel parsed = stringToLogLevel(value);
        (name == "level" ? level : syncLevel) = parsed;
      } catch (const std::exception& ex) {
        errors.push_back("unable to parse value for option " + quoted(name) + ": " + ex.what());
      }
      // Level names count as known whatever the factories answered, so the unknown-option check is
      // skipped.
      continue;
    }
    if (!handled) errors.push_back("unknown option " + quoted(name));
  }

  // With the custom formatter, colored=maybe and a name foo that neither factory knows give one
  // exception holding both texts, joined by ", ". Their order follows the map's iteration and is
  // not fixed.
  if (!errors.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) joined.append(", ");
      joined.append(errors[i]);
    }
    throw std::invalid_argument(joined);
  }

  // The writer comes first because the formatter factory may query it. Exceptions from
  // createWriter, such as one for a missing stream name, reach the caller directly and not through
  // the list above.
  auto writer = writerFactory->createWriter();
  auto formatter = formatterFactory->createFormatter(writer);
  auto handler = std::make_shared<StandardLogHandler>(
      LogHandlerConfig(type.str(), options), std::move(formatter), std::move(writer),
      syncLevel.value_or(LogLevel::MAX_LEVEL));
  // Without a level option the handler keeps its own initial level.
  if (level) handler->setLevel(*level);
  return handler;
}

}  // namespace veloxa
