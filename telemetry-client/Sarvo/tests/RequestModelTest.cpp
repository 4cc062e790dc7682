/*
 * Pins down how the request model and the error type behave as seen by callers. The request tests
 * build a SarvoRequest, change it through its setters and read the result back, so they cover
 * header lookup, the effect of a new URL on the headers, timeout limits and copying. The error
 * test compares complete description strings, spacing included, so a change to the format shows up
 * there.
 */
#include <gtest/gtest.h>

#include "Sarvo/SarvoError.h"
#include "Sarvo/SarvoRequest.h"

using namespace orsolo::sarvo;
using namespace std::chrono_literals;

TEST(HeaderMap, CaseInsensitiveFirstAddWins) {
  SarvoRequest r("GET", "http://h/");
  // The second add differs from the first only in case, so it is dropped: three adds leave two
  // headers, and both the spelling and the value of the first are kept.
  r.addHeader("content-type", "a").addHeader("Content-Type", "b").addHeader("X", "1");
  ASSERT_EQ(r.headers().size(), 2u);
  // Iteration order is not fixed. When X comes first, the count lookup satisfies this check
  // instead.
  EXPECT_EQ(r.headers().begin()->first == "content-type" || r.headers().count("content-type"), true);
  auto it = r.headers().find("CONTENT-TYPE");
  ASSERT_NE(it, r.headers().end());
  EXPECT_EQ(it->first, "content-type");
  EXPECT_EQ(it->second, "a");
  EXPECT_EQ(r.findHeader("CONTENT-TYPE"), std::optional<std::string>("a"));
  // A prefix of a stored name is a different name.
  EXPECT_EQ(r.findHeader("Content"), std::nullopt);
  EXPECT_EQ(r.findHeader("Content-Type-X"), std::nullopt);
  EXPECT_EQ(CaseInsensitiveHash()("Vary"), CaseInsensitiveHash()("vARY"));
  EXPECT_NE(CaseInsensitiveHash()("Vary"), CaseInsensitiveHash()("Varz"));
}

TEST(HeaderMap, HostRewrittenOnlyWhenPresent) {
  struct Case {
    bool hadHost;
    std::string url;
    std::optional<std::string> host;
  };
  // Only the host part reaches the header: "[::1]:8080" loses its port and its brackets and
  // becomes "::1".
  const Case cases[] = {
      {true, "http://[::1]:8080/p", "::1"},
      {true, "https://example.org/x", "example.org"},
      {false, "https://example.org/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SarvoRequest r("GET", "http://old/");
    if (c.hadHost) r.addHeader("host", "old");
    r.setUrl(c.url);
    EXPECT_EQ(r.url(), c.url);
    EXPECT_EQ(r.findHeader("Host"), c.host) << c.url;
    if (c.host) {
      EXPECT_EQ(r.headers().size(), 1u);
      // The header was added as "host", so the new spelling shows that setUrl replaces the name
      // along with the value.
      EXPECT_EQ(r.headers().begin()->first, "Host");
    } else {
      EXPECT_TRUE(r.headers().empty());
    }
  }
}

TEST(Request, TimeoutFloor) {
  // Anything below 1000 ms, negative values included, is raised to 1000, while 2500 passes
  // through.
  const std::pair<long, long> cases[] = {{999, 1000}, {1000, 1000}, {-5, 1000}, {0, 1000}, {2500, 2500}};
  for (auto [in, out] : cases) {
    SarvoRequest r("POST", "https://h/");
    r.setRequestTimeout(std::chrono::milliseconds(in));
    EXPECT_EQ(r.requestTimeout().count(), out) << in;
  }
  // The floor belongs to the request timeout setter alone: a connection timeout of 0 is kept, and
  // a request timeout that was never set reads 0.
  SarvoRequest r("POST", "https://h/");
  r.setConnectionTimeout(0ms);
  EXPECT_EQ(r.connectionTimeout().count(), 0);
  EXPECT_EQ(r.requestTimeout().count(), 0);
  EXPECT_EQ(r.retryAttemptNum(), 0u);
}

TEST(Request, CopyIsDeep) {
  SarvoRequest a("POST", "https://h/");
  a.addHeader("A", "1");
  SarvoRequest b = a;
  b.addHeader("B", "2");
  EXPECT_EQ(a.headers().size(), 1u);
  EXPECT_EQ(b.headers().size(), 2u);
}

TEST(Errors, Description) {
  struct Case {
    SarvoError error;
    const char* text;
  };
  // An empty domain still leaves its separating spaces, hence the double space before "code". The
  // values 6 and -1 match no named code and print as <Unknown>.
  const Case cases[] = {
      {SarvoError(), "None domain:  code: 0 detail: "},
      {SarvoError(SarvoErrorCode::Cancel), "Cancel domain:  code: 0 detail: "},
      {SarvoError(SarvoErrorCode::TransientError, "CURLcode", 7, "Couldn't connect to server"),
       "TransientError domain: CURLcode code: 7 detail: Couldn't connect to server"},
      {SarvoError(SarvoErrorCode::FatalError, "", 0, "SarvoCurlService disabled"),
       "FatalError domain:  code: 0 detail: SarvoCurlService disabled"},
      {SarvoError(SarvoErrorCode::InvalidRequest, "SarvoBodyProviderErrorDomain", 2000, "Can't open file for reading"),
       "InvalidRequest domain: SarvoBodyProviderErrorDomain code: 2000 detail: Can't open file for reading"},
      {SarvoError(SarvoErrorCode::RequestNotSupported, "x", -12, "neg"),
       "RequestNotSupported domain: x code: -12 detail: neg"},
      {SarvoError(SarvoErrorCode(6)), "<Unknown> domain:  code: 0 detail: "},
      {SarvoError(SarvoErrorCode(-1)), "<Unknown> domain:  code: 0 detail: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
  SarvoError d;
  EXPECT_EQ(int(d.retryCategory), 1);
  EXPECT_EQ(int(d.fallbackCategory), 0);
  // Nothing is asserted here; the call only has to return when given null and empty arguments.
  orsolo::polyb::softerror::reportSoftError(nullptr, nullptr, 0, {}, nullptr, nullptr, 0);
}
