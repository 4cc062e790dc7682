#pragma once
// The application's preference file: its name and version, the feature-flag
// mask and the consented event lists, kept as one JSON object in
// "Ombrix/<app>/<app>.json" under the application-data folder.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

namespace OQX::Devmetra {

// The path of the application's preference file; false (path unchanged)
// when the application's folder cannot be had.
bool getPreferenceFilePath(const std::string& appName, std::string& path);

class Preference {
 public:
  Preference(std::string appName, std::string appVersion);

  bool saveToDisk();
  bool cacheInvalid() const { return cacheInvalid_; }
  std::uint64_t features(std::uint64_t mask) const;
  // Returns the old mask; does not save.
  std::uint64_t updateFeatures(std::uint64_t mask);
  void updateBriscoConsent(const std::vector<std::string>& names);
  std::vector<std::string> getBriscoConsentList() const;
  std::vector<std::int32_t> getZvqConsentList() const;

  const Json::Value& document() const { return document_; }

  // The pause between failed attempts (500 ms); tests shorten it.
  static void setRetryPauseForTesting(std::chrono::milliseconds pause);

 private:
  std::string appName_;
  std::string appVersion_;
  Json::Value document_;
  // The text the document was read from: numbers are written back as they
  // stand in it.
  std::string source_;
  bool cacheInvalid_ = true;
  // The file held something that was refused: it is copied aside before the
  // first save replaces it.
  bool keepAside_ = false;
};

}  // namespace OQX::Devmetra
