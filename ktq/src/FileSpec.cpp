/*
 * Converts between the text forms of a file location (plain path, URI, JSON) and the fields of a
 * FileSpec, and derives display names and a hash from them. fromPathJsonUri is the main entry: it
 * decides which form it was given, and sends URIs through the FileHandlerFactory, so that a
 * handler can apply its own parsing. The generic route back is parseUri(), which splits the URI,
 * decodes the path into a single chunk and puts the query parameters in extras.
 */
#include "ktq/FileSpec.h"

#include <rapidjson/document.h>

#include <cctype>
#include <cstring>

#include "ktq/DataLayout.h"
#include "ktq/ErrorCode.h"
#include "ktq/FileHandlerFactory.h"
#include "ktq/helpers/JsonReader.h"
#include "ktq/helpers/Strings.h"
#include "ktq/helpers/XXH64Digester.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "FileHandler");

namespace ktq {

namespace {

constexpr const char* kStorageKey = "storage";
constexpr const char* kFilenameKey = "filename";
constexpr const char* kSourceUriKey = "source_uri";
constexpr const char* kChunksKey = "chunks";
constexpr const char* kChunkSizesKey = "chunk_sizes";

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Paths of up to 40 characters stay as they are. Longer ones become 43 characters: the first 18,
// three dots and the last 22, so a 100-character path keeps both its root and its file name end.
std::string shortenPath(const std::string& path) {
  if (path.size() < 41) {
    return path;
  }
  return path.substr(0, 18) + "..." + path.substr(path.size() - 22);
}

// Returns a pointer into the given text, so the string must outlive its use.
const char* skipByteOrderMark(const std::string& text) {
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    return text.c_str() + 3;
  }
  return text.c_str();
}

}  // namespace

void FileSpec::clear() {
  fileHandlerName.clear();
  fileName.clear();
  uri.clear();
  chunks.clear();
  chunkSizes.clear();
  extras.clear();
}

// Fails only if the text doesn't parse or isn't an object, and then leaves the spec cleared.
// Missing members, or members of the wrong type, count as empty. Other string members become
// extras, and those of other types are dropped.
bool FileSpec::fromJson(const std::string& jsonStr) {
  rapidjson::Document document;
  const char* text = skipByteOrderMark(jsonStr);
  if (!helpers::parseJson(document, text, std::strlen(text)) || !document.IsObject()) {
    clear();
    return false;
  }
  // Read through a const view: its member iterators compare without C++20's
  // reversed-operator ambiguity.
  const rapidjson::Value& root = document;
  auto stringMember = [&root](const char* key) {
    auto member = root.FindMember(key);
    if (member != root.MemberEnd() && member->value.IsString()) {
      return std::string(member->value.GetString(), member->value.GetStringLength());
    }
    return std::string();
  };
  fileName = stringMember(kFilenameKey);
  fileHandlerName = stringMember(kStorageKey);
  uri = stringMember(kSourceUriKey);
  extras.clear();
  for (auto member = root.MemberBegin(); member != root.MemberEnd(); ++member) {
    if (!member->value.IsString()) {
      continue;
    }
    std::string key(member->name.GetString(), member->name.GetStringLength());
    if (key == kChunksKey || key == kStorageKey || key == kFilenameKey || key == kSourceUriKey) {
      continue;
    }
    // With a repeated key, emplace keeps the first value.
    extras.emplace(key, std::string(member->value.GetString(), member->value.GetStringLength()));
  }
  chunks.clear();
  auto chunkList = root.FindMember(kChunksKey);
  if (chunkList != root.MemberEnd() && chunkList->value.IsArray()) {
    for (const auto& chunk : chunkList->value.GetArray()) {
      if (chunk.IsString()) {
        chunks.emplace_back(chunk.GetString(), chunk.GetStringLength());
      }
    }
  }
  chunkSizes.clear();
  auto sizeList = root.FindMember(kChunkSizesKey);
  if (sizeList != root.MemberEnd() && sizeList->value.IsArray()) {
    for (const auto& size : sizeList->value.GetArray()) {
      if (size.IsInt64()) {
        chunkSizes.push_back(size.GetInt64());
      }
    }
  }
  return true;
}

