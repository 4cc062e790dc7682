/*
 * Splits a URL into ranges over the caller's text plus an authority string owned by ParseURL. Text
 * with only letters before "://" runs through step, which yields an offset and length per field,
 * and then through parseHost, which divides the server part into user info, host and port. Other
 * text is cut at its first '/', '?' and '#', and splitAuthority then separates host and port.
 * SarvoUrl runs this once and copies the parts into its own strings.
 */
#include "Sarvo/SarvoUrl.h"

#include <algorithm>
#include <cctype>

#include <veloxa/Conv.h>

namespace quorvan {

namespace {

// 1 for every byte below 0x80 that may stand in a path, query or fragment.
// Control bytes other than tab and form feed, space, '#', '?' and DEL are out.
struct UrlCharTable {
  unsigned char t[128];
  constexpr UrlCharTable() : t() {
    for (int c = 0; c < 128; ++c) {
      bool ok = c > 0x20 && c != '#' && c != '?' && c != 0x7f;
      if (c == 0x09 || c == 0x0c) ok = true;
      t[c] = ok ? 1 : 0;
    }
  }
};
constexpr UrlCharTable kUrlChars;

// The first test also keeps the index inside the table's 128 entries.
bool isUrlChar(unsigned char c) { return c >= 0x80 || kUrlChars.t[c] != 0; }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ':' is included so that "user:password" stays in one piece; '@' is left out because it ends the
// user info.
bool isUserMark(unsigned char c) {
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '_': case '~':
      return true;
  }
  return false;
}
// Brackets are let through here for IPv6 literals; parseHost checks later that they stand in the
// right places.
bool isServerMark(unsigned char c) { return isUserMark(c) || c == '[' || c == ']'; }
bool isHostMark(unsigned char c) { return c == '-' || c == '.' || c == '_'; }

// States of the first pass. "://", '?' and '#' have states of their own that fieldOf maps to no
// field, which keeps these separators out of the components. The '/' that opens a path belongs to
// the path.
enum class St {
  Dead,
  BeforeUrl,
  Schema,
  SchemaSlash,
  SchemaSlashSlash,
  ServerStart,
  Server,
  ServerWithAt,
  Path,
  QueryStart,
  Query,
  FragmentStart,
  Fragment,
};

// Returns the state after reading c, or Dead if c is not allowed there. sawAt lives outside the
// state because the next server character turns ServerWithAt back into Server, and a second '@'
// must still be refused.
St step(St s, unsigned char c, bool& sawAt) {
  switch (s) {
    case St::BeforeUrl:
      if (c == '/' || c == '*') return St::Path;
      if (isAlpha(c)) return St::Schema;
      return St::Dead;
    case St::Schema:
      if (isAlpha(c)) return St::Schema;
      if (c == ':') return St::SchemaSlash;
      return St::Dead;
    case St::SchemaSlash:
      return c == '/' ? St::SchemaSlashSlash : St::Dead;
    case St::SchemaSlashSlash:
      return c == '/' ? St::ServerStart : St::Dead;
    case St::ServerWithAt:
      if (c == '@') return St::Dead;
      [[fallthrough]];
    case St::ServerStart:
    case St::Server:
      if (c == '/') return St::Path;
      if (c == '?') return St::QueryStart;
      if (c == '@') {
        if (sawAt) return St::Dead;
        sawAt = true;
        return St::ServerWithAt;
      }
      if (isAlpha(c) || isDigit(c) || isServerMark(c)) return St::Server;
      return St::Dead;
    case St::Path:
      if (c == '?') return St::QueryStart;
      if (c == '#') return St::FragmentStart;
      if (isUrlChar(c)) return St::Path;
      return St::Dead;
    case St::QueryStart:
    case St::Query:
      if (c == '#') return St::FragmentStart;
      if (isUrlChar(c) || c == '?') return St::Query;
      return St::Dead;
    case St::FragmentStart:
      // Repeated marks are skipped, so "/a##b" has the fragment "b".
      if (c == '#') return St::FragmentStart;
      if (isUrlChar(c) || c == '?') return St::Fragment;
      return St::Dead;
    case St::Fragment:
      if (isUrlChar(c) || c == '?' || c == '#') return St::Fragment;
      return St::Dead;
    case St::Dead:
      break;
  }
  return St::Dead;
}

// Gives the component a state's byte belongs to, with UF_MAX for bytes that belong to none.
int fieldOf(St s) {
  switch (s) {
    case St::Schema: return UF_SCHEMA;
    case St::Server:
    case St::ServerWithAt: return UF_HOST;
    case St::Path: return UF_PATH;
    case St::Query: return UF_QUERY;
    case St::Fragment: return UF_FRAGMENT;
    default: return UF_MAX;
  }
}

enum class HS { Dead, UserinfoStart, Userinfo, HostStart, HostV6Start, HostV6, HostV6End, Host, PortStart, Port };

// Reads the span recorded as UF_HOST again and replaces it with the narrower host, adding
// UF_USERINFO and UF_PORT where present. For "u:p@h:80" these become "h", "u:p" and "80". The old
// offset and length must be saved first, because extend overwrites them.
bool parseHost(const char* buf, http_parser_url* u, bool sawAt) {
  std::size_t off = u->field_data[UF_HOST].off;
  std::size_t len = u->field_data[UF_HOST].len;
  u->field_data[UF_HOST].len = 0;
  // Without an '@' the text must start as a host; otherwise the colon in "h:80" would be taken as
  // part of the user info.
  HS s = sawAt ? HS::UserinfoStart : HS::HostStart;
  // Opens field f at pos on its first byte and lengthens it by one on each later byte.
  auto extend = [&](int f, std::size_t pos, bool start) {
    if (start) {
      u->field_data[f].off = std::uint16_t(pos);
      u->field_data[f].len = 1;
      u->field_set |= std::uint16_t(1u << f);
    } else {
      ++u->field_data[f].len;
    }
  };
  for (std::size_t p = off; p < off + len; ++p) {
    unsigned char c = static_cast<unsigned char>(buf[p]);
    HS n = HS::Dead;
    switch (s) {
      case HS::UserinfoStart:
      case HS::Userinfo:
        if (c == '@') {
          n = HS::HostStart;
        } else if (isAlpha(c) || isDigit(c) || isUserMark(c)) {
          extend(UF_USERINFO, p, s == HS::UserinfoStart);
          n = HS::Userinfo;
        }
        break;
      case HS::HostStart:
        if (c == '[') {
          n = HS::HostV6Start;
          break;
        }
        [[fallthrough]];
      case HS::Host:
        if (isAlpha(c) || isDigit(c) || isHostMark(c)) {
          extend(UF_HOST, p, s == HS::HostStart);
          n = HS::Host;
        } else if (s == HS::Host && c == ':') {
          n = HS::PortStart;
        }
        break;
      case HS::HostV6Start:
      case HS::HostV6:
        if (isHex(c) || c == '.' || c == ':') {
          extend(UF_HOST, p, s == HS::HostV6Start);
          n = HS::HostV6;
        } else if (s == HS::HostV6 && c == ']') {
          n = HS::HostV6End;
        }
        break;
      case HS::HostV6End:
        if (c == ':') n = HS::PortStart;
        break;
      case HS::PortStart:
      case HS::Port:
        if (isDigit(c)) {
          extend(UF_PORT, p, s == HS::PortStart);
          n = HS::Port;
        }
        break;
      case HS::Dead:
        break;
    }
    if (n == HS::Dead) return false;
    s = n;
  }
  // Ending anywhere else means an unfinished server part: "h:" stops in PortStart and "[::1" in
  // HostV6, and both fail.
  return s == HS::Host || s == HS::HostV6End || s == HS::Port;
}

}  // namespace

