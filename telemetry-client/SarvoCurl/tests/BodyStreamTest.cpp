/*
 * Checks three pieces of the transfer code without a network: the queue that carries body bytes
 * from a writer to a reader, the folding of repeated response headers, and the built-in trust
 * roots. In the stream tests bytes go in through writeBytes and come out through readBytes, where
 * a result of 0 from a write means it was accepted. Ending the stream, by writeEOM or by
 * reportError, closes the write side, so the order of calls matters there.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "networking/SarvoCurl/CABundle.h"
#include "networking/SarvoCurl/SarvoCurlBodyStream.h"
#include "networking/SarvoCurl/SarvoCurlRequestAdapter.h"
#include "networking/SarvoCurl/SarvoResponse.h"

using namespace orsolo::sarvo;
using ombrix::detail::SarvoCurlBodyStream;

namespace {
std::shared_ptr<const SarvoBuffer> buf(const std::string& s) { return SarvoBuffer::fromString(s); }
}  // namespace

TEST(BodyStream, ReadsInWriteOrder) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::size_t> reads;
    std::vector<std::string> expected;
  };
  // Reads need not line up with writes: "ab" and "cde" read with sizes 1, 3 and 10 give "a", then
  // "bcd" across the buffer boundary, then the short "e". An empty queue reads as 0 bytes, not as
  // an error.
  const Case cases[] = {
      {{"a", "bc", "def"}, {10}, {"abcdef"}},
      {{"abcdef"}, {4, 4, 4}, {"abcd", "ef", ""}},
      {{"ab", "cde"}, {1, 3, 10}, {"a", "bcd", "e"}},
      {{}, {10}, {""}},
  };
  for (const auto& c : cases) {
    SarvoCurlBodyStream s;
    for (const auto& w : c.writes) EXPECT_EQ(s.writeBytes(buf(w)), 0);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      std::string out(c.reads[i], '\0');
      auto n = s.readBytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
      out.resize(n);
      EXPECT_EQ(out, c.expected[i]);
    }
    EXPECT_EQ(s.queuedBytes(), 0u);
  }
}

TEST(BodyStream, EndAndError) {
  SarvoCurlBodyStream s;
  EXPECT_EQ(s.writeBytes(buf("")), 0);
  EXPECT_EQ(s.writeBytes(nullptr), 0);
  EXPECT_EQ(s.writeBytes(buf("xyz")), 0);
  s.writeEOM();
  EXPECT_TRUE(s.ended());
  EXPECT_NE(s.writeBytes(buf("late")), 0);
  EXPECT_NE(s.writeBytes(buf("")), 0);
  char out[8];
  // Bytes queued before writeEOM stay readable after it: 3 come back although 8 were asked for.
  EXPECT_EQ(s.readBytes(reinterpret_cast<std::uint8_t*>(out), 8), 3u);
  EXPECT_EQ(std::string(out, 3), "xyz");

  SarvoCurlBodyStream e;
  e.reportBodyLength(77);
  e.reportError(SarvoError(SarvoErrorCode::InvalidRequest, "SarvoBodyProviderErrorDomain", 2001, "Can't read file",
                           ErrorRetryCategory(5), FallbackCategory(6)));
  EXPECT_TRUE(e.ended());
  EXPECT_EQ(e.reportedLength(), 77u);
  EXPECT_EQ(e.error().analytics.detail, "Can't read file");
  EXPECT_EQ(int(e.error().retryCategory), 5);
  EXPECT_EQ(int(e.error().fallbackCategory), 6);
  EXPECT_NE(e.transferBytes(SarvoBuffer::fromString(std::string("x"))), 0);
}

TEST(Response, Merging) {
  const auto& names = ombrix::detail::mergeableHeaderNames();
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string name, value, storedName;
  };
  // Only names in the mergeable set are joined, with a comma and under the spelling seen first;
  // X-Foo is not joined and keeps its first value. A Set-Cookie part is closed with a semicolon
  // unless it has one, so a=1 and b=2 become "a=1;,b=2;".
  const Case cases[] = {
      {{{"Vary", "a"}, {"vary", "b"}}, "VARY", "a,b", "Vary"},
      {{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}, "Set-Cookie", "a=1;,b=2;", "Set-Cookie"},
      {{{"Set-Cookie", "a=1;"}}, "set-cookie", "a=1;", "Set-Cookie"},
      {{{"X-Foo", "1"}, {"X-Foo", "2"}}, "x-foo", "1", "X-Foo"},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, "transfer-encoding", "gzip,chunked",
       "Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    SarvoResponse r(200, c.lines, names);
    auto it = r.headers().find(c.name);
    ASSERT_NE(it, r.headers().end()) << c.name;
    EXPECT_EQ(it->first, c.storedName);
    EXPECT_EQ(it->second, c.value);
    EXPECT_EQ(r.headers().size(), 1u);
  }
}

TEST(TrustRoots, BundleParses) {
  auto bundle = ombrix::detail::getCABundle();
  ASSERT_GT(bundle.size(), 1000u);
  EXPECT_EQ(bundle.back(), '\n');
  BIO* bio = BIO_new_mem_buf(bundle.data(), int(bundle.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_EQ(count, 22);
  std::size_t markers = 0;
  // Stepping p on by one after a hit keeps find from returning the same marker again.
  for (std::size_t p = 0; (p = bundle.find("-----BEGIN CERTIFICATE-----", p)) != std::string_view::npos; ++p) ++markers;
  EXPECT_EQ(markers, 22u);
  EXPECT_EQ(bundle.find("-----END CERTIFICATE-----\n\n-----BEGIN"), bundle.find("-----END CERTIFICATE-----"));
}
