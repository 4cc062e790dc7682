/*
 * Supplies the output side of AsyncLogWriter: batches arrive through performIO and go to a File
 * that this writer takes over from its creator.
 */
#pragma once
// An asynchronous writer onto a file descriptor.
#include <veloxa/File.h>
#include <veloxa/logging/AsyncLogWriter.h>

namespace veloxa {

class AsyncFileWriter : public AsyncLogWriter {
 public:
  explicit AsyncFileWriter(File&& file) : file_(std::move(file)) {}
  ~AsyncFileWriter() override;

  bool ttyOutput() const override;
  // The reference is valid only while this writer lives.
  const File& getFile() const { return file_; }

 protected:
  void performIO(const std::vector<std::string>& batch, std::size_t numDiscarded) override;

 private:
  void writeToFile(const std::vector<std::string>& batch, std::size_t numDiscarded);

  File file_;
};

}  // namespace veloxa