std::string FileSpec::toJson() const {
  rapidjson::Document document;
  document.SetObject();
  auto& allocator = document.GetAllocator();
  // Copies the string into the document's allocator. The key constants can use StringRef without a
  // copy because they live as long as the program.
  auto text = [&allocator](const std::string& s) { return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), allocator); };
  if (!chunks.empty()) {
    rapidjson::Value list(rapidjson::kArrayType);
    for (const auto& chunk : chunks) {
      list.PushBack(text(chunk), allocator);
    }
    document.AddMember(rapidjson::StringRef(kChunksKey), list, allocator);
  }
  if (!chunkSizes.empty()) {
    rapidjson::Value list(rapidjson::kArrayType);
    for (int64_t size : chunkSizes) {
      list.PushBack(rapidjson::Value(size), allocator);
    }
    document.AddMember(rapidjson::StringRef(kChunkSizesKey), list, allocator);
  }
  if (!fileHandlerName.empty()) {
    document.AddMember(rapidjson::StringRef(kStorageKey), text(fileHandlerName), allocator);
  }
  if (!fileName.empty()) {
    document.AddMember(rapidjson::StringRef(kFilenameKey), text(fileName), allocator);
  }
  if (!uri.empty()) {
    document.AddMember(rapidjson::StringRef(kSourceUriKey), text(uri), allocator);
  }
  for (const auto& [key, value] : extras) {
    document.AddMember(text(key), text(value), allocator);
  }
  return jDocumentToJsonString(document);
}

// Turns "a%20b" into "a b". A '%' without two hex digits after it is kept as it stands, and '+' is
// not turned into a space. On failure, out holds what was decoded up to that point.
int FileSpec::urldecode(const std::string& in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size() + 0 && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    }
    // The signed comparison rejects control characters and also bytes from 0x80 up, which are
    // negative here: "%C3" becomes -61 and fails just as "%0A" does.
    if (static_cast<signed char>(c) < 32) {
      PINDLE_LOG_WARNING(kChannel, "Invalid character while decoding input: {} in {}", c, in);
      return INVALID_URI_CHARACTER;
    }
    out.push_back(c);
  }
  return SUCCESS;
}

// Splits on '=' before decoding, so a value can contain that sign only in escaped form: "k=a%3Db"
// gives the value "a=b", while "k=a=b" is refused. An empty key or an empty value is an error.
int FileSpec::decodeQuery(const std::string& query, std::string& outKey, std::string& outValue) {
  const size_t equal = query.find('=');
  if (query.empty() || equal == std::string::npos) {
    PINDLE_LOG_WARNING(kChannel, "'=' doesn't exist in query: {}", query);
    return INVALID_URI_FORMAT;
  }
  if (equal == 0) {
    PINDLE_LOG_WARNING(kChannel, "Key doesn't exist in query: {}", query);
    return INVALID_URI_FORMAT;
  }
  const std::string rawKey = query.substr(0, equal);
  int status = urldecode(rawKey, outKey);
  if (status != SUCCESS) {
    PINDLE_LOG_WARNING(kChannel, "Failed to decode key in query {} : {}", rawKey, query);
    return status;
  }
  const std::string rawValue = query.substr(equal + 1);
  if (rawValue.empty()) {
    PINDLE_LOG_WARNING(kChannel, "Value doesn't exist in query: {}", query);
    return INVALID_URI_FORMAT;
  }
  if (rawValue.find('=') != std::string::npos) {
    PINDLE_LOG_WARNING(kChannel, "More than one '=' in query: {}", query);
    return INVALID_URI_FORMAT;
  }
  status = urldecode(rawValue, outValue);
  if (status != SUCCESS) {
    PINDLE_LOG_WARNING(kChannel, "Failed to decode value in query {} : {}", rawValue, query);
    return status;
  }
  return SUCCESS;
}

