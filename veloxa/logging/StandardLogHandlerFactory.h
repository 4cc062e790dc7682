/*
 * Splits handler creation into a part that differs by destination, the WriterFactory, and one that
 * differs by text layout, the FormatterFactory, around one shared option loop. createHandler first
 * feeds the options to both factories, then asks for the writer, then for the formatter.
 */
#pragma once
// The shared routine that turns string options into a StandardLogHandler.
#include <memory>
#include <string>
#include <unordered_map>

#include <veloxa/Range.h>

namespace veloxa {

class LogFormatter;
class LogHandler;
class LogWriter;
class StandardLogHandler;

class StandardLogHandlerFactory {
 public:
  using Options = std::unordered_map<std::string, std::string>;

  class WriterFactory {
   public:
    virtual ~WriterFactory() = default;
    // True when the option was consumed.
    virtual bool processOption(StringPiece name, StringPiece value) = 0;
    // Runs after the options have been processed, so checks for missing ones belong here.
    virtual std::shared_ptr<LogWriter> createWriter() = 0;
  };

  class FormatterFactory {
   public:
    virtual ~FormatterFactory() = default;
    virtual bool processOption(StringPiece name, StringPiece value) = 0;
    virtual std::shared_ptr<LogFormatter> createFormatter(
        const std::shared_ptr<LogWriter>& logWriter) = 0;
  };

  static std::shared_ptr<StandardLogHandler> createHandler(StringPiece type,
                                                           WriterFactory* writerFactory,
                                                           const Options& options);
  // Both factories are borrowed and used only during the call.
  static std::shared_ptr<StandardLogHandler> createHandler(StringPiece type,
                                                           WriterFactory* writerFactory,
                                                           FormatterFactory* formatterFactory,
                                                           const Options& options);
};

}  // namespace veloxa
