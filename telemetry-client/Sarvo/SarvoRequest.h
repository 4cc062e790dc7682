/*
 * Lets callers describe a request through chained setters and lets layers attach typed values that
 * travel with it. Copying a request copies its text, headers and times, but the attached values
 * are shared between the copies, which works because they are held as const. The header map and
 * the extension map both replace the standard hash and equality, each pair having to agree on what
 * counts as the same key.
 */
#pragma once
// One HTTP request as the request stack sees it: method, URL (text and parsed),
// case-insensitive header map, time-outs and typed layer extensions.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sarvo/SarvoUrl.h"

namespace orsolo::sarvo {

struct CaseInsensitiveHash {
  std::size_t operator()(std::string_view s) const noexcept;
};
struct CaseInsensitiveEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using SarvoHeaderMap = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

namespace details {
// Hashes the characters and not the address, so the same key text found at two addresses, as may
// happen across libraries, reaches one entry.
struct CharHash {
  std::size_t operator()(const char* s) const noexcept;
};
struct CharEqual {
  bool operator()(const char* a, const char* b) const noexcept { return std::strcmp(a, b) == 0; }
};
}  // namespace details

// Typed extensions keyed by a static type name; values are shared and immutable.
class SarvoLayeredInformation {
 public:
  SarvoLayeredInformation() = default;
  SarvoLayeredInformation(const SarvoLayeredInformation&) = default;
  SarvoLayeredInformation& operator=(const SarvoLayeredInformation&) = default;
  virtual ~SarvoLayeredInformation() = default;

  template <class T>
  void addLayeredInfo(T&& value) {
    // A second value of the same type replaces the first. The map stores only the key's pointer,
    // so the text of kKey must outlive every copy of the map.
    layers_[std::decay_t<T>::kKey] = std::make_shared<const std::decay_t<T>>(std::forward<T>(value));
  }
  template <class T>
  std::shared_ptr<const T> getLayeredInfo() const {
    // The cast below has no run-time check. It is right only while each kKey text belongs to a
    // single type, also for values stored through setLayer.
    auto it = layers_.find(T::kKey);
    return it == layers_.end() ? nullptr : std::static_pointer_cast<const T>(it->second);
  }
  // The key pointer is kept, not its text, so pass a string with static lifetime. A null value
  // still makes an entry and counts in layerCount.
  void setLayer(const char* key, std::shared_ptr<const void> value) { layers_[key] = std::move(value); }
  std::shared_ptr<const void> getLayer(const char* key) const {
    auto it = layers_.find(key);
    return it == layers_.end() ? nullptr : it->second;
  }
  std::size_t layerCount() const { return layers_.size(); }

 private:
  std::unordered_map<const char*, std::shared_ptr<const void>, details::CharHash, details::CharEqual> layers_;
};

class SarvoRequest : public SarvoLayeredInformation {
 public:
  SarvoRequest(const std::string& method, const std::string& url);

  SarvoRequest& addHeader(const std::string& name, const std::string& value);
  SarvoRequest& setMethod(const std::string& method);
  SarvoRequest& setUrl(const std::string& url);
  SarvoRequest& setConnectionTimeout(const std::chrono::milliseconds& t);
  SarvoRequest& setRequestTimeout(const std::chrono::milliseconds& t);
  SarvoRequest& setAddedTime(std::chrono::steady_clock::time_point t);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const url::SarvoUrl& getSarvoUrl() const { return sarvoUrl_; }
  const SarvoHeaderMap& headers() const { return headers_; }
  std::chrono::milliseconds connectionTimeout() const { return connectionTimeout_; }
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }
  std::uint64_t retryAttemptNum() const { return retryAttemptNum_; }
  std::chrono::steady_clock::time_point addedTime() const { return addedTime_; }
  std::optional<std::string> findHeader(const std::string& name) const;

 private:
  void updateHostHeaderIfSet();

  std::string method_;
  std::string url_;
  // Parsed form of url_. The constructor and setUrl write both together, so neither should be
  // changed alone.
  url::SarvoUrl sarvoUrl_;
  SarvoHeaderMap headers_;
  std::uint64_t retryAttemptNum_ = 0;
  std::chrono::milliseconds connectionTimeout_{0};
  // Zero means that no request time-out was set, since the setter stores at least 1000 ms.
  std::chrono::milliseconds requestTimeout_{0};
  std::chrono::steady_clock::time_point addedTime_{};
};

namespace detail {
// Returns a copy of the value, so the result stays valid after the map changes; nullopt means that
// the name is absent, while a header with no text gives an empty string.
std::optional<std::string> findHeaderByNameHelper(const SarvoHeaderMap& headers, const std::string& name);
}

}  // namespace orsolo::sarvo
