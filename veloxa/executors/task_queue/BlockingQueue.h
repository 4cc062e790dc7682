#pragma once
// Queues that thread pools take their work from, and the default one: an
// unbounded queue whose consumers sleep on a last-in-first-out semaphore.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <veloxa/concurrency/UnboundedQueue.h>
#include <veloxa/synchronization/LifoSem.h>

namespace veloxa {

template <class T>
class BlockingQueue {
 public:
  virtual ~BlockingQueue() = default;
  // Answers whether a waiting consumer was handed the item.
  virtual bool add(T item) = 0;
  virtual bool addWithPriority(T item, std::int8_t /*priority*/) { return add(std::move(item)); }
  virtual std::uint8_t getNumPriorities() { return 1; }
  virtual T take() = 0;
  virtual std::optional<T> try_take_for(std::chrono::milliseconds time) = 0;
  virtual std::size_t size() = 0;
};

template <class T>
class alignas(128) UnboundedBlockingQueue : public BlockingQueue<T> {
 public:
  bool add(T item) override {
    queue_.enqueue(std::move(item));
    return sem_.post();
  }
  T take() override {
    sem_.wait();
    return queue_.dequeue();
  }
  std::optional<T> try_take_for(std::chrono::milliseconds time) override {
    if (!sem_.try_wait_for(time)) return std::nullopt;
    return queue_.dequeue();
  }
  std::size_t size() override { return queue_.size(); }

 private:
  LifoSem sem_;
  UMPMCQueue<T, false, 6, 7> queue_;
};

}  // namespace veloxa
