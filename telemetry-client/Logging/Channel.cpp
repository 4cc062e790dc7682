#include <Logging/oqxlog.h>

#include <cstring>

#include <Logging/OutputWorker.h>

namespace oqxlog {

void copyName(char (&out)[kNameSize], const char* name) noexcept {
  std::size_t n = name ? strnlen(name, kNameSize - 1) : 0;
  if (n) std::memcpy(out, name, n);
  out[n] = '\0';
}

std::recursive_mutex& singletonCreationMutex() {
  // Never destroyed: exit handlers of the singletons may still take it.
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

namespace {
thread_local std::uint32_t silenceOptions = 0;
}  // namespace

std::uint32_t ErrorSilencer::GetSilenceOptions() noexcept { return silenceOptions; }
void ErrorSilencer::SetSilenceOptions(std::uint32_t options) noexcept { silenceOptions = options; }

void Configurator::registerNode(ChannelNode* node, Level* level, bool keepOwnLevel) {
  std::lock_guard<std::mutex> lock(mutex_);
  node->next = head_;
  head_ = node;
  if (!keepOwnLevel) *level = defaultLevel_;
}

void Configurator::unregisterNode(ChannelNode* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (ChannelNode** p = &head_; *p; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      return;
    }
  }
}

using ConfiguratorSingleton = StaticSingleton<Configurator>;

OutputFunction Channel::OutputWorkerOutputFunction = &OutputWorkerOutputFunctionC;

Channel::Channel(const char* name) {
  copyName(name_, name);
  node_.name = name_;
  node_.minimumLevel = &minimumLevel_;
  node_.keepOwnLevel = &keepOwnLevel_;
  minimumLevel_ = Level::Info;
  Configurator& configurator = ConfiguratorSingleton::GetInstance();
  if (ConfiguratorSingleton::IsUsable()) {
    configurator.registerNode(&node_, &minimumLevel_, keepOwnLevel_);
  }
}

Channel::~Channel() {
  if (ConfiguratorSingleton::IsUsable()) ConfiguratorSingleton::GetInstance().unregisterNode(&node_);
}

Level Channel::effectiveLevel(Level level, std::uint32_t silence) noexcept {
  if (level >= Level::Info && (silence & ErrorSilencer::kDemoteToDebug)) return Level::Debug;
  if (level == Level::Error && (silence & ErrorSilencer::kErrorsAsWarnings)) return Level::Warning;
  return level;
}

std::string Channel::prefix() const {
  std::lock_guard<std::mutex> lock(prefixMutex_);
  return prefix_;
}

void Channel::appendPrefix(std::string& text) const {
  // The prefix is set when the channel is made (empty) and never changed
  // after, so it is read without its lock on every statement.
  text.append(prefix_);
}

namespace {
struct ThreadScratch {
  std::string text;
  bool lent = false;
  bool* gone;
  ~ThreadScratch() { *gone = true; }
};
// Buffers that grew past this are given back to the heap after use.
constexpr std::size_t kScratchKeep = 4096;
}  // namespace

namespace {
// The calling thread's buffer, or null once it has been destroyed (logging
// from a later thread-exit handler).
ThreadScratch* threadScratch() noexcept {
  thread_local bool gone = false;  // trivially destructible: readable to the end
  if (gone) return nullptr;
  thread_local ThreadScratch scratch{std::string(), false, &gone};
  return &scratch;
}
}  // namespace

std::string* Channel::ScratchText::borrow() noexcept {
  ThreadScratch* scratch = threadScratch();
  if (!scratch || scratch->lent) return nullptr;
  scratch->lent = true;
  scratch->text.clear();
  return &scratch->text;
}

void Channel::ScratchText::giveBack(std::string* text) noexcept {
  if (!text) return;
  if (text->capacity() > kScratchKeep) std::string().swap(*text);
  if (ThreadScratch* scratch = threadScratch()) scratch->lent = false;
}

void Channel::emit(const char* name, Level level, const std::string& text) {
  if (OutputWorkerOutputFunction == &OutputWorkerOutputFunctionC) {
    // The usual road: straight to the worker, which copies the text into
    // its queue entry.
    OutputWorker& worker = OutputWorkerSingleton::GetInstance();
    if (!OutputWorkerSingleton::IsUsable()) return;
    worker.Write(name, level, std::string_view(text), false, WriteOption::Default);
    return;
  }
  OutputWorkerOutputFunction(name, level, text.c_str(), false, WriteOption::Default);
}

void OutputWorkerOutputFunctionC(const char* channelName, Level level, const char* message,
                                 bool relogged, WriteOption option) {
  OutputWorker& worker = OutputWorkerSingleton::GetInstance();
  if (!OutputWorkerSingleton::IsUsable()) return;  // after the exit handler: dropped
  worker.Write(channelName, level, message, relogged, option);
}

}  // namespace oqxlog