// An empty range passes, which is why parseNonFully tests for emptiness itself.
bool validateURL(veloxa::Range<const char*> url, URLValidateMode mode) {
  for (char ch : std::string_view(url)) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
    if (mode == URLValidateMode::Strict && c >= 0x80) return false;
  }
  return true;
}

// Returns 0 on success and 1 on failure, when u may already be partly filled and should not be
// read.
int http_parser_parse_url_options(const char* buf, std::size_t buflen, int /*is_connect*/, http_parser_url* u,
                                  std::uint8_t /*options*/) {
  *u = http_parser_url{};
  // Offsets and lengths are stored in 16 bits, so 65535 bytes is the longest input.
  if (buflen > 0xffff) return 1;
  St s = St::BeforeUrl;
  int prev = UF_MAX;
  bool sawAt = false;
  for (std::size_t p = 0; p < buflen; ++p) {
    unsigned char c = static_cast<unsigned char>(buf[p]);
    if (c == ' ' || c == '\r' || c == '\n') return 1;
    s = step(s, c, sawAt);
    if (s == St::Dead) return 1;
    int f = fieldOf(s);
    if (f == UF_MAX) {
      prev = UF_MAX;
      continue;
    }
    if (f == prev) {
      ++u->field_data[f].len;
    } else {
      u->field_data[f].off = std::uint16_t(p);
      u->field_data[f].len = 1;
      u->field_set |= std::uint16_t(1u << f);
    }
    prev = f;
  }
  // A path alone, such as "/a", sets neither bit and needs no host.
  if (u->field_set & ((1u << UF_SCHEMA) | (1u << UF_HOST))) {
    if (!(u->field_set & (1u << UF_HOST))) return 1;  // "http://" with no server at all
    if (!parseHost(buf, u, sawAt)) return 1;
  }
  if (u->field_set & (1u << UF_PORT)) {
    unsigned long v = 0;
    for (std::size_t p = u->field_data[UF_PORT].off; p < std::size_t(u->field_data[UF_PORT].off) + u->field_data[UF_PORT].len; ++p) {
      v = v * 10 + unsigned(buf[p] - '0');
      // Testing after each digit stops v before it can overflow, however long the digit run is:
      // 65535 passes and 65536 fails.
      if (v > 0xffff) return 1;
    }
    u->port = std::uint16_t(v);
  }
  return 0;
}

