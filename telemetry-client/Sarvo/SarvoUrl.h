/*
 * Offers the same URL parts under two kinds of ownership: ParseURL hands out ranges, while
 * SarvoUrl holds independent strings. ParseURL does its parsing in the constructor, so valid() can
 * be asked right away. Between the text and ParseURL, the absolute form passes through
 * http_parser_url, which holds only offsets, lengths and the port number.
 */
#pragma once
// URL splitting: an absolute URL ("letters://...") goes through a byte-level
// state machine; anything else through a plain split on "/", "?" and "#".
// Parsing never throws: an invalid URL yields empty or partial components.
#include <cstdint>
#include <string>

#include <veloxa/Range.h>

namespace quorvan {

enum class URLValidateMode { NonStrict, Strict };
bool validateURL(veloxa::Range<const char*> url, URLValidateMode mode);

// Each value is both an index into field_data and a bit number in field_set. UF_MAX is the array
// size and also stands for no field.
enum http_parser_url_fields {
  UF_SCHEMA = 0,
  UF_HOST = 1,
  UF_PORT = 2,
  UF_PATH = 3,
  UF_QUERY = 4,
  UF_FRAGMENT = 5,
  UF_USERINFO = 6,
  UF_MAX = 7
};

// Field f is present only if bit 1 << f is set in field_set. Offsets count from the start of the
// parsed buffer, and port stays 0 when none is given.
struct http_parser_url {
  std::uint16_t field_set = 0;
  std::uint16_t port = 0;
  struct {
    std::uint16_t off = 0;
    std::uint16_t len = 0;
  } field_data[UF_MAX];
};

int http_parser_parse_url_options(const char* buf, std::size_t buflen, int is_connect, http_parser_url* u,
                                  std::uint8_t options);

// The text passed in must outlive this object. Copying is deleted because host_ may point into
// authority_, and a copied range would still refer to the source object's string.
class ParseURL {
 public:
  ParseURL(veloxa::Range<const char*> url, bool strict);
  ParseURL(const ParseURL&) = delete;
  ParseURL& operator=(const ParseURL&) = delete;

  bool valid() const { return valid_; }
  veloxa::Range<const char*> url() const { return url_; }
  veloxa::Range<const char*> scheme() const { return scheme_; }
  const std::string& authority() const { return authority_; }
  veloxa::Range<const char*> host() const { return host_; }
  veloxa::Range<const char*> hostNoBrackets();
  std::uint16_t port() const { return port_; }
  veloxa::Range<const char*> path() const { return path_; }
  veloxa::Range<const char*> query() const { return query_; }
  veloxa::Range<const char*> fragment() const { return fragment_; }

 private:
  void parse(bool strict);
  void parseNonFully(bool strict);
  bool splitAuthority();

  veloxa::Range<const char*> url_;
  veloxa::Range<const char*> scheme_;
  std::string authority_;
  veloxa::Range<const char*> host_;
  veloxa::Range<const char*> hostNoBrackets_;
  veloxa::Range<const char*> path_;
  veloxa::Range<const char*> query_;
  veloxa::Range<const char*> fragment_;
  std::uint16_t port_ = 0;
  bool valid_ = false;
  // Set once hostNoBrackets_ has been computed.
  bool initialized_ = false;
};

}  // namespace quorvan

namespace orsolo::sarvo::url {

class SarvoUrl {
 public:
  SarvoUrl() = default;
  SarvoUrl(std::string scheme, std::string host, std::uint16_t port, std::string path, std::string query,
           std::string fragment);

  static SarvoUrl parseFromString(const std::string& url);

  const std::string& getScheme() const { return scheme_; }
  const std::string& getHost() const { return host_; }
  std::uint16_t getPort() const { return port_; }
  const std::string& getPath() const { return path_; }
  const std::string& getQuery() const { return query_; }
  const std::string& getFragment() const { return fragment_; }

 private:
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

}  // namespace orsolo::sarvo::url
