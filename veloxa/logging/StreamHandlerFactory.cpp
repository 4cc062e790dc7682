/*
 * Creates handlers for standard output and standard error by plugging a writer factory into the
 * shared option routine. The "stream" option is kept until createWriter maps it to a descriptor;
 * other options go to the file writer factory.
 */
#include <veloxa/logging/StreamHandlerFactory.h>

#include <unistd.h>

#include <stdexcept>

#include <veloxa/logging/StandardLogHandler.h>

namespace veloxa {

bool StreamHandlerFactory::WriterFactory::processOption(StringPiece name, StringPiece value) {
  if (name == StringPiece("stream")) {
    stream_ = value.str();
    return true;
  }
  return fileWriterFactory_.processOption(name, value);
}

std::shared_ptr<LogWriter> StreamHandlerFactory::WriterFactory::createWriter() {
  // Checked here because only after the option loop is it known that no stream was given.
  if (stream_.empty())
    throw std::invalid_argument("no stream name specified for stream handler");
  if (stream_ == "stderr") return fileWriterFactory_.createWriter(File(STDERR_FILENO, false));
  if (stream_ == "stdout") return fileWriterFactory_.createWriter(File(STDOUT_FILENO, false));
  throw std::invalid_argument("unknown stream \"" + stream_ +
                              "\": expected one of stdout or stderr");
}

std::shared_ptr<LogHandler> StreamHandlerFactory::createHandler(const Options& options) {
  WriterFactory writerFactory;
  return StandardLogHandlerFactory::createHandler(getType(), &writerFactory, options);
}

}  // namespace veloxa
