#pragma once
// The privacy filter of outgoing batches: it downloads the privacy
// collection schema on a thread of its own and then drops every event that
// the schema does not list with a setting, or that is neither essential nor
// consented to. Until the schema is there it holds every batch back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "toolcraft/Devmetra/src/PrivacyCollectionSchema.h"

namespace umz::session {
class Session;
}

struct PrivacySettings {
  // "https://host[:port][/prefix]"; the schema is fetched from base +
  // "/qzv/privacy/collection-schema/?app_id=<appId>&granular=true".
  std::string schemaBaseUrl;
  std::uint64_t appId = 0;
  // Unset, the bootstrapped system session.
  std::function<std::shared_ptr<umz::session::Session>()> session;
};

class PrivacyCollectionManager {
 public:
  explicit PrivacyCollectionManager(PrivacySettings settings = PrivacySettings());

  // Starts the download on a detached thread; ready runs on it once the
  // download ended, whatever its outcome.
  void init(std::function<void()> ready);
  void teardown();
  bool filterFlush(Json::Value& batch);
  // Both are applied on the analytics dispatch queue, never during a flush.
  void setBriscoConsentList(std::vector<std::string> names);
  void setZvqConsentList(std::vector<std::int32_t> ids);
  bool isAllowedBriscoEvent(const std::string& name) const;
  bool isAllowedZvqMarkerId(std::int32_t id) const;
  bool isReady() const { return ready_.load(std::memory_order_acquire); }

  const PrivacyCollectionSchema& schema() const { return schema_; }

 private:
  void fetch(std::function<void()> ready);

  PrivacySettings settings_;
  PrivacyCollectionSchema schema_;
  std::set<std::string> consentedBrisco_;
  std::set<std::int32_t> consentedZvq_;
  std::atomic<bool> ready_{false};
  bool allMarkersConsented_ = false;
};
