/*
 * Turns the server's schema document into lookup tables and answers from them which categories and
 * which setting an item has. load fills the tables; each lookup first turns a name or marker id
 * into the key the server used, plain or hashed, and then searches with that key. An item reaches
 * its setting in two steps, from key to categories in events_ and from category to setting in
 * categorySettings_. The salt and the capability level decide the form of the keys, so lookups are
 * meaningful only after load.
 */
#include "toolcraft/Devmetra/src/PrivacyCollectionSchema.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include <toolcraft/deskmetrics/core/Error.h>

namespace {

// Hashes the three parts as one run of bytes with no separator, so "ab" + "c" and "a" + "bc" give
// the same digest. Each byte becomes two digits, high half first: 0xAF is written "af".
std::string sha256Hex(const std::string& a, const std::string& b, const std::string& c) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), c.data(), c.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string computeEventHash(const std::string& text, const std::string& salt) {
  return sha256Hex(text, salt, std::string());
}

void PrivacyCollectionSchema::load(const Json::Value& document) {
  digest_ = document["digest"].asString();
  timestamp_ = document["timestamp"].asUInt64();
  if (document.isMember("salt")) salt_ = document["salt"].asString();
  if (document.isMember("digest_algorithm")) digestAlgorithm_ = document["digest_algorithm"].asString();
  capabilities_ = document["capabilities"].asInt();
  if (!salt_.empty() && digestAlgorithm_.empty()) {
    UMZ_LOG_FATAL("false", "Schema contains salt value but is missing digest_algorithm");
    return;
  }
  if (document.isMember("settings_to_categories")) {
    const Json::Value& settings = document["settings_to_categories"];
    // Built aside and moved in at the end, so an error thrown while reading leaves the previous
    // map whole.
    std::unordered_map<std::int32_t, std::string> fresh;
    for (const std::string& name : settings.getMemberNames()) {
      const Json::Value& list = settings[name];
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        std::int32_t category = list[i].asInt();
        // emplace does not overwrite, so a category listed twice keeps the setting it was first
        // given.
        if (!fresh.emplace(category, name).second) {
          UMZ_LOG_FATAL("false", "Category ($category) is associated with multiple settings, which is undefined behavior");
        }
      }
    }
    categorySettings_ = std::move(fresh);
  }
  const Json::Value& allowed = document["allowed_events"];
  if (allowed.isArray()) {
    for (Json::ArrayIndex i = 0; i < allowed.size(); ++i) {
      const Json::Value& event = allowed[i];
      std::string identifier = event["identifier"].asString();
      const Json::Value& categories = event["categories"];
      // Categories add to those already known for the identifier. One with an empty list gets no
      // entry here and so counts as unknown.
      for (Json::ArrayIndex j = 0; j < categories.size(); ++j) events_[identifier].insert(categories[j].asInt());
      const Json::Value& extra = event["extra_data_categories"];
      // Recorded only when there is exactly one purpose, because the table serves to answer
      // whether an item has a single, given purpose.
      if (extra.isObject() && extra["granular"].isArray() && extra["granular"].size() == 1) {
        granularPurposes_[identifier] = extra["granular"][0].asString();
      }
    }
  }
  // With settings {"A": [1, 2], "B": [3]}, an event in categories 1 and 2 maps to A alone, while
  // one in 1 and 3 maps to two settings and is reported. Categories without a setting do not
  // count. This check has to follow the filling of both tables.
  for (const auto& [identifier, categories] : events_) {
    std::set<std::string> settings;
    for (std::int32_t c : categories) {
      auto it = categorySettings_.find(c);
      if (it != categorySettings_.end()) settings.insert(it->second);
    }
    if (settings.size() >= 2) {
      UMZ_LOG_FATAL("false", "Categories for event $identifier map to multiple settings");
      break;
    }
  }
  if (document.isMember("embargo_window_ms")) embargoWindowMs_ = document["embargo_window_ms"].asUInt64();
}

std::string PrivacyCollectionSchema::briscoKey(const std::string& name) const {
  return salt_.empty() ? name : computeEventHash(name, salt_);
}

std::string PrivacyCollectionSchema::zvqKey(std::int32_t markerId) const {
  std::string decimal = std::to_string(markerId);
  // Marker keys are hashed from capability level 8 on, unlike event names, for which a salt is
  // enough. With a salt, marker 42 is looked up as "42" at level 7 and as the digest of "42" plus
  // the salt at level 8.
  return (capabilities_ >= 8 && !salt_.empty()) ? computeEventHash(decimal, salt_) : decimal;
}

std::set<std::int32_t> PrivacyCollectionSchema::categoriesOf(const std::string& key) const {
  auto it = events_.find(key);
  return it == events_.end() ? std::set<std::int32_t>() : it->second;
}

std::string PrivacyCollectionSchema::settingOf(const std::string& key) const {
  auto it = events_.find(key);
  if (it == events_.end() || it->second.empty()) return std::string();
  // The set is ordered, so this takes the smallest category and lets it speak for the item; the
  // others are not consulted.
  auto setting = categorySettings_.find(*it->second.begin());
  return setting == categorySettings_.end() ? std::string() : setting->second;
}

std::set<std::int32_t> PrivacyCollectionSchema::getBriscoEventCategories(const std::string& name) const {
  return categoriesOf(briscoKey(name));
}
std::string PrivacyCollectionSchema::getBriscoEventSetting(const std::string& name) const {
  return settingOf(briscoKey(name));
}
std::set<std::int32_t> PrivacyCollectionSchema::getZVQCategories(std::int32_t markerId) const {
  return categoriesOf(zvqKey(markerId));
}
std::string PrivacyCollectionSchema::getZVQSetting(std::int32_t markerId) const {
  return settingOf(zvqKey(markerId));
}

std::string PrivacyCollectionSchema::getPurposeHash(const std::string& identifier, const std::string& purpose) const {
  // The identifier is part of the digest, so the same purpose gives a different value for each
  // item.
  if (capabilities_ >= 8 && !salt_.empty()) return sha256Hex(purpose, identifier, salt_);
  return purpose;
}

// Needs both forms of the identifier: key finds the stored purpose and may itself be a digest,
// while plain goes into the expected purpose digest. An item with no recorded purpose compares as
// an empty string, which never equals the expected value, so the answer is false.
bool PrivacyCollectionSchema::personalizationOnly(const std::string& key, const std::string& plain) const {
  if (capabilities_ < 8) return false;
  std::string expected = getPurposeHash(plain, "Personalization");
  auto it = granularPurposes_.find(key);
  return (it == granularPurposes_.end() ? std::string() : it->second) == expected;
}

bool PrivacyCollectionSchema::getIsBriscoPersonalizationPurposeOnly(const std::string& name) const {
  return personalizationOnly(briscoKey(name), name);
}
bool PrivacyCollectionSchema::getIsZVQPersonalizationPurposeOnly(std::int32_t markerId) const {
  return personalizationOnly(zvqKey(markerId), std::to_string(markerId));
}
