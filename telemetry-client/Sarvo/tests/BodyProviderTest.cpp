/*
 * Tests buffers, the in-memory and file body providers and the limiting stream against a
 * RecordingStream that logs what is pushed to it. File providers get a ThreadExecutor, so their
 * tests wait for an end or an error, or poll under the stream's mutex, before they judge the
 * record. TempDir supplies files with a predictable byte pattern.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Sarvo/SarvoBuffer.h"

using namespace orsolo::sarvo;

namespace {

// One worker thread running tasks in order.
class ThreadExecutor : public veloxa::SequencedExecutor {
 public:
  ThreadExecutor() : thread_([this] { run(); }) {}
  // stop_ is set under the mutex so that the worker cannot miss it between testing its condition
  // and going to sleep. Tasks already queued still run before the join returns.
  ~ThreadExecutor() override {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void add(veloxa::Function<void()> f) override {
    {
      std::lock_guard<std::mutex> l(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      // The wait ends with an empty queue only when stop_ is set.
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      // The lock is released while the task runs, so a task may call add on this same executor
      // without deadlock.
      l.unlock();
      f();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<veloxa::Function<void()>> q_;
  bool stop_ = false;
  // Declared last so that the mutex, condition, queue and flag exist before the worker starts
  // using them.
  std::thread thread_;
};

// Records what a provider pushes; optionally keeps the buffers it is handed.
class RecordingStream : public SarvoBodyStream {
 public:
  // Data is recorded whatever status is returned, so a test can play a stream that takes the bytes
  // and then signals a stop.
  std::int32_t writeBytes(const std::shared_ptr<const SarvoBuffer>& b) override {
    std::lock_guard<std::mutex> l(m);
    if (b) {
      sizes.push_back(b->size);
      bytes.append(reinterpret_cast<const char*>(b->data), b->size);
      if (keep) kept.push_back(b);
    }
    cv.notify_all();
    return status;
  }
  std::int32_t transferBytes(std::unique_ptr<const SarvoBuffer> b) override {
    return writeBytes(std::shared_ptr<const SarvoBuffer>(std::move(b)));
  }
  void writeEOM() override {
    std::lock_guard<std::mutex> l(m);
    ++eoms;
    done = true;
    cv.notify_all();
  }
  void reportError(const SarvoError& e) override {
    std::lock_guard<std::mutex> l(m);
    errors.push_back(e);
    done = true;
    cv.notify_all();
  }
  void reportBodyLength(std::uint64_t n) override {
    std::lock_guard<std::mutex> l(m);
    lengths.push_back(n);
  }
  // Either writeEOM or reportError ends the wait. A failed ASSERT_TRUE leaves only this function,
  // so the calling test goes on after a timeout.
  void waitDone() {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return done; }));
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint64_t> sizes, lengths;
  std::vector<SarvoError> errors;
  std::vector<std::shared_ptr<const SarvoBuffer>> kept;
  std::string bytes;
  int eoms = 0;
  bool done = false;
  // When set, received buffers stay alive in kept, like those of a slow transport.
  bool keep = false;
  std::int32_t status = 0;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sarvo_body_XXXXXX";
    // mkdtemp writes the final name over the X characters, so tmpl must be a writable array.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name, std::size_t size) {
    std::string p = path + "/" + name;
    std::ofstream f(p, std::ios::binary);
    // i * 7 alone repeats every 256 bytes, and so at each 20480-byte chunk; i / 251 breaks that.
    // Byte 0 is 0 and byte 20480 is 81, so swapped chunks would show up in a comparison.
    for (std::size_t i = 0; i < size; ++i) f.put(char(i * 7 + i / 251));
    return p;
  }
  std::string path;
};

}  // namespace

TEST(Buffers, Kinds) {
  // The second argument limits the buffer to the first three of the four elements.
  auto v = SarvoBuffer::fromVector(std::vector<std::uint8_t>{1, 2, 3, 4}, 3);
  EXPECT_EQ(v->size, 3u);
  EXPECT_EQ(v->data[2], 3);
  auto s = SarvoBuffer::fromString(std::string());
  EXPECT_EQ(s->data, nullptr);
  EXPECT_EQ(s->size, 0u);
  char raw[] = "abc";
  auto c = SarvoBuffer::copyFromBuffer(raw, 3);
  // Changing the source afterwards shows that the buffer has bytes of its own.
  raw[0] = 'z';
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->data), c->size), "abc");
}

TEST(BufferProvider, Cases) {
  {
    auto stream = std::make_shared<RecordingStream>();
    // With no buffer the provider writes nothing and still ends the stream.
    SarvoBufferBodyProvider p(nullptr);
    p.beginStream(stream);
    EXPECT_TRUE(stream->sizes.empty());
    EXPECT_EQ(stream->eoms, 1);
  }
  {
    auto stream = std::make_shared<RecordingStream>();
    // A non-zero status stops the provider: the five bytes arrive but no end follows.
    stream->status = 1;
    SarvoBufferBodyProvider p(SarvoBuffer::fromString(std::string("hello")));
    p.beginStream(stream);
    EXPECT_EQ(stream->bytes, "hello");
    EXPECT_EQ(stream->eoms, 0);
  }
  {
    auto stream = std::make_shared<RecordingStream>();
    auto p = SarvoBodyProvider::fromString("{\"a\":1}");
    EXPECT_EQ(p->getName(), "Buffer");
    p->beginStream(stream);
    EXPECT_EQ(stream->bytes, "{\"a\":1}");
    EXPECT_EQ(stream->eoms, 1);
  }
}

TEST(FileProvider, RealFiles) {
  TempDir dir;
  auto exec = std::make_shared<ThreadExecutor>();
  struct Case {
    std::size_t fileSize;
    std::int64_t offset;
    std::uint64_t length;
    std::vector<std::uint64_t> chunks;
    std::uint64_t announced;
  };
  // As a length, the largest value means up to the end of the file.
  const auto all = std::numeric_limits<std::uint64_t>::max();
  // 50000 bytes in chunks of 20480 leave 50000 - 2 * 20480 = 9040 for the last. An empty file
  // announces length 0 and ends without a chunk. In the third case, the announced length is the 10
  // bytes asked for, not the file's 1000.
  const Case cases[] = {
      {50000, 0, all, {20480, 20480, 9040}, 50000},
      {0, 0, all, {}, 0},
      {1000, 100, 10, {10}, 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir.file("f" + std::to_string(n++), c.fileSize);
    auto stream = std::make_shared<RecordingStream>();
    SarvoFileBodyProvider p(path, exec, c.offset, c.length, 20480, 122880);
    EXPECT_EQ(p.getName(), "File");
    EXPECT_EQ(p.getFilePath(), path);
    p.beginStream(stream);
    stream->waitDone();
    std::lock_guard<std::mutex> l(stream->m);
    EXPECT_EQ(stream->sizes, c.chunks);
    EXPECT_EQ(stream->lengths, std::vector<std::uint64_t>{c.announced});
    EXPECT_EQ(stream->eoms, 1);
    EXPECT_TRUE(stream->errors.empty());
    std::ifstream f(path, std::ios::binary);
    std::string all_(std::istreambuf_iterator<char>(f), {});
    // The slice is read back from disk; min brings the "whole file" length down to the file's
    // size.
    EXPECT_EQ(stream->bytes, all_.substr(std::size_t(c.offset), std::min<std::size_t>(c.length, all_.size())));
  }
}

TEST(FileProvider, ErrorsAreReportedNotThrown) {
  TempDir dir;
  auto exec = std::make_shared<ThreadExecutor>();
  {
    auto stream = std::make_shared<RecordingStream>();
    // Opening fails before a length is known, so neither a length nor an end is expected, just the
    // one error.
    SarvoFileBodyProvider p(dir.path + "/missing", exec, 0, ~0ull, 20480, 122880);
    p.beginStream(stream);
    stream->waitDone();
    ASSERT_EQ(stream->errors.size(), 1u);
    EXPECT_EQ(stream->errors[0].errorCode, SarvoErrorCode::InvalidRequest);
    EXPECT_EQ(stream->errors[0].analytics.domain, "SarvoBodyProviderErrorDomain");
    EXPECT_EQ(stream->errors[0].analytics.code, 2000);
    EXPECT_EQ(stream->errors[0].analytics.detail, "Can't open file for reading");
    EXPECT_TRUE(stream->sizes.empty());
    EXPECT_TRUE(stream->lengths.empty());
    EXPECT_EQ(stream->eoms, 0);
  }
  {
    // An offset past the end is a read failure, not an enormous length.
    auto path = dir.file("small", 100);
    auto stream = std::make_shared<RecordingStream>();
    // In unsigned arithmetic 100 - 500 would wrap round to a value near 2^64.
    SarvoFileBodyProvider p(path, exec, 500, ~0ull, 20480, 122880);
    p.beginStream(stream);
    stream->waitDone();
    ASSERT_EQ(stream->errors.size(), 1u);
    EXPECT_EQ(stream->errors[0].analytics.code, 2001);
    EXPECT_EQ(stream->errors[0].analytics.detail, "Can't read file");
    EXPECT_TRUE(stream->sizes.empty());
    EXPECT_EQ(stream->eoms, 0);
  }
}

TEST(LimitingStream, HoldsAtMostSevenChunks) {
  TempDir dir;
  auto exec = std::make_shared<ThreadExecutor>();
  // Twelve chunks are more than the limit lets through at once, so the reader has to pause.
  auto path = dir.file("big", 20480 * 12);
  auto stream = std::make_shared<RecordingStream>();
  stream->keep = true;  // the "transport" keeps every buffer alive
  // The limit of 122880 is exactly six chunks, which does not exceed it, so a seventh is still let
  // through.
  SarvoFileBodyProvider p(path, exec, 0, ~0ull, 20480, 122880);
  p.beginStream(stream);
  // The reader stops once 7 chunks (143360 > 122880 bytes) are alive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> l(stream->m);
      if (stream->kept.size() >= 7) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop shows that seven chunks arrived; this pause gives an eighth time to appear if the
  // limit did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> l(stream->m);
    EXPECT_EQ(stream->kept.size(), 7u);
    // Releasing one lets exactly one more through.
    stream->kept.erase(stream->kept.begin());
  }
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> l(stream->m);
      // sizes counts all chunks received so far, whereas kept went down by one and would be back
      // at 7.
      if (stream->sizes.size() >= 8) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> l(stream->m);
    EXPECT_EQ(stream->sizes.size(), 8u);
    // Turning keep off before clearing lets the remaining four chunks be released as they arrive,
    // so the reader can reach the end.
    stream->keep = false;
    stream->kept.clear();
  }
  stream->waitDone();
  EXPECT_EQ(stream->sizes.size(), 12u);
  EXPECT_EQ(stream->eoms, 1);
}

TEST(LimitingStream, ForwardsAndAcceptsOversizedBuffer) {
  auto inner = std::make_shared<RecordingStream>();
  int blocked = 0;
  // The limit is 4 bytes, so the ten-byte buffer below exceeds it by itself.
  SarvoLimitingBodyStream s(inner, 4, [&] { ++blocked; });
  s.reportBodyLength(42);
  // Larger than the limit with nothing else alive: accepted, no endless wait.
  std::shared_ptr<const SarvoBuffer> big(SarvoBuffer::fromString(std::string("0123456789")));
  EXPECT_EQ(s.writeBytes(big), 0);
  EXPECT_EQ(s.transferBytes(SarvoBuffer::fromString(std::string("ab"))), 0);
  // The test still holds big, yet nothing counts as outstanding once the inner stream, with keep
  // off, has let go of both buffers.
  EXPECT_EQ(s.outstanding(), 0);
  // Errors and the end are passed on independently: the inner stream is expected to see both.
  s.reportError(SarvoError(SarvoErrorCode::InvalidRequest, "d", 5, "x"));
  s.writeEOM();
  EXPECT_EQ(inner->lengths, std::vector<std::uint64_t>{42});
  EXPECT_EQ(inner->bytes, "0123456789ab");
  ASSERT_EQ(inner->errors.size(), 1u);
  EXPECT_EQ(inner->errors[0].analytics.detail, "x");
  EXPECT_EQ(inner->eoms, 1);
}
