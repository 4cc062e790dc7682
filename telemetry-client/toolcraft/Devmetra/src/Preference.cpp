#include "toolcraft/Devmetra/src/Preference.h"

#include <atomic>
#include <thread>

#include <toolcraft/deskmetrics/core/AppDataDirs.h>
#include <toolcraft/deskmetrics/os/OsFile.h>

namespace OQX::Devmetra {
namespace {

constexpr const char* kVersion = "2.0";
std::atomic<std::int64_t> retryPauseMillis{500};

// The file layer's read raises on some unreadable files (a folder in the
// file's place); here that is one more failed attempt.
RetSharedPtr<std::string> readWhole(const umz_os_handle_ptr& handle) {
  try {
    return osFileReadWholeFile(handle);
  } catch (const std::exception& e) {
    return UMZ_MAKE_ERROR(Error::FileSystem, std::string("Couldn't read file: ") + e.what());
  }
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(retryPauseMillis.load())); }

}  // namespace

void Preference::setRetryPauseForTesting(std::chrono::milliseconds p) { retryPauseMillis = p.count(); }

bool getPreferenceFilePath(const std::string& appName, std::string& path) {
  try {
    auto dir = getLocalAppDataSubDir(appName);
    if (!dir.success()) return false;
    path = dir.get() + "/" + appName + ".json";
    return true;
  } catch (const umz_exception&) {
    // No application-data folder at all.
    return false;
  }
}

Preference::Preference(std::string appName, std::string appVersion)
    : appName_(std::move(appName)), appVersion_(std::move(appVersion)) {
  bool parsed = false;
  for (int attempt = 0; attempt < 3 && !parsed; ++attempt) {
    std::string path;
    if (!getPreferenceFilePath(appName_, path)) {
      pause();
      continue;
    }
    auto handle = osFileOpen(path, false);
    if (!handle.success()) {
      pause();
      continue;
    }
    RetSharedPtr<std::string> text = readWhole(handle.get());
    if (!text.success()) continue;
    // Each attempt starts from an empty document, so a failed parse leaves
    // nothing half read behind.
    Json::Value document;
    Json::Reader reader;
    if (!reader.parse(*text.get(), document, true)) continue;
    document_ = std::move(document);
    cacheInvalid_ = false;
    parsed = true;
  }
  if (parsed) {
    const bool current = document_.isObject() && document_["feature_flags_version"].isString() &&
                         document_["feature_flags_version"].asString() == kVersion;
    if (!current) {
      document_ = Json::Value();
      cacheInvalid_ = true;
    }
  }
  document_["app_name"] = appName_;
  document_["app_version"] = appVersion_;
  document_["feature_flags_version"] = kVersion;
}

bool Preference::saveToDisk() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string path;
    if (!getPreferenceFilePath(appName_, path)) {
      pause();
      continue;
    }
    auto handle = osFileOpen(path, true);
    if (!handle.success()) {
      pause();
      continue;
    }
    const std::string text = Json::StyledWriter().write(document_);
    auto written = osFileWriteWholeFile(handle.get(), text.data(), text.size());
    if (!written.success()) {
      pause();
      continue;
    }
    auto flushed = osFileFlush(handle.get());
    if (!flushed.success()) continue;
    return true;
  }
  return false;
}

std::uint64_t Preference::features(std::uint64_t mask) const {
  if (!document_.isObject() || !document_.isMember("feature_flags")) return 0;
  const Json::Value& flags = document_["feature_flags"];
  if (!flags.isIntegral()) return 0;
  return flags.asUInt64() & mask;
}

std::uint64_t Preference::updateFeatures(std::uint64_t mask) {
  const std::uint64_t old = features(~std::uint64_t(0));
  document_["feature_flags"] = Json::UInt64(mask);
  document_["feature_flags_version"] = kVersion;
  cacheInvalid_ = false;
  return old;
}

void Preference::updateBriscoConsent(const std::vector<std::string>& names) {
  Json::Value& list = document_["consented_brisco_events"];
  if (!list.isNull() && !list.isArray()) list = Json::Value(Json::arrayValue);
  list.clear();
  for (const std::string& name : names) list.append(name);
}

std::vector<std::string> Preference::getBriscoConsentList() const {
  std::vector<std::string> names;
  if (!document_.isObject() || !document_.isMember("consented_brisco_events")) return names;
  const Json::Value& list = document_["consented_brisco_events"];
  if (!list.isArray()) return names;
  for (const Json::Value& v : list) {
    if (v.isString()) names.push_back(v.asString());
  }
  return names;
}

std::vector<std::int32_t> Preference::getZvqConsentList() const {
  std::vector<std::int32_t> ids;
  if (!document_.isObject() || !document_.isMember("consented_zvq_events")) return ids;
  const Json::Value& list = document_["consented_zvq_events"];
  if (!list.isArray()) return ids;
  for (const Json::Value& v : list) {
    if (v.isInt()) ids.push_back(v.asInt());
  }
  return ids;
}

}  // namespace OQX::Devmetra