ParseURL::ParseURL(veloxa::Range<const char*> url, bool strict) : url_(url) { parse(strict); }

void ParseURL::parse(bool strict) {
  std::string_view s(url_);
  if (s == "/") {
    path_ = url_;
    valid_ = true;
    return;
  }
  auto sep = s.find("://");
  bool letters = sep != std::string_view::npos && sep >= 1 &&
                 std::all_of(s.begin(), s.begin() + sep, [](char c) { return isAlpha((unsigned char)c); });
  if (!letters) {
    parseNonFully(strict);
    return;
  }
  http_parser_url u;
  if (http_parser_parse_url_options(s.data(), s.size(), 0, &u, 0) != 0) {
    valid_ = false;
    return;
  }
  auto field = [&](int f) -> veloxa::Range<const char*> {
    if (!(u.field_set & (1u << f))) return {};
    return {s.data() + u.field_data[f].off, std::size_t(u.field_data[f].len)};
  };
  scheme_ = field(UF_SCHEMA);
  host_ = field(UF_HOST);
  // parseHost records an IPv6 host without its brackets. They are put back so that host_ has the
  // same form as in splitAuthority; the closing one is sure to exist because parseHost fails
  // without it.
  if (host_.begin() != nullptr && host_.begin() > s.data() && host_.begin()[-1] == '[') {
    host_ = veloxa::Range<const char*>(host_.begin() - 1, host_.end() + 1);
  }
  port_ = u.port;
  path_ = field(UF_PATH);
  query_ = field(UF_QUERY);
  fragment_ = field(UF_FRAGMENT);
  // Rebuilt from host and port, so user info is left out, and so is a port of 0.
  authority_ = std::string(std::string_view(host_));
  if (port_ != 0) authority_ += ":" + std::to_string(port_);
  valid_ = true;
}

