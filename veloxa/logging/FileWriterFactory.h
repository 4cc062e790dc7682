#pragma once
// Turns the "async" and "max_buffer_size" options into a file writer.
#include <cstdint>
#include <memory>
#include <optional>

#include <veloxa/File.h>
#include <veloxa/Range.h>

namespace veloxa {

class LogWriter;

class FileWriterFactory {
 public:
  bool processOption(StringPiece name, StringPiece value);
  std::shared_ptr<LogWriter> createWriter(File file);

  bool async = true;
  std::optional<std::uint64_t> maxBufferSize;
};

}  // namespace veloxa
