#pragma once
// Writes each message at once, on the logging thread.
#include <veloxa/File.h>
#include <veloxa/logging/LogWriter.h>

namespace veloxa {

class ImmediateFileWriter : public LogWriter {
 public:
  explicit ImmediateFileWriter(File&& file) : file_(std::move(file)) {}

  using LogWriter::writeMessage;
  void writeMessage(StringPiece buffer, std::uint32_t flags = 0) override;
  void flush() override {}
  bool ttyOutput() const override;
  const File& getFile() const { return file_; }

 private:
  File file_;
};

}  // namespace veloxa
