#include "toolcraft/Devmetra/src/Preference.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <Logging/oqxlog.h>
#include <toolcraft/deskmetrics/core/AppDataDirs.h>
#include <toolcraft/deskmetrics/os/OsFile.h>

namespace OQX::Devmetra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = "2.0";
std::atomic<std::int64_t> retryPauseMillis{500};
oqxlog::Channel preferenceChannel("Preference");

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

// The text a number of the document had in `source`, the file it was read
// from; empty for a number the client set itself (it has no place in the
// file) or one that no longer is what that text says.
std::string writtenNumber(const Json::Value& number, const std::string& source) {
  const std::size_t start = std::size_t(number.getOffsetStart());
  const std::size_t limit = std::size_t(number.getOffsetLimit());
  if (limit <= start || limit > source.size()) return std::string();
  std::string text = source.substr(start, limit - start);
  Json::Value again;
  if (!Json::Reader().parse(text, again, false) || !again.isNumeric() || !(again == number)) return std::string();
  return text;
}

// Replaces each number of `value` that keeps its text from `source` with a
// marker text (`prefix`, its index, "@"), and collects those texts.
void markNumbers(Json::Value& value, const std::string& source, const std::string& prefix,
                 std::vector<std::string>& texts) {
  if (value.isObject() || value.isArray()) {
    for (auto it = value.begin(); it != value.end(); ++it) markNumbers(*it, source, prefix, texts);
    return;
  }
  if (!value.isNumeric()) return;
  std::string text = writtenNumber(value, source);
  if (text.empty()) return;
  Json::Value marker(prefix + std::to_string(texts.size()) + "@");
  // The marker takes the number's comments (and its place) in the output.
  for (auto placement : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
    if (value.hasComment(placement)) marker.setComment(value.getComment(placement), placement);
  }
  value = std::move(marker);
  texts.push_back(std::move(text));
}

// The styled form, with every number read from `source` written as it stood
// there: the JSON library would write 0.1 as 0.10000000000000001, -0 as 0 and
// 1e20 as 1e+20. The numbers are written as marker texts first, then the
// markers replaced; the markers' prefix is one that the text does not hold
// anywhere else.
std::string styledText(const Json::Value& document, const std::string& source) {
  const std::string plain = styledText(document);
  if (source.empty()) return plain;
  std::string prefix;
  for (unsigned n = 0; prefix.empty() || plain.find(prefix) != std::string::npos; ++n) {
    prefix = "@number" + std::to_string(n) + "@";
  }
  Json::Value marked = document;
  std::vector<std::string> texts;
  markNumbers(marked, source, prefix, texts);
  if (texts.empty()) return plain;
  std::string text = styledText(marked);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  const std::string quotedPrefix = "\"" + prefix;
  for (std::size_t at = text.find(quotedPrefix); at != std::string::npos; at = text.find(quotedPrefix, from)) {
    const std::size_t digits = at + quotedPrefix.size();
    const std::size_t end = text.find("@\"", digits);
    const std::size_t index = std::stoul(text.substr(digits, end - digits));
    out.append(text, from, at - from);
    out += texts[index];
    from = end + 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Copies a preference file that was refused beside itself, as
// "<name>_backup_<yymmddHHMMSS>_<n>.json" (the first free n), before it is
// replaced. True when it was kept, or when there is no file left to keep.
bool keepRefusedFileAside(const std::string& path) {
  const fs::path file(path);
  std::error_code ec;
  if (!fs::exists(file, ec)) return !ec;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "_backup_%y%m%d%H%M%S", &local);
  for (unsigned n = 0;; ++n) {
    const fs::path backup =
        file.parent_path() / (file.stem().string() + stamp + "_" + std::to_string(n) + file.extension().string());
    ec.clear();
    fs::copy_file(file, backup, fs::copy_options::none, ec);
    if (!ec) {
      OQXLOG_WARNING(preferenceChannel, "Kept the refused preference file as ", backup.string());
      return true;
    }
    if (ec != std::errc::file_exists) {
      OQXLOG_ERROR(preferenceChannel, "Couldn't keep the refused preference file ", path, ": ", ec.message());
      return false;
    }
  }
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
    // A file with content that is refused is kept aside before a save
    // replaces it.
    keepAside_ = !text.get()->empty();
    if (!reader.parse(*text.get(), document, true)) continue;
    document_ = std::move(document);
    source_ = std::move(*text.get());
    cacheInvalid_ = false;
    parsed = true;
  }
  if (parsed) {
    // A file of another version, or one whose known members hold values the
    // client cannot use, is treated as empty.
    if (!usableDocument(document_)) {
      document_ = Json::Value();
      source_.clear();
      cacheInvalid_ = true;
    } else {
      keepAside_ = false;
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
    // A refused file is never replaced without a copy: when none can be
    // made, it stays as it is and the save fails.
    if (keepAside_) {
      if (!keepRefusedFileAside(path)) return false;
      keepAside_ = false;
    }
    auto handle = osFileOpen(path, true);
    if (!handle.success()) {
      pause();
      continue;
    }
    const std::string text = styledText(document_, source_);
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
