#include <veloxa/logging/AsyncLogWriter.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <veloxa/logging/LoggerDB.h>
#include <veloxa/system/AtFork.h>
#include <veloxa/system/ThreadName.h>

namespace veloxa {

namespace {
std::atomic<AsyncLogWriter::DiscardCallback> discardCallback{nullptr};
}  // namespace

void AsyncLogWriter::setDiscardCallback(DiscardCallback callback) {
  discardCallback.store(callback, std::memory_order_release);
}

AsyncLogWriter::AsyncLogWriter() {
  AtFork::registerHandler(
      this, [this] { return preFork(); }, [this] { postForkParent(); },
      [this] { postForkChild(); });
  std::unique_lock<std::mutex> lock(mutex_);
  data_.flags |= FLAG_IO_THREAD_STARTED;
  try {
    startIoThreadLocked();
  } catch (...) {
    // No object results: the fork callbacks must not outlive it.
    lock.unlock();
    AtFork::unregisterHandler(this);
    throw;
  }
}

AsyncLogWriter::~AsyncLogWriter() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!(data_.flags & FLAG_DESTROYING)) {
      LoggerDB::internalWarning(__FILE__, __LINE__, "cleanup() is not called before destroying");
      stopIoThread(lock, FLAG_DESTROYING);
    }
  }
  AtFork::unregisterHandler(this);
  if (restartLock_.owns_lock()) restartLock_.unlock();
}

void AsyncLogWriter::startIoThreadLocked() {
  try {
    data_.ioThread = std::thread([this] { ioThread(); });
  } catch (const std::system_error& ex) {
    throw std::system_error(ex.code(), "thread constructor failed");
  }
}

void AsyncLogWriter::writeMessage(StringPiece buffer, std::uint32_t flags) {
  writeMessage(buffer.str(), flags);
}

void AsyncLogWriter::writeMessage(std::string&& buffer, std::uint32_t flags) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!(flags & NEVER_DISCARD) && data_.currentBufferSize >= data_.maxBufferBytes) {
      ++data_.numDiscarded;
      return;
    }
    data_.currentBufferSize += buffer.size();
    auto* queue = data_.getCurrentQueue();
    wasEmpty = queue->empty();
    queue->push_back(std::move(buffer));
  }
  // The writer thread only waits while its queue is empty, so only the
  // message that ends that state needs to wake it.
  if (wasEmpty) messageReady_.notify_one();
}

void AsyncLogWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto start = data_.ioThreadCounter;
  // Two batches taken since the call began: the one holding every earlier
  // message has been written.
  while (data_.ioThreadCounter < start + 2) {
    // With the writer thread stopped for good nothing would take a batch.
    if (data_.flags & FLAG_STOP) return;
    data_.getCurrentQueue()->emplace_back();
    messageReady_.notify_one();
    ioCV_.wait(lock);
  }
}

void AsyncLogWriter::setMaxBufferSize(std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_.maxBufferBytes = size;
}

std::size_t AsyncLogWriter::getMaxBufferSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_.maxBufferBytes;
}

void AsyncLogWriter::ioThread() {
  setThreadName("log_writer");
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    auto* queue = data_.getCurrentQueue();
    while (queue->empty() && !(data_.flags & FLAG_STOP)) messageReady_.wait(lock);
    if (data_.flags & FLAG_STOP) {
      data_.flags |= FLAG_IO_THREAD_FINISHED;
      lock.unlock();
      ioCV_.notify_all();
      return;
    }
    ++data_.ioThreadCounter;
    std::size_t numDiscarded = data_.numDiscarded;
    data_.numDiscarded = 0;
    data_.currentBufferSize = 0;
    lock.unlock();
    ioCV_.notify_all();

    // Writers fill the other queue meanwhile; this one is ours until the
    // counter moves again, which only this thread does.
    performIO(*queue, numDiscarded);
    if (numDiscarded != 0) {
      if (auto callback = discardCallback.load(std::memory_order_acquire)) callback(numDiscarded);
    }
    queue->clear();
    lock.lock();
  }
}

void AsyncLogWriter::stopIoThread(std::unique_lock<std::mutex>& lock, std::uint32_t extraFlags) {
  data_.flags |= FLAG_STOP | extraFlags;
  messageReady_.notify_one();
  ioCV_.wait(lock, [&] { return (data_.flags & FLAG_IO_THREAD_FINISHED) != 0; });
  if (!(data_.flags & FLAG_IO_THREAD_JOINED)) {
    data_.ioThread.join();
    data_.flags |= FLAG_IO_THREAD_JOINED;
  }
}

void AsyncLogWriter::cleanup() {
  std::vector<std::string>* queue;
  std::size_t numDiscarded;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopIoThread(lock, FLAG_DESTROYING);
    numDiscarded = data_.numDiscarded;
    data_.numDiscarded = 0;
    queue = data_.getCurrentQueue();
  }
  if (numDiscarded != 0) {
    if (auto callback = discardCallback.load(std::memory_order_acquire)) callback(numDiscarded);
  }
  if (!queue->empty()) {
    performIO(*queue, numDiscarded);
    queue->clear();
  }
}

bool AsyncLogWriter::preFork() {
  // Held until the parent or child callback: nothing is queued while the
  // process is copied.
  restartLock_ = std::unique_lock<std::mutex>(mutex_);
  if (data_.flags & FLAG_IO_THREAD_STARTED) stopIoThread(restartLock_, 0);
  return true;
}

void AsyncLogWriter::postForkParent() { restartThread(); }

void AsyncLogWriter::postForkChild() {
  // Queued messages belong to the parent, which writes them.
  data_.queues[0].clear();
  data_.queues[1].clear();
  data_.currentBufferSize = 0;
  restartThread();
}

void AsyncLogWriter::restartThread() {
  if ((data_.flags & FLAG_IO_THREAD_STARTED) && !(data_.flags & FLAG_DESTROYING)) {
    data_.flags &= ~(FLAG_STOP | FLAG_IO_THREAD_FINISHED | FLAG_IO_THREAD_JOINED);
    startIoThreadLocked();
  }
  if (restartLock_.owns_lock()) restartLock_.unlock();
}

}  // namespace veloxa
