/*
 * Resolves plugin data and functions through two symbols looked up by name in the running process.
 * Socket queries ask the registry function; function queries go through a lookup function, itself
 * found from the lookup-table socket. A missing link at any step gives null or an empty range. A
 * per-thread id marks the running plugin function.
 */
#include "Quiplets/Quiplets.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace Quiplets {

namespace {
void* getPointer(const char* name) { return dlsym(RTLD_DEFAULT, name); }
thread_local std::uint32_t kFuncID = 0;
}  // namespace

void* QuipletsGetDataForSocket(std::uint32_t socketId) {
  // Resolved on the first call and then kept, even when null.
  static GetDataPairFunc registry = reinterpret_cast<GetDataPairFunc>(getPointer("QuipletsGetDataPair"));
  return registry ? registry(socketId) : nullptr;
}

void* getPluginFunctionPtrFromMainImage(std::uint32_t functionId) {
  static std::atomic<GetFuncPtrFunc> cell{nullptr};
  GetFuncPtrFunc f = cell.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<GetFuncPtrFunc>(getPointer("QuipletsGetFuncPtr"));
    if (f == nullptr) return nullptr;
    // Unlike the registry above, a miss is not stored, so a later call searches again.
    cell.store(f, std::memory_order_release);
  }
  return f(functionId);
}

const void* singleSocketEntry(std::uint32_t socketId) {
  auto data = reinterpret_cast<SingleDataFunc>(QuipletsGetDataForSocket(socketId));
  return data ? data() : nullptr;
}

std::pair<const std::uint8_t*, std::uint32_t> listSocketEntries(std::uint32_t socketId) {
  auto data = reinterpret_cast<ListDataFunc>(QuipletsGetDataForSocket(socketId));
  if (data == nullptr) return {nullptr, 0};
  DataPair p = data();
  // A null entry pointer forces the count to 0, whatever the plugin reported.
  return {static_cast<const std::uint8_t*>(p.entries), p.entries ? p.count : 0};
}

void* QuipletsGetFunctionPtrFromID(std::uint32_t functionId, std::uint64_t extra) {
  // The lookup table is resolved once. A process without a registry has no
  // table: then every function id answers "no plugin" instead of ending the
  // process, so the library works the same with and without plugins.
  static LookupFunc lookup = [] {
    auto* entry = static_cast<const std::uint64_t*>(singleSocketEntry(QuipletsLookupTableSocket));
    if (entry == nullptr) return LookupFunc(nullptr);
    // The upper half of the entry is the function id: 0x0000000500000001 gives 5.
    auto high = static_cast<std::uint32_t>(*entry >> 32);
    return reinterpret_cast<LookupFunc>(getPluginFunctionPtrFromMainImage(high));
  }();
  return lookup ? lookup(functionId, extra) : nullptr;
}

namespace Plugins {
std::uint32_t currentFuncID() { return kFuncID; }
// Saving the old id lets scopes nest: 2 inside 1 restores 1.
SocketThreadLocalScope::SocketThreadLocalScope(std::uint32_t funcId) : previous_(kFuncID) { kFuncID = funcId; }
SocketThreadLocalScope::~SocketThreadLocalScope() { kFuncID = previous_; }
}  // namespace Plugins

}  // namespace Quiplets
