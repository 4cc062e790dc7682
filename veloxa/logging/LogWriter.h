#pragma once
// Puts finished log text onto an output.
#include <cstdint>
#include <string>

#include <veloxa/Range.h>

namespace veloxa {

class LogWriter {
 public:
  enum Flags : std::uint32_t {
    NO_FLAGS = 0x00,
    // The message must never be discarded, even above a buffer limit.
    NEVER_DISCARD = 0x01,
  };

  virtual ~LogWriter() = default;
  virtual void writeMessage(StringPiece buffer, std::uint32_t flags = 0) = 0;
  virtual void writeMessage(std::string&& buffer, std::uint32_t flags = 0) {
    writeMessage(StringPiece(buffer), flags);
  }
  // Returns once the message has reached the output.
  virtual void writeMessageSync(std::string&& buffer, std::uint32_t flags = 0) {
    writeMessage(StringPiece(buffer), flags);
    flush();
  }
  // Returns once everything written before has reached the output.
  virtual void flush() = 0;
  virtual bool ttyOutput() const = 0;
};

}  // namespace veloxa
