// What file to open or create: the handler serving it, its chunk paths, a
// display name, the URI it came from and free-form options (extras).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ktq {

struct FileSpec {
  std::string fileHandlerName;
  std::string fileName;
  std::string uri;
  std::vector<std::string> chunks;
  std::vector<int64_t> chunkSizes;
  std::map<std::string, std::string> extras;

  FileSpec() = default;
  explicit FileSpec(const std::string& path) : chunks{path} {}

  void clear();

  // Fills the record from a path, a JSON object or a URI text.
  int fromPathJsonUri(const std::string& pathJsonUri, const std::string& defaultFileHandlerName = {});
  // Completes the record from `uri` for a handler without a parser of its own.
  int parseUri();

  bool fromJson(const std::string& jsonStr);
  std::string toJson() const;

  static int parseUri(const std::string& uri, std::string& outScheme, std::string& outPath,
                      std::map<std::string, std::string>& outQueryParams);
  static int decodeQuery(const std::string& query, std::string& outKey, std::string& outValue);
  static int urldecode(const std::string& in, std::string& out);

  bool isDiskFile() const;
  const std::string& getExtra(const std::string& name) const;
  bool getExtraAsBool(const std::string& name, bool defaultValue = false) const;

  std::string getEasyPath() const;
  std::string getSourceLocation() const;
  std::string getXXHash() const;

  bool operator==(const FileSpec& rhs) const = default;
};

}  // namespace ktq
