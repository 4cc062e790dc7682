#pragma once
// The analytics client's logging library: levels, per-file channels, the
// per-thread silence word and the lazily made process-wide singletons. Every
// message ends in the output worker (OutputWorker.h), which writes it on its
// own thread.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace oqxlog {

enum class Level : std::int32_t { Disabled = 0, Trace = 1, Debug = 2, Info = 3, Warning = 4, Error = 5 };

enum class WriteOption : std::int32_t { Default = 0, IgnoreQueueLimit = 1 };

constexpr std::size_t kNameSize = 64;  // names are cut after 63 characters

// Copies at most 63 characters of name into a terminated 64-byte buffer.
void copyName(char (&out)[kNameSize], const char* name) noexcept;

// A singleton in static storage with a life state: 0 not created, 1 being
// created, 2 alive, 3 being destroyed, 4 destroyed. Usable in states 1 to 3.
// Created on first use, destroyed by an exit handler.
std::recursive_mutex& singletonCreationMutex();

template <class T>
class StaticSingleton {
 public:
  static T& GetInstance() {
    int s = state_.load(std::memory_order_acquire);
    if (s == 0 || s == 1) {
      std::lock_guard<std::recursive_mutex> lock(singletonCreationMutex());
      if (state_.load(std::memory_order_acquire) == 0) {
        state_.store(1, std::memory_order_release);
        ::new (static_cast<void*>(storage_)) T();
        state_.store(2, std::memory_order_release);
        std::atexit(&StaticSingleton::AtExit);
      }
    }
    return *std::launder(reinterpret_cast<T*>(storage_));
  }
  static bool IsUsable() noexcept {
    int s = state_.load(std::memory_order_acquire);
    return s >= 1 && s <= 3;
  }
  static void AtExit() {
    int expected = 2;
    if (!state_.compare_exchange_strong(expected, 3)) return;
    std::launder(reinterpret_cast<T*>(storage_))->~T();
    state_.store(4, std::memory_order_release);
  }

 private:
  alignas(T) static inline unsigned char storage_[sizeof(T)];
  static inline std::atomic<int> state_{0};
};

// Per-thread silence word: 1 turns errors into warnings, 2 drops every
// message, 8 demotes info and above to debug.
class ErrorSilencer {
 public:
  static constexpr std::uint32_t kErrorsAsWarnings = 1;
  static constexpr std::uint32_t kSilenceAll = 2;
  static constexpr std::uint32_t kDemoteToDebug = 8;
  static std::uint32_t GetSilenceOptions() noexcept;
  // Sets the calling thread's word (tests; nothing in the client sets it).
  static void SetSilenceOptions(std::uint32_t options) noexcept;
};

class Channel;

// One node per channel in the configurator's list.
struct ChannelNode {
  const char* name;
  Level* minimumLevel;
  const bool* keepOwnLevel;
  ChannelNode* next;
};

// Registry of channels; every registered channel takes the default level.
class Configurator {
 public:
  void registerNode(ChannelNode* node, Level* level, bool keepOwnLevel);
  void unregisterNode(ChannelNode* node);
  Level defaultLevel() const noexcept { return defaultLevel_; }

 private:
  std::mutex mutex_;
  ChannelNode* head_ = nullptr;
  Level defaultLevel_ = Level::Debug;
};

using OutputFunction = void (*)(const char* channelName, Level level, const char* message,
                                bool relogged, WriteOption option);

// A named log channel: one static object per source file.
class Channel {
 public:
  explicit Channel(const char* name);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const char* name() const noexcept { return name_; }
  Level minimumLevel() const noexcept { return minimumLevel_; }

  // A log statement: builds and writes the message when the level passes
  // the channel's minimum.
  template <class... A>
  void log(Level level, const A&... args) {
    if (level >= minimumLevel_) doLog(level, args...);
  }

  template <class... A>
  void doLog(Level level, const A&... args) {
    std::uint32_t silence = ErrorSilencer::GetSilenceOptions();
    if (silence & ErrorSilencer::kSilenceAll) return;
    Level effective = effectiveLevel(level, silence);
    // The text is assembled in the thread's reusable buffer (a message
    // logged while another is being assembled on the same thread gets a
    // string of its own), so a log statement allocates nothing once the
    // buffer has grown.
    ScratchText scratch;
    std::string& text = scratch.text();
    appendPrefix(text);
    (appendArgument(text, args), ...);
    emit(name_, effective, text);
  }

  // Where every channel's messages go; initially the output worker.
  static OutputFunction OutputWorkerOutputFunction;

 private:
  // The calling thread's text buffer, borrowed for one log statement.
  class ScratchText {
   public:
    ScratchText() noexcept : borrowed_(borrow()) {}
    ~ScratchText() { giveBack(borrowed_); }
    ScratchText(const ScratchText&) = delete;
    ScratchText& operator=(const ScratchText&) = delete;
    std::string& text() noexcept { return borrowed_ ? *borrowed_ : own_; }

   private:
    // Null while the buffer is lent out or after the thread's buffer is gone.
    static std::string* borrow() noexcept;
    static void giveBack(std::string* text) noexcept;
    std::string* borrowed_;
    std::string own_;
  };

  static Level effectiveLevel(Level level, std::uint32_t silence) noexcept;
  std::string prefix() const;
  void appendPrefix(std::string& text) const;
  static void emit(const char* name, Level level, const std::string& text);

  // Appends one argument as the standard stream insertion writes it: texts
  // and characters as they are, integers in decimal; other types go through
  // a stream.
  template <class T>
  static void appendArgument(std::string& out, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      out.append(std::string_view(value));
    } else if constexpr (std::is_same_v<T, char>) {
      out.push_back(value);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) > 1) {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      out.append(digits, static_cast<std::size_t>(end - digits));
    } else {
      std::ostringstream stream;
      stream << value;
      out.append(std::move(stream).str());
    }
  }

  std::int32_t reserved_ = 3;
  char name_[kNameSize];
  ChannelNode node_{};
  Level minimumLevel_ = Level::Info;
  std::string prefix_;
  mutable std::mutex prefixMutex_;
  bool keepOwnLevel_ = false;
};

// Passes a message to the output worker's Write.
void OutputWorkerOutputFunctionC(const char* channelName, Level level, const char* message,
                                 bool relogged, WriteOption option);

}  // namespace oqxlog

#define OQXLOG_TRACE(channel, ...) (channel).log(::oqxlog::Level::Trace, __VA_ARGS__)
#define OQXLOG_DEBUG(channel, ...) (channel).log(::oqxlog::Level::Debug, __VA_ARGS__)
#define OQXLOG_INFO(channel, ...) (channel).log(::oqxlog::Level::Info, __VA_ARGS__)
#define OQXLOG_WARNING(channel, ...) (channel).log(::oqxlog::Level::Warning, __VA_ARGS__)
#define OQXLOG_ERROR(channel, ...) (channel).log(::oqxlog::Level::Error, __VA_ARGS__)
