#pragma once
// The server's statement of which telemetry items may be collected and under
// which setting each falls. Items can be keyed by a salted SHA-256 digest of
// their identifier; lookups then compute the same digest.
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include <json/json.h>

// SHA-256 over text then salt, as 64 lower-case hexadecimal characters.
std::string computeEventHash(const std::string& text, const std::string& salt);

class PrivacyCollectionSchema {
 public:
  // Raises the JSON library's error on a value of the wrong type.
  void load(const Json::Value& document);

  std::set<std::int32_t> getBriscoEventCategories(const std::string& name) const;
  std::string getBriscoEventSetting(const std::string& name) const;
  std::set<std::int32_t> getZVQCategories(std::int32_t markerId) const;
  std::string getZVQSetting(std::int32_t markerId) const;
  std::string getPurposeHash(const std::string& identifier, const std::string& purpose) const;
  bool getIsBriscoPersonalizationPurposeOnly(const std::string& name) const;
  bool getIsZVQPersonalizationPurposeOnly(std::int32_t markerId) const;

 private:
  std::string briscoKey(const std::string& name) const;
  std::string zvqKey(std::int32_t markerId) const;
  std::set<std::int32_t> categoriesOf(const std::string& key) const;
  std::string settingOf(const std::string& key) const;
  bool personalizationOnly(const std::string& key, const std::string& plain) const;

  std::unordered_map<std::string, std::set<std::int32_t>> events_;
  std::unordered_map<std::int32_t, std::string> categorySettings_;
  std::unordered_map<std::string, std::string> granularPurposes_;
  std::string salt_;
  std::string digest_;
  std::string digestAlgorithm_;
  std::uint64_t timestamp_ = 0;
  std::uint64_t embargoWindowMs_ = 0;
  std::int32_t capabilities_ = 0;
};
