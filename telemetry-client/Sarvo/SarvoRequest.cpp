/*
 * Builds and edits a request, keeping its parsed URL and its Host header in step with the URL
 * text. Header lookups go through a hash and an equality that both ignore letter case. The setters
 * return the request itself so that calls can be chained.
 */
#include "Sarvo/SarvoRequest.h"

#include <cctype>

#include "Sarvo/SarvoError.h"

namespace orsolo::sarvo {

// Folds each character to lower case before mixing it in, so "Host" and "HOST" give the same hash.
// This must agree with CaseInsensitiveEqual, or lookups would search the wrong bucket.
std::size_t CaseInsensitiveHash::operator()(std::string_view s) const noexcept {
  std::uint64_t h = 0;
  for (char c : s) {
    auto l = static_cast<std::int64_t>(static_cast<std::int8_t>(std::tolower(static_cast<signed char>(c))));
    h ^= (h << 6) + (h >> 2) + static_cast<std::uint64_t>(l) + 0x9e3779b9u;
  }
  return h;
}

bool CaseInsensitiveEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::size_t details::CharHash::operator()(const char* s) const noexcept {
  std::uint64_t h = 0x811c9dc5u;
  for (; *s; ++s) {
    h *= 0x01000193u;
    h ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(*s)));
  }
  return h;
}

SarvoRequest::SarvoRequest(const std::string& method, const std::string& url)
    : method_(method), url_(url), sarvoUrl_(url::SarvoUrl::parseFromString(url)) {
  headers_.max_load_factor(1.0f);
}

SarvoRequest& SarvoRequest::addHeader(const std::string& name, const std::string& value) {
  // emplace keeps an entry that is already there: adding "accept" after "Accept" changes nothing,
  // and the first value stays.
  headers_.emplace(name, value);
  return *this;
}

SarvoRequest& SarvoRequest::setMethod(const std::string& method) {
  method_ = method;
  return *this;
}

SarvoRequest& SarvoRequest::setUrl(const std::string& url) {
  url_ = url;
  // Parse before the Host update below, which reads the host from the parsed URL.
  sarvoUrl_ = url::SarvoUrl::parseFromString(url_);
  updateHostHeaderIfSet();
  return *this;
}

SarvoRequest& SarvoRequest::setConnectionTimeout(const std::chrono::milliseconds& t) {
  connectionTimeout_ = t;
  return *this;
}

SarvoRequest& SarvoRequest::setRequestTimeout(const std::chrono::milliseconds& t) {
  // One second is the floor: 999 ms is reported and stored as 1000 ms, while 1000 ms is taken as
  // given. The connection time-out has no such floor.
  if (t.count() < 1000) {
    std::string msg = "Timeout is too small: " + std::to_string(t.count());
    polyb::softerror::reportSoftError("polyb/Sarvo/SarvoRequest", "validateTimeout", 29,
                                      polyb::softerror::Severity(2), "SarvoRequestTimeoutService", msg.c_str(), 1);
    requestTimeout_ = std::chrono::milliseconds(1000);
  } else {
    requestTimeout_ = t;
  }
  return *this;
}

SarvoRequest& SarvoRequest::setAddedTime(std::chrono::steady_clock::time_point t) {
  addedTime_ = t;
  return *this;
}

std::optional<std::string> SarvoRequest::findHeader(const std::string& name) const {
  return detail::findHeaderByNameHelper(headers_, name);
}

// Refreshes Host only when the request already carries one. The old entry has to be erased first,
// because emplace would leave its value in place.
void SarvoRequest::updateHostHeaderIfSet() {
  bool erased = false;
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (CaseInsensitiveEqual()(it->first, "Host")) {
      it = headers_.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  if (erased) headers_.emplace("Host", sarvoUrl_.getHost());
}

std::optional<std::string> detail::findHeaderByNameHelper(const SarvoHeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace orsolo::sarvo
