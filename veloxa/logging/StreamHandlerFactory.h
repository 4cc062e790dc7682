/*
 * Supplies the stream-specific half of handler creation: createHandler passes its nested writer
 * factory and the options to the shared routine.
 */
#pragma once
// Handler type "stream": a standard handler writing to stdout or stderr.
#include <string>

#include <veloxa/logging/FileWriterFactory.h>
#include <veloxa/logging/LogHandlerFactory.h>
#include <veloxa/logging/StandardLogHandlerFactory.h>

namespace veloxa {

class StreamHandlerFactory : public LogHandlerFactory {
 public:
  // Made anew for each createHandler call, so one handler's options never carry over to the next.
  class WriterFactory : public StandardLogHandlerFactory::WriterFactory {
   public:
    bool processOption(StringPiece name, StringPiece value) override;
    std::shared_ptr<LogWriter> createWriter() override;

    std::string stream_;
    FileWriterFactory fileWriterFactory_;
  };

  StringPiece getType() const override { return "stream"; }
  std::shared_ptr<LogHandler> createHandler(const Options& options) override;
};

}  // namespace veloxa