void ParseURL::parseNonFully(bool strict) {
  std::string_view s(url_);
  if (s.empty() || !validateURL(url_, strict ? URLValidateMode::Strict : URLValidateMode::NonStrict)) {
    valid_ = false;
    return;
  }
  const auto npos = std::string_view::npos;
  auto sPos = s.find('/');
  auto qPos = s.find('?');
  auto hPos = s.find('#');
  // npos is the largest size_t, so a missing mark loses each min and comparison below.
  // "h:80/p?q#f" gives the authority "h:80", path "/p", query "q" and fragment "f".
  auto first = std::min({sPos, qPos, hPos});
  authority_ = std::string(s.substr(0, first));
  auto sub = [&](std::size_t b, std::size_t e) {
    if (e == npos) e = s.size();
    return veloxa::Range<const char*>(s.data() + b, s.data() + e);
  };
  if (sPos != npos && sPos < qPos && sPos < hPos) path_ = sub(sPos, std::min(qPos, hPos));
  if (qPos != npos && qPos < hPos) {
    query_ = sub(qPos + 1, hPos);
  } else if (qPos != npos && hPos != npos && hPos < qPos) {
    valid_ = false;
    return;
  }
  if (hPos != npos) fragment_ = sub(hPos + 1, npos);
  valid_ = splitAuthority();
}

bool ParseURL::splitAuthority() {
  const std::string& a = authority_;
  const auto npos = std::string::npos;
  auto b = a.find('[');
  auto e = a.find(']');
  // Starting at ']' skips the colons inside an IPv6 literal: in "[::1]:80" the colon found is at
  // 5.
  auto c = a.find(':', e == npos ? 0 : e);
  if (c != npos) {
    auto r = veloxa::tryTo<unsigned short>(veloxa::StringPiece(a.data() + c + 1, a.size() - c - 1));
    if (!r.hasValue()) return false;
    port_ = r.value();
  }
  // host_ points into authority_, which this object owns and never changes afterwards.
  if (b == npos && e == npos) {
    host_ = veloxa::Range<const char*>(a.data(), c == npos ? a.size() : c);
    return true;
  }
  if (b == npos || e == npos || b >= e) return false;
  // The brackets stay in host_; hostNoBrackets removes them.
  host_ = veloxa::Range<const char*>(a.data() + b, a.data() + e + 1);
  return true;
}

// The result is worked out on the first call and kept. That call writes members, so an object
// shared between threads needs outside locking.
veloxa::Range<const char*> ParseURL::hostNoBrackets() {
  if (!initialized_) {
    std::string_view h(host_);
    if (!h.empty() && h.front() == '[' && h.back() == ']') {
      hostNoBrackets_ = veloxa::Range<const char*>(host_.begin() + 1, host_.end() - 1);
    } else {
      hostNoBrackets_ = host_;
    }
    initialized_ = true;
  }
  return hostNoBrackets_;
}

}  // namespace quorvan

namespace orsolo::sarvo::url {

SarvoUrl::SarvoUrl(std::string scheme, std::string host, std::uint16_t port, std::string path, std::string query,
                   std::string fragment)
    : scheme_(std::move(scheme)),
      host_(std::move(host)),
      port_(port),
      path_(std::move(path)),
      query_(std::move(query)),
      fragment_(std::move(fragment)) {
  // The cast matters because tolower is undefined for negative char values. The host keeps its
  // case.
  for (auto& ch : scheme_) ch = char(std::tolower(static_cast<unsigned char>(ch)));
}

SarvoUrl SarvoUrl::parseFromString(const std::string& url) {
  // The ranges point into url and into p itself, so they are copied to strings before p is
  // destroyed. valid() is not consulted, so an invalid URL gives whatever parts were filled.
  quorvan::ParseURL p(veloxa::Range<const char*>(url.data(), url.size()), false);
  auto str = [](veloxa::Range<const char*> r) { return std::string(std::string_view(r)); };
  return SarvoUrl(str(p.scheme()), str(p.hostNoBrackets()), p.port(), str(p.path()), str(p.query()),
                  str(p.fragment()));
}

}  // namespace orsolo::sarvo::url
