/*
 * Collects writer options one at a time and picks the writer class at the end. Whether
 * max_buffer_size fits the async setting is checked only in createWriter, so the two options may
 * arrive in either order.
 */
#include <veloxa/logging/FileWriterFactory.h>

#include <stdexcept>

#include <veloxa/Conv.h>
#include <veloxa/logging/AsyncFileWriter.h>
#include <veloxa/logging/ImmediateFileWriter.h>

namespace veloxa {

bool FileWriterFactory::processOption(StringPiece name, StringPiece value) {
  if (name == StringPiece("async")) {
    async = to<bool>(value);
    return true;
  }
  if (name == StringPiece("max_buffer_size")) {
    auto size = to<std::uint64_t>(value);
    if (size == 0) throw std::invalid_argument("must be a positive integer");
    maxBufferSize = size;
    return true;
  }
  // False means the name is not a writer option; a zero buffer size throws instead.
  return false;
}

std::shared_ptr<LogWriter> FileWriterFactory::createWriter(File file) {
  if (async) {
    auto writer = std::make_shared<AsyncFileWriter>(std::move(file));
    if (maxBufferSize) writer->setMaxBufferSize(std::size_t(*maxBufferSize));
    return writer;
  }
  if (maxBufferSize) {
    throw std::invalid_argument(
        "the \"max_buffer_size\" option is only valid for async file handlers");
  }
  return std::make_shared<ImmediateFileWriter>(std::move(file));
}

}  // namespace veloxa
