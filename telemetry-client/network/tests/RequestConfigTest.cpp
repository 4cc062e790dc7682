// The request configuration and its conversion into a request and a body.
#include <gtest/gtest.h>

#include <memory>

#include "network/NetworkRequestConfig.h"

using orsolo::sarvo::SarvoBodyStream;
using orsolo::sarvo::SarvoBuffer;
using orsolo::sarvo::SarvoError;

namespace {

// Collects what a body provider writes.
class CollectingStream : public SarvoBodyStream {
 public:
  std::int32_t writeBytes(const std::shared_ptr<const SarvoBuffer>& b) override {
    if (b) text.append(reinterpret_cast<const char*>(b->data), b->size);
    return 0;
  }
  std::int32_t transferBytes(std::unique_ptr<const SarvoBuffer> b) override {
    return writeBytes(std::shared_ptr<const SarvoBuffer>(std::move(b)));
  }
  void writeEOM() override { ended = true; }
  void reportError(const SarvoError&) override {}
  void reportBodyLength(std::uint64_t) override {}
  std::string text;
  bool ended = false;
};

// Reads the result as soon as beginStream returns, so it suits providers that finish inside that
// call. A missing end mark is reported as a failure, yet the text gathered so far is still
// returned.
std::string bodyOf(const NetworkRequestConfig::SarvoRequestData& d) {
  auto s = std::make_shared<CollectingStream>();
  d.body->beginStream(s);
  EXPECT_TRUE(s->ended);
  return s->text;
}

std::string header(const orsolo::sarvo::SarvoRequest& r, const std::string& name) {
  return r.findHeader(name).value_or("<none>");
}

TEST(NetworkRequestConfig, JsonPostCarriesCompactTextWithOneLineFeedAndTheCallersHeadersWin) {
  auto c = NetworkRequestConfig::newConfig();
  c->setUrl("https://127.0.0.1/logging_client_events");
  c->addHeader("Authorization", "OAuth abc");
  c->addHeader("content-type", "text/plain");  // the caller's own wins over the conversion's
  Json::Value v;
  v["message"]["data"][0] = 1;
  v["b"] = "two words";
  c->setPostData(Json::Value("first"));
  // Replaces the first value: nothing of it is left in the text checked below. The test sets
  // neither isPost nor contentType itself, so both come from setPostData.
  c->setPostData(v);
  c->setConnectionTimeout(std::chrono::milliseconds(3000));
  c->setRequestTimeout(std::chrono::milliseconds(5000));
  EXPECT_TRUE(c->isPost);
  EXPECT_EQ(c->contentType, "application/json");
  // Member b precedes message although it was assigned later, because a Json::Value object keeps
  // its keys sorted. The JSON is 40 characters long and the line feed makes 41, the size expected
  // of the copy.
  EXPECT_EQ(std::string(c->postData.begin(), c->postData.end()), "{\"b\":\"two words\",\"message\":{\"data\":[1]}}\n");

  NetworkRequestConfig copy(*c);
  auto d = NetworkRequestConfig::convertToSarvoRequest(std::move(c));
  EXPECT_EQ(d.request.method(), "POST");
  // The header was added in lower case and is looked up in mixed case, so names have to match
  // without regard to case.
  EXPECT_EQ(header(d.request, "Content-Type"), "text/plain");
  EXPECT_EQ(header(d.request, "Authorization"), "OAuth abc");
  EXPECT_EQ(d.request.connectionTimeout().count(), 3000);
  EXPECT_EQ(d.request.requestTimeout().count(), 5000);
  EXPECT_EQ(d.body->getName(), "Buffer");
  EXPECT_EQ(bodyOf(d), "{\"b\":\"two words\",\"message\":{\"data\":[1]}}\n");
  // The copy is deep and still whole.
  EXPECT_EQ(copy.postData.size(), 41u);
  EXPECT_EQ(header(copy.request, "Authorization"), "OAuth abc");
}

TEST(NetworkRequestConfig, QueryParametersAreEscapedAndPlacedBeforeAFragment) {
  struct Case {
    const char* url;
    std::vector<std::pair<std::string, std::string>> params;
    bool isDelete;
    const char* expected;
    const char* method;
  };
  // The part before the # decides the separator: /p?q#f?g already has a question mark there, so
  // a=1 follows an ampersand, while in /p#f?g the question mark belongs to the fragment and a=1
  // gets its own. Letters, digits and -._~ stay as they are; a space becomes %20 and a slash %2F.
  const Case cases[] = {
      {"https://h/p", {}, false, "https://h/p", "GET"},
      {"https://h/p", {{"a name", "x/y"}}, false, "https://h/p?a%20name=x%2Fy", "GET"},
      {"https://h/p?k=1", {{"a", "b"}, {"c", "d"}}, false, "https://h/p?k=1&a=b&c=d", "GET"},
      {"https://h/p", {{"v", "AZaz09-._~"}}, true, "https://h/p?v=AZaz09-._~", "DELETE"},
      {"https://h/p#frag", {{"a", "&="}}, false, "https://h/p?a=%26%3D#frag", "GET"},
      {"https://h/p?q#f?g", {{"a", "1"}}, false, "https://h/p?q&a=1#f?g", "GET"},
      {"https://h/p#f?g", {{"a", "1"}}, false, "https://h/p?a=1#f?g", "GET"},
  };
  for (const auto& tc : cases) {
    auto c = NetworkRequestConfig::newConfig();
    c->setUrl(tc.url);
    // With isPost left unset the pairs go into the query; the multipart test sets isPost and gets
    // such pairs as form parts.
    c->params = tc.params;
    c->isDelete = tc.isDelete;
    auto d = NetworkRequestConfig::convertToSarvoRequest(std::move(c));
    EXPECT_EQ(d.request.url(), tc.expected) << tc.url;
    EXPECT_EQ(d.request.method(), tc.method) << tc.url;
    // Even a request without content carries a body provider, one that writes nothing and then
    // ends.
    EXPECT_EQ(bodyOf(d), "") << tc.url;
  }
  // A DELETE flag beside a POST is ignored.
  auto c = NetworkRequestConfig::newConfig();
  c->setUrl("https://h/p");
  c->isDelete = true;
  c->setPostData(Json::Value(1));
  EXPECT_EQ(NetworkRequestConfig::convertToSarvoRequest(std::move(c)).request.method(), "POST");
}

TEST(NetworkRequestConfig, MultipartFormHasADeterministicBoundaryAndRefusesHeaderBreakingNames) {
  // Leaves contentType alone, which is what leads to the multipart form: the last test sets one on
  // a POST and gets no form. A new config is built per call because a conversion uses its config
  // up.
  auto make = [](std::vector<std::pair<std::string, std::string>> params, std::string upload, std::string content) {
    auto c = NetworkRequestConfig::newConfig();
    c->setUrl("https://h/upload");
    c->isPost = true;
    c->params = std::move(params);
    c->uploadName = std::move(upload);
    c->postData.assign(content.begin(), content.end());
    return c;
  };
  auto d = NetworkRequestConfig::convertToSarvoRequest(make({{"f1", "v1"}, {"f2", ""}}, "log.bin", "DATA"));
  std::string ct = header(d.request, "Content-Type");
  // rfind with position 0 tests the prefix alone. It has to be an ASSERT, because the substr below
  // relies on the prefix being there.
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u);
  // The prefix is 30 characters long: 19 for multipart/form-data, 2 for the semicolon and space, 9
  // for boundary=. What follows is 24 dashes and 16 lower-case hex digits, 40 in all.
  std::string boundary = ct.substr(30);
  EXPECT_EQ(boundary.size(), 40u);
  EXPECT_EQ(boundary.substr(0, 24), std::string(24, '-'));
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 24), std::string::npos);
  // Parameters come first in their given order, then the file. A blank line divides a part's
  // header from its value, so the empty f2 shows as three line ends in a row. Two extra dashes
  // after the last boundary close the form.
  EXPECT_EQ(bodyOf(d), "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f1\"\r\n\r\nv1\r\n" + "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"f2\"\r\n\r\n\r\n" + "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"log.bin\"; filename=\"log.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nDATA\r\n" +
                           "--" + boundary + "--\r\n");

  // Same parts, same boundary; one byte changed anywhere, another boundary.
  auto again = NetworkRequestConfig::convertToSarvoRequest(make({{"f1", "v1"}, {"f2", ""}}, "log.bin", "DATA"));
  EXPECT_EQ(header(again.request, "Content-Type"), ct);
  // One change each to a parameter's value, the uploaded content and a parameter's name: the
  // boundary has to depend on all three.
  std::unique_ptr<NetworkRequestConfig> changed[] = {make({{"f1", "v2"}, {"f2", ""}}, "log.bin", "DATA"),
                                                     make({{"f1", "v1"}, {"f2", ""}}, "log.bin", "DATb"),
                                                     make({{"f1", "v1"}, {"f3", ""}}, "log.bin", "DATA")};
  for (auto& one : changed) {
    EXPECT_NE(header(NetworkRequestConfig::convertToSarvoRequest(std::move(one)).request, "Content-Type"), ct);
  }

  // No parts at all: only the closing line, still a full boundary.
  auto empty = NetworkRequestConfig::convertToSarvoRequest(make({}, "", ""));
  std::string eb = header(empty.request, "Content-Type").substr(30);
  EXPECT_EQ(eb.size(), 40u);
  EXPECT_EQ(bodyOf(empty), "--" + eb + "--\r\n");

  // Names that would break the part's header are refused.
  for (const char* bad : {"a\"b", "a\rb", "a\nb"}) {
    // A quote would close the quoted name early, and a carriage return or line feed would end the
    // header line. The upload name follows the same rule, as it is written into both name and
    // filename.
    EXPECT_THROW(NetworkRequestConfig::convertToSarvoRequest(make({{bad, "v"}}, "", "")), std::invalid_argument);
    EXPECT_THROW(NetworkRequestConfig::convertToSarvoRequest(make({}, bad, "x")), std::invalid_argument);
  }
  // Values are written as they are.
  EXPECT_NO_THROW(NetworkRequestConfig::convertToSarvoRequest(make({{"n", "quote\" and\r\n"}}, "", "")));
}

TEST(NetworkRequestConfig, ContentTypeWithAFileStreamsTheFileAndIgnoresPostData) {
  auto c = NetworkRequestConfig::newConfig();
  c->setUrl("https://h/p");
  c->isPost = true;
  c->contentType = "application/octet-stream";
  // The path need not exist: the conversion succeeds without the file, and the test never starts
  // the stream.
  c->uploadFilePath = "/nonexistent/file";
  c->postData = {'x'};
  auto d = NetworkRequestConfig::convertToSarvoRequest(std::move(c));
  EXPECT_EQ(d.body->getName(), "File");
  EXPECT_EQ(header(d.request, "Content-Type"), "application/octet-stream");

  auto e = NetworkRequestConfig::newConfig();
  e->setUrl("https://h/p");
  e->isPost = true;
  e->contentType = "application/octet-stream";
  auto empty = NetworkRequestConfig::convertToSarvoRequest(std::move(e));
  // Without a file path the body falls back to postData, which is empty here; the stream still has
  // to reach its end mark.
  EXPECT_EQ(empty.body->getName(), "Buffer");
  EXPECT_EQ(bodyOf(empty), "");
}

}  // namespace
