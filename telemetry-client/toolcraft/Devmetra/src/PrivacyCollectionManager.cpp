/*
 * Downloads the privacy schema and strips outgoing batches down to the events that it and the
 * user's consent allow. init runs fetch on a detached thread, which fills schema_ and then raises
 * ready_; filterFlush puts each well-formed event to one of the two isAllowed methods. Storing
 * ready_ with release order and reading it with acquire order makes the loaded schema visible to
 * the flushing thread. The consent sets have no lock of their own, so their writes go through the
 * analytics dispatch queue.
 */
#include "toolcraft/Devmetra/src/PrivacyCollectionManager.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <toolcraft/deskmetrics/async/Async.h>

#include "network/NetworkRequestConfig.h"
#include "network/SessionNetworker.h"
#include "toolcraft/deskmetrics/session/Session.h"

PrivacyCollectionManager::PrivacyCollectionManager(PrivacySettings settings) : settings_(std::move(settings)) {}

// The thread holds a bare this, so the object must outlive the download. A caller can ensure that
// by letting ready own a shared pointer to the manager, since ready lives until fetch returns.
void PrivacyCollectionManager::init(std::function<void()> ready) {
  std::thread([this, ready = std::move(ready)]() mutable { fetch(std::move(ready)); }).detach();
}

void PrivacyCollectionManager::fetch(std::function<void()> ready) {
  try {
    std::shared_ptr<umz::session::Session> session =
        settings_.session ? settings_.session() : umz::session::Session::getSystemSession();
    if (!session) throw std::runtime_error("no analytics session");
    auto config = NetworkRequestConfig::newConfig();
    config->setUrl(settings_.schemaBaseUrl + "/qzv/privacy/collection-schema/?app_id=" +
                   std::to_string(settings_.appId) + "&granular=true");
    // The upload's limits, so that a server that never answers still ends
    // the download.
    config->setConnectionTimeout(std::chrono::milliseconds(3000));
    config->setRequestTimeout(std::chrono::milliseconds(5000));
    std::shared_ptr<SessionNetworker> networker = session->get<SessionNetworker>().shared_from_this();
    auto response = networker->newFutureHttpRequestWithConfig("velmSchemaRequest", std::move(config));
    while (!response.isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<char>& bytes = response.value();
    std::string text(bytes.begin(), bytes.end());
    Json::Value document;
    Json::Reader reader;
    // A wrongly typed value makes load throw, which skips the store below and leaves the filter
    // holding batches back.
    if (reader.parse(text, document, true)) schema_.load(document);
    ready_.store(true, std::memory_order_release);
  } catch (const std::exception&) {
    ready_.store(false, std::memory_order_release);
  }
  // Runs after ready_ is stored, and after a failure too, so the callback has to ask isReady() for
  // the outcome.
  ready();
}

void PrivacyCollectionManager::teardown() { ready_.store(false, std::memory_order_release); }

void PrivacyCollectionManager::setBriscoConsentList(std::vector<std::string> names) {
  _dispatch_async(
      [this, names = std::move(names)] { consentedBrisco_ = std::set<std::string>(names.begin(), names.end()); },
      __FILE__, __LINE__);
}

void PrivacyCollectionManager::setZvqConsentList(std::vector<std::int32_t> ids) {
  _dispatch_async(
      [this, ids = std::move(ids)] {
        // A leading 0 stands for every marker: {0, 5} consents to all of them, {5, 0} just to
        // those two ids.
        if (!ids.empty() && ids.front() == 0) {
          allMarkersConsented_ = true;
          consentedZvq_.clear();
        } else {
          allMarkersConsented_ = false;
          consentedZvq_ = std::set<std::int32_t>(ids.begin(), ids.end());
        }
      },
      __FILE__, __LINE__);
}

bool PrivacyCollectionManager::isAllowedBriscoEvent(const std::string& name) const {
  if (!isReady()) return false;
  std::string setting = schema_.getBriscoEventSetting(name);
  // An event without a setting is refused before consent is looked at, so consent cannot let in
  // what the schema leaves out.
  if (setting.empty()) return false;
  if (consentedBrisco_.count(name)) return true;
  return setting == "ESSENTIAL";
}

bool PrivacyCollectionManager::isAllowedZvqMarkerId(std::int32_t id) const {
  if (!isReady()) return false;
  bool consented = allMarkersConsented_ || consentedZvq_.count(id) > 0;
  std::string setting = schema_.getZVQSetting(id);
  if (setting.empty()) return false;
  if (consented) return true;
  return setting == "ESSENTIAL";
}

// False means "hold this batch back" and leaves it untouched; true lets it go on, either filtered
// or, when it has no message data, as it came.
bool PrivacyCollectionManager::filterFlush(Json::Value& batch) {
  if (!isReady()) return false;
  if (!batch.isObject() || !batch.isMember("message") || !batch["message"].isObject() ||
      !batch["message"].isMember("data")) {
    return true;
  }
  const Json::Value& data = batch["message"]["data"];
  Json::Value kept(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
    const Json::Value& event = data[i];
    if (!event.isObject() || !event.isMember("extra") || !event.isMember("name") || !event.isMember("time")) continue;
    std::string name = event["name"].asString();
    bool keep;
    // Marker events share the name "perf", so they are judged by their marker id; a "perf" event
    // without one is judged by name.
    if (name == "perf" && event["extra"].isObject() && event["extra"].isMember("marker_id")) {
      keep = isAllowedZvqMarkerId(event["extra"]["marker_id"].asInt());
    } else {
      keep = isAllowedBriscoEvent(name);
    }
    if (keep) kept.append(event);
  }
  batch["message"]["data"] = std::move(kept);
  return true;
}