int FileSpec::parseUri(const std::string& uri, std::string& outScheme, std::string& outPath,
                       std::map<std::string, std::string>& outQueryParams) {
  outScheme.clear();
  outPath.clear();
  outQueryParams.clear();
  const size_t colon = uri.find(':');
  if (colon == 0) {
    PINDLE_LOG_ERROR(kChannel, "Schema doesn't exist in uri before ':': {}", uri);
    return INVALID_URI_FORMAT;
  }
  if (colon != std::string::npos) {
    if (!std::isalpha(static_cast<unsigned char>(uri[0]))) {
      PINDLE_LOG_ERROR(kChannel, "Schema of URI '{}' should start with a letter", uri);
      return INVALID_URI_FORMAT;
    }
    // As '?' is no scheme character, a colon that passes this loop comes before any '?'. The shape
    // check and the path extraction below depend on that order.
    for (size_t i = 1; i < colon; ++i) {
      if (!isSchemeCharacter(uri[i])) {
        PINDLE_LOG_ERROR(kChannel, "Schema contains an invalid character {}: {}", static_cast<int>(static_cast<uint8_t>(uri[i])), uri);
        return INVALID_URI_FORMAT;
      }
    }
  }
  const size_t question = uri.find('?');
  // A URI needs a non-empty path. "ab:?k=1" fails because '?' at 3 is not greater than 2 + 1,
  // while "ab:c?k=1" passes. Without a scheme, a '?' with text before it is required.
  bool shapeOk;
  if (colon != std::string::npos) {
    shapeOk = question != std::string::npos ? question > colon + 1 : colon < uri.size() - 1;
  } else {
    shapeOk = question != std::string::npos && question >= 1;
  }
  if (!shapeOk) {
    PINDLE_LOG_ERROR(kChannel, "Cannot parse input string '{}'. This is not a URI.", uri);
    return INVALID_URI_FORMAT;
  }
  if (question != std::string::npos && question + 1 < uri.size()) {
    const std::string query = uri.substr(question + 1);
    size_t start = 0;
    while (start < query.size()) {
      size_t end = query.find_first_of("&;", start);
      if (end == std::string::npos) {
        end = query.size();
      }
      std::string key, value;
      // A bad parameter is skipped and doesn't fail the URI, so "a=1&&b=2" still yields both. For
      // a repeated key the last value wins.
      if (decodeQuery(query.substr(start, end - start), key, value) == SUCCESS) {
        outQueryParams[key] = value;
      }
      start = end + 1;
    }
  }
  const size_t pathStart = colon != std::string::npos ? colon + 1 : 0;
  const size_t pathEnd = question != std::string::npos ? question : uri.size();
  const std::string rawPath = uri.substr(pathStart, pathEnd - pathStart);
  if (colon != std::string::npos) {
    outScheme = uri.substr(0, colon);
  }
  if (urldecode(rawPath, outPath) != SUCCESS) {
    PINDLE_LOG_ERROR(kChannel, "Path contains invalid character {}", rawPath);
    outScheme.clear();
    outPath.clear();
    outQueryParams.clear();
    return INVALID_URI_CHARACTER;
  }
  return SUCCESS;
}

// Tries the forms in order: JSON if the text starts with '{', then a URI with a scheme, then a
// path with a query, then a plain path. The spec is cleared first, so an empty input leaves it
// empty.
int FileSpec::fromPathJsonUri(const std::string& pathJsonUri, const std::string& defaultFileHandlerName) {
  clear();
  if (pathJsonUri.empty()) {
    return INVALID_PARAMETER;
  }
  if (pathJsonUri[0] == '{') {
    return fromJson(pathJsonUri) ? SUCCESS : FILEPATH_PARSE_ERROR;
  }
  const size_t colon = pathJsonUri.find(':');
  // The scheme needs at least two characters, so a drive letter as in "C:/data" is treated as a
  // path.
  bool isUri = colon != std::string::npos && colon >= 2 && std::isalpha(static_cast<unsigned char>(pathJsonUri[0]));
  for (size_t i = 1; isUri && i < colon; ++i) {
    isUri = isSchemeCharacter(pathJsonUri[i]);
  }
  if (isUri) {
    fileHandlerName = pathJsonUri.substr(0, colon);
    uri = pathJsonUri;
    return FileHandlerFactory::getInstance().parseUri(*this, colon);
  }
  fileHandlerName = defaultFileHandlerName.empty() ? "diskfile" : defaultFileHandlerName;
  const size_t question = pathJsonUri.find('?');
  // A '?' may also be part of a file name, so it counts as a query only if a letter follows and an
  // '=' comes after at least one key character. For "/a/b?x=1" the '?' is at 4 and the '=' at 6,
  // which is just enough. If parsing fails, the whole text is used as a plain path.
  if (question != std::string::npos && question >= 2 && question + 1 < pathJsonUri.size() &&
      std::isalpha(static_cast<unsigned char>(pathJsonUri[question + 1]))) {
    const size_t equal = pathJsonUri.find('=', question);
    if (equal != std::string::npos && equal >= question + 2) {
      uri = pathJsonUri;
      if (FileHandlerFactory::getInstance().parseUri(*this, 0) == SUCCESS) {
        return SUCCESS;
      }
      uri.clear();
    }
  }
  chunks = {pathJsonUri};
  return SUCCESS;
}

