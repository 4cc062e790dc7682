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

// A document of the current version whose members the client reads have
// values it can use: "feature_flags", when present, is an unsigned 64-bit
// integer. Anything else makes the file a bad one, treated as no preferences.
bool usableDocument(const Json::Value& document) {
  if (!document.isObject()) return false;
  const Json::Value& version = document["feature_flags_version"];
  if (!version.isString() || version.asString() != kVersion) return false;
  return !document.isMember("feature_flags") || document["feature_flags"].isUInt64();
}

// The styled form, members in ascending key order, three spaces per level.
// Texts are written as the bytes they hold (a control character as its
// \u escape), so member names and values the client does not understand (a
// NUL inside a name, bytes that are not UTF-8) read back exactly as they were
// read. Comments read with the file are written back.
std::string styledText(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  builder["commentStyle"] = "All";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, document) + "\n";
}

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
    // A file of another version, or one whose known members hold values the
    // client cannot use, is treated as empty.
    if (!usableDocument(document_)) {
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
    const std::string text = styledText(document_);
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
  if (!flags.isUInt64()) return 0;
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
