#pragma once
// The output stream a logging statement writes values into.
#include <ostream>
#include <streambuf>
#include <string>

namespace veloxa {

class LogStreamProcessor;

class LogStreamBuffer : public std::streambuf {
 public:
  bool empty() const { return str_.empty(); }
  // Cuts the string to the written length and moves it out.
  std::string extractString() {
    str_.resize(std::size_t(pptr() - str_.data()));
    std::string out = std::move(str_);
    str_.clear();
    setp(nullptr, nullptr);
    return out;
  }

 protected:
  int_type overflow(int_type ch) override;

 private:
  static constexpr std::size_t kInitialCapacity = 256;
  std::string str_;
};

class LogStream : public std::ostream {
 public:
  explicit LogStream(LogStreamProcessor* processor);
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  bool empty() const { return buffer_.empty(); }
  std::string extractString() { return buffer_.extractString(); }
  LogStreamProcessor* getProcessor() const { return processor_; }

 private:
  LogStreamBuffer buffer_;
  LogStreamProcessor* const processor_;
};

}  // namespace veloxa
