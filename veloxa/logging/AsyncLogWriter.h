#pragma once
// Queues messages and writes them on its own "log_writer" thread. Above the
// byte limit messages are dropped and counted; the count is reported after
// the next batch. Subclasses call cleanup() from their destructor.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <veloxa/logging/LogWriter.h>

namespace veloxa {

class AsyncLogWriter : public LogWriter {
 public:
  static constexpr std::size_t kDefaultMaxBufferSize = 1024 * 1024;
  using DiscardCallback = void (*)(std::size_t numDiscarded);

  AsyncLogWriter();
  ~AsyncLogWriter() override;

  void writeMessage(StringPiece buffer, std::uint32_t flags = 0) override;
  void writeMessage(std::string&& buffer, std::uint32_t flags = 0) override;
  void flush() override;

  void setMaxBufferSize(std::size_t size);
  std::size_t getMaxBufferSize() const;

  static void setDiscardCallback(DiscardCallback callback);

 protected:
  // Stops the writer thread and writes what is still queued, on the
  // calling thread.
  void cleanup();

  virtual void performIO(const std::vector<std::string>& batch, std::size_t numDiscarded) = 0;

 private:
  enum : std::uint32_t {
    FLAG_IO_THREAD_STARTED = 0x01,
    FLAG_DESTROYING = 0x02,
    FLAG_STOP = 0x04,
    FLAG_IO_THREAD_FINISHED = 0x08,
    FLAG_IO_THREAD_JOINED = 0x10,
  };

  struct Data {
    std::vector<std::string> queues[2];
    std::uint32_t flags = 0;
    std::uint64_t ioThreadCounter = 0;
    std::size_t maxBufferBytes = kDefaultMaxBufferSize;
    std::size_t currentBufferSize = 0;
    std::size_t numDiscarded = 0;
    std::thread ioThread;

    std::vector<std::string>* getCurrentQueue() { return &queues[ioThreadCounter & 1]; }
  };

  void ioThread();
  void startIoThreadLocked();
  void stopIoThread(std::unique_lock<std::mutex>& lock, std::uint32_t extraFlags);
  bool preFork();
  void postForkParent();
  void postForkChild();
  void restartThread();

  Data data_;
  mutable std::mutex mutex_;
  std::condition_variable messageReady_;
  std::condition_variable ioCV_;
  std::unique_lock<std::mutex> restartLock_;
};

}  // namespace veloxa
