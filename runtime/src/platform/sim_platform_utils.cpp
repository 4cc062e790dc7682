/*
 * Provides the Linux side of the platform service: paths of plugins, loading of shared libraries
 * and their symbols, a precise wait, and conversion between UTF-8 and wide text. The plugin paths
 * build on one another, starting from the folder of the runtime's own library, so moving that
 * library moves them all. Library handles pass from open through symbol lookup to close as plain
 * pointers that the caller keeps. Loading failures are logged and returned as null, while the text
 * conversions throw std::range_error.
 */
#include "platform/sim_platform_utils.h"

#include <dlfcn.h>
#include <sched.h>

#include <chrono>
#include <stdexcept>

#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "platform/sim_platform_utils_linux.h"
#include "sim_service_manager.h"

namespace tessaly {

// The returned pointer carries no ownership, so callers must not delete it.
PlatformUtils* PlatformUtils::getInstance() {
  struct make_shared_enabler : PlatformUtilsLinux {};
  return ServiceManager::getInstance().getService<PlatformUtils, make_shared_enabler>().get();
}

// Each call makes a separate object owned by the caller, without going through the service manager
// that getInstance uses.
std::shared_ptr<PlatformUtils> PlatformUtils::createPlatformUtils() {
  struct make_shared_enabler : PlatformUtilsLinux {};
  return std::make_shared<make_shared_enabler>();
}

std::filesystem::path PlatformUtils::pluginsFolderPath() const {
  return currentDynamicLibraryPath().parent_path() / "plugins";
}

// An absolute `name` would replace the plugins folder instead of extending it, as path's operator/
// does.
std::filesystem::path PlatformUtils::pluginRootFolderPath(const std::string& name) const {
  return pluginsFolderPath() / name;
}

// For "foo" this gives foo/bin/foo.so below the plugins folder.
std::filesystem::path PlatformUtils::pluginDynamicLibraryPath(const std::string& name) const {
  return pluginRootFolderPath(name) / "bin" / (name + ".so");
}

std::string PlatformUtils::getEnvironmentVariableA(const std::string&) const {
  SIM_LOG_ONCE(Error, "PlatformUtils::getEnvironmentVariableA() not implemented");
  return {};
}

std::vector<std::string> PlatformUtils::getCommandlineArgs() const {
  SIM_LOG_ONCE(Error, "PlatformUtils::getCommandlineArgs() not implemented");
  return {};
}

std::optional<std::string> PlatformUtils::getApplicationName() const {
  SIM_LOG_ONCE(Error, "PlatformUtils::getApplicationName() not implemented");
  return std::nullopt;
}

bool PlatformUtils::openDirectory(const std::string&) const {
  SIM_LOG_ONCE(Error, "PlatformUtils::openDirectory() not implemented");
  return false;
}

// Yields in a loop until the steady clock reaches the deadline, so it never returns early but
// keeps the thread runnable throughout. A zero or negative duration returns without yielding.
void PlatformUtils::sleepFor(std::int64_t durationNs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(durationNs);
  while (std::chrono::steady_clock::now() < deadline) {
    sched_yield();
  }
}

void* PlatformUtils::openDynamicLibrary(const std::filesystem::path& path) const {
  // With RTLD_LAZY, functions are bound at their first call, so a missing one may not show up
  // here.
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    // dlerror clears the message it returns, so it is read once and kept.
    const char* error = dlerror();
    HandleLog(LogLevel::Error, __FILE__, __LINE__, "[PlatformUtils::openDynamicLibrary] Unable to open library %s: error %s",
              path.c_str(), error != nullptr ? error : "");
  }
  return handle;
}

void PlatformUtils::closeDynamicLibrary(void* handle) const { dlclose(handle); }

void* PlatformUtils::getDynamicLibrarySymbolAddress(void* handle, const char* name) const {
  // Drops any earlier error, so that the message logged below belongs to this lookup.
  dlerror();
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    const char* error = dlerror();
    HandleLog(LogLevel::Error, __FILE__, __LINE__,
              "[PlatformUtils::getDynamicLibrarySymbolAddress] Unable to load symbol %s, error %s", name,
              error != nullptr ? error : "");
  }
  return address;
}

bool PlatformUtils::exists(const std::string& path) const { return std::filesystem::exists(path); }

namespace utils {

// Writes one wide character per code point, which relies on Linux's 32-bit wchar_t.
std::wstring utf8ToWide(const std::string& text) {
  std::wstring result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t codePoint = 0;
    std::size_t extra = 0;
    if (lead < 0x80) {
      codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      codePoint = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      codePoint = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      codePoint = lead & 0x07;
      extra = 3;
    } else {
      throw std::range_error("invalid UTF-8 lead byte");
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size()) {
        throw std::range_error("truncated UTF-8 sequence");
      }
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        throw std::range_error("invalid UTF-8 continuation byte");
      }
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The smallest code point for each count of extra bytes. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes require.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      throw std::range_error("invalid UTF-8 code point");
    }
    result.push_back(static_cast<wchar_t>(codePoint));
    i += extra + 1;
  }
  return result;
}

std::string wideToUtf8(const std::wstring& text) {
  std::string result;
  result.reserve(text.size());
  for (wchar_t wc : text) {
    const auto cp = static_cast<std::uint32_t>(wc);
    // A negative wchar_t becomes a huge unsigned value and is refused here too.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw std::range_error("invalid code point for UTF-8");
    }
    if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // U+20AC takes this branch and gives E2 82 AC.
      result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return result;
}

}  // namespace utils
}  // namespace tessaly
