#pragma once
// Plugin sockets: a library names attachment points by 32-bit ids and asks a
// registry in the hosting process, found by symbol name, which plugins are
// attached. Without a registry every socket answers "no plugin".
#include <cstdint>
#include <utility>

namespace Quiplets {

constexpr std::uint32_t QuipletsLookupTableSocket = 1288690677u;
constexpr std::uint32_t QVZalfeEnabledSocket = 865013572u;
constexpr std::uint32_t QVZalfeCallbacksSocket = 1719323582u;
constexpr std::uint32_t QVZalfeChainPropsProviderSocket = 1083538204u;
constexpr std::uint32_t QVZalfeLocalPropsProviderSocket = 837096772u;
constexpr std::uint32_t QVZalfePropsSkipSocket = 1351894812u;
constexpr std::uint32_t QVZalfeMaterializePlaceholderSocket = 731680913u;
constexpr std::uint32_t QVZalfeRequestContextTypeResolverSocket = 388055962u;

// A list socket's data function: first entry and entry count.
struct DataPair {
  const void* entries;
  std::uint32_t count;
};
using ListDataFunc = DataPair (*)();
using SingleDataFunc = const void* (*)();
using GetDataPairFunc = void* (*)(std::uint32_t socketId);
using GetFuncPtrFunc = void* (*)(std::uint32_t functionId);
using LookupFunc = void* (*)(std::uint32_t functionId, std::uint64_t extra);

// The data function of a socket, or null (no registry, or an unknown socket).
void* QuipletsGetDataForSocket(std::uint32_t socketId);
// A plugin function by id, or null when no lookup table is attached.
void* QuipletsGetFunctionPtrFromID(std::uint32_t functionId, std::uint64_t extra);
void* getPluginFunctionPtrFromMainImage(std::uint32_t functionId);

// Entries of a list socket (empty range when nothing is attached).
std::pair<const std::uint8_t*, std::uint32_t> listSocketEntries(std::uint32_t socketId);
// The entry of a single socket, or null.
const void* singleSocketEntry(std::uint32_t socketId);

namespace Plugins {
// The id of the plugin function the thread is running, for nested calls.
std::uint32_t currentFuncID();
class SocketThreadLocalScope {
 public:
  explicit SocketThreadLocalScope(std::uint32_t funcId);
  ~SocketThreadLocalScope();
  SocketThreadLocalScope(const SocketThreadLocalScope&) = delete;
  SocketThreadLocalScope& operator=(const SocketThreadLocalScope&) = delete;

 private:
  std::uint32_t previous_;
};
}  // namespace Plugins

// Calls a plugin function by id inside a thread-local scope; with no function
// for the id (no registry in the process) returns the given fallback.
template <class R, class... Args>
R invokePlugin(std::uint32_t funcId, R fallback, Args... args) {
  auto* fn = reinterpret_cast<R (*)(Args...)>(QuipletsGetFunctionPtrFromID(funcId, 0));
  if (fn == nullptr) return fallback;
  Plugins::SocketThreadLocalScope scope(funcId);
  return fn(args...);
}

template <class... Args>
void invokePluginVoid(std::uint32_t funcId, Args... args) {
  auto* fn = reinterpret_cast<void (*)(Args...)>(QuipletsGetFunctionPtrFromID(funcId, 0));
  if (fn == nullptr) return;
  Plugins::SocketThreadLocalScope scope(funcId);
  fn(args...);
}

}  // namespace Quiplets
