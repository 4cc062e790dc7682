/*
 * Checks URL parsing at two levels. ParseURL decides whether a string is valid and exposes the raw
 * authority, while SarvoUrl supplies the separate parts, and the table runs every string through
 * both. A last test covers the character rules of validateURL on their own.
 */
#include <gtest/gtest.h>

#include "Sarvo/SarvoUrl.h"

using orsolo::sarvo::url::SarvoUrl;

namespace {
struct UrlCase {
  std::string url;
  bool valid;
  std::string scheme, host;
  unsigned port;
  std::string path, query, fragment;
};
}  // namespace

TEST(Url, Table) {
  const UrlCase cases[] = {
      {"HTTP://MyHost:8080/a/b?x=1#top", true, "http", "MyHost", 8080, "/a/b", "x=1", "top"},
      {"https://[::1]:443/p", true, "https", "::1", 443, "/p", "", ""},
      {"https://user:pw@example.org/q", true, "https", "example.org", 0, "/q", "", ""},
      {"http://host:/x", false, "", "", 0, "", "", ""},
      {"http://host:70000/", false, "", "", 0, "", "", ""},
      {"http://ho st/", false, "", "", 0, "", "", ""},
      {"http://host/a b", false, "", "", 0, "", "", ""},
      {"http:///x", false, "", "", 0, "", "", ""},
      {"http://", false, "", "", 0, "", "", ""},
      {"/", true, "", "", 0, "/", "", ""},
      {"host:8080/p?q", true, "", "host", 8080, "/p", "q", ""},
      {"host#f?q", false, "", "", 0, "", "", ""},
      {"::1/path", false, "", "", 0, "/path", "", ""},
      {"1http://host/", false, "", "", 0, "//host/", "", ""},
      {"http://host/a\tb", true, "http", "host", 0, "/a\tb", "", ""},
      {"http://a@b@c/", false, "", "", 0, "", "", ""},
      {"https://example.org", true, "https", "example.org", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    // The parser is given a range over the characters of c.url, so the string has to stay alive
    // while p is in use.
    quorvan::ParseURL p(veloxa::Range<const char*>(c.url.data(), c.url.size()), false);
    EXPECT_EQ(p.valid(), c.valid) << c.url;
    auto u = SarvoUrl::parseFromString(c.url);
    EXPECT_EQ(u.getScheme(), c.scheme) << c.url;
    EXPECT_EQ(u.getHost(), c.host) << c.url;
    EXPECT_EQ(u.getPort(), c.port) << c.url;
    EXPECT_EQ(u.getPath(), c.path) << c.url;
    EXPECT_EQ(u.getQuery(), c.query) << c.url;
    EXPECT_EQ(u.getFragment(), c.fragment) << c.url;
  }
}

TEST(Url, AuthorityKeepsBrackets) {
  std::string s = "https://[::1]:443/";
  quorvan::ParseURL p(veloxa::Range<const char*>(s.data(), s.size()), false);
  ASSERT_TRUE(p.valid());
  // The authority and host() keep the brackets of an IPv6 literal; only hostNoBrackets() strips
  // them.
  EXPECT_EQ(p.authority(), "[::1]:443");
  EXPECT_EQ(std::string_view(p.host()), "[::1]");
  EXPECT_EQ(std::string_view(p.hostNoBrackets()), "::1");
}

TEST(Url, Validate) {
  EXPECT_TRUE(quorvan::validateURL("abc", quorvan::URLValidateMode::Strict));
  EXPECT_FALSE(quorvan::validateURL("a c", quorvan::URLValidateMode::NonStrict));
  // The two bytes are one non-ASCII character in UTF-8: NonStrict lets it pass, Strict refuses it,
  // and a space fails even in NonStrict.
  EXPECT_TRUE(quorvan::validateURL("\xc3\xa9", quorvan::URLValidateMode::NonStrict));
  EXPECT_FALSE(quorvan::validateURL("\xc3\xa9", quorvan::URLValidateMode::Strict));
}