int FileSpec::parseUri() {
  fileName.clear();
  // Creates exactly one chunk, because the call below writes the decoded path through a reference
  // to chunks[0].
  chunks = {std::string()};
  chunkSizes.clear();
  return parseUri(uri, fileHandlerName, chunks[0], extras);
}

// An empty name counts too: the generic parser leaves it empty when the URI has no scheme.
bool FileSpec::isDiskFile() const { return fileHandlerName.empty() || fileHandlerName == "diskfile"; }

// Returns a reference to a shared empty string if the name is absent, so a caller can't tell a
// missing extra from an empty one. A found reference is valid only while that entry stays in
// extras.
const std::string& FileSpec::getExtra(const std::string& name) const {
  static const std::string kEmpty;
  auto found = extras.find(name);
  return found != extras.end() ? found->second : kEmpty;
}

bool FileSpec::getExtraAsBool(const std::string& name, bool defaultValue) const {
  bool value = defaultValue;
  return helpers::getBool(extras, name, value) ? value : defaultValue;
}

// Picks the most readable form available: the URI, the bare path of a simple disk file, the
// storage with a name, and finally JSON with shortened chunk paths. The result is for display:
// that last form leaves out extras and chunk sizes.
std::string FileSpec::getEasyPath() const {
  if (!uri.empty()) {
    return fileName.empty() ? uri : "uri: " + uri + ", name: " + fileName;
  }
  if ((fileHandlerName.empty() || fileHandlerName == "diskfile") && chunks.size() == 1 && extras.empty()) {
    return chunks[0];
  }
  if (!fileName.empty() && !fileHandlerName.empty()) {
    return "storage: " + fileHandlerName + ", name: " + fileName;
  }
  if (chunks.size() == 1 && !fileHandlerName.empty()) {
    return "storage: " + fileHandlerName + ", name: " + pindle::system_utils::os::getFilename(chunks[0]);
  }
  FileSpec brief;
  brief.fileHandlerName = fileHandlerName;
  brief.fileName = fileName;
  for (const auto& chunk : chunks) {
    brief.chunks.push_back(shortenPath(chunk));
  }
  return brief.toJson();
}

std::string FileSpec::getSourceLocation() const {
  if (uri.empty() || fileHandlerName.empty()) {
    return fileHandlerName;
  }
  if (fileHandlerName == "diskfile") {
    return "diskfile";
  }
  const size_t colon = uri.find(':');
  if (colon == std::string::npos) {
    return uri;
  }
  size_t end = colon + 1;
  while (end < uri.size() && uri[end] == '/') {
    ++end;
  }
  // The first character after the slashes is taken whatever it is; the loop below then stops at
  // the first one outside its set, such as '/' or ':'.
  if (end < uri.size()) {
    ++end;
  }
  while (end < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[end])) || uri[end] == '-' ||
                              uri[end] == '.' || uri[end] == '_')) {
    ++end;
  }
  return uri.substr(0, end);
}

// Each string is hashed with its terminating zero, so the chunks "ab", "c" and "a", "bc" feed
// different bytes. The order of fields and chunks matters, and changing it would change the hash
// of the same spec. The extras come from a sorted map, so the order in which they were added has
// no effect.
std::string FileSpec::getXXHash() const {
  XXH64Digester digester;
  digester.ingest(fileHandlerName.c_str(), fileHandlerName.size() + 1);
  digester.ingest(fileName.c_str(), fileName.size() + 1);
  digester.ingest(uri.c_str(), uri.size() + 1);
  for (const auto& chunk : chunks) {
    digester.ingest(chunk.c_str(), chunk.size() + 1);
  }
  for (const auto& [key, value] : extras) {
    digester.ingest(key.c_str(), key.size() + 1);
    digester.ingest(value.c_str(), value.size() + 1);
  }
  for (int64_t size : chunkSizes) {
    digester.ingest(&size, sizeof(size));
  }
  return digester.digestToString();
}

}  // namespace ktq
