// Transfer statistics, multipart forms and keep-alive of long-lived streams,
// against a loopback HTTPS server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "SarvoCurl/SarvoCurlService.h"
#include "TestSupport.h"
#include "networking/SarvoCurl/SarvoCurlFlowStats.h"
#include "quorvan/ConnQualityUtil.h"

using namespace orsolo::sarvo;
using namespace sarvo_test;
using ombrix::SarvoCurlFlowStats;
using ombrix::SarvoCurlService;

namespace {

class TransferOptions : public HttpsServiceFixture {};

// Size of a header block on the wire: each line plus its CRLF, and 2 for the blank line that ends
// the block. For example, the single line "X-Part: 7" gives 9 + 2 + 2 = 13.
std::uint32_t headerSizeOf(std::initializer_list<std::string> lines) {
  std::uint32_t n = 2;
  for (const auto& l : lines) n += std::uint32_t(l.size() + 2);
  return n;
}

}  // namespace

// Sends the same request with statistics on, off and on again. The first run gives the detailed
// values, the second shows that nothing is collected, and the third shows that the connection
// opened by the first is still in use.
TEST_F(TransferOptions, StatisticsOnlyWhenAsked) {
  service_->setVerbose(true);
  auto s = send(SarvoRequest("GET", url("/quality")));
  ASSERT_TRUE(s.record->waitFinal());

  // Off: the summary holds nothing but the transport name.
  service_->setVerbose(false);
  auto plain = send(SarvoRequest("GET", url("/quality")));
  ASSERT_TRUE(plain.record->waitFinal());
  {
    std::lock_guard<std::mutex> l(plain.record->m);
    ASSERT_TRUE(plain.record->eom);
    EXPECT_EQ(plain.record->summary.transportName, "Curl");
    EXPECT_EQ(plain.record->summary.layeredInfo.layerCount(), 0u);
  }

  // On again: the connection of the first request is reused.
  service_->setVerbose(true);
  auto reused = send(SarvoRequest("GET", url("/quality")));
  ASSERT_TRUE(reused.record->waitFinal());
  std::lock_guard<std::mutex> l2(reused.record->m);
  auto again = reused.record->summary.layeredInfo.getLayeredInfo<SarvoCurlFlowStats>();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newConnection);

  std::lock_guard<std::mutex> l(s.record->m);
  ASSERT_TRUE(s.record->eom);
  auto stats = s.record->summary.layeredInfo.getLayeredInfo<SarvoCurlFlowStats>();
  auto times = s.record->summary.layeredInfo.getLayeredInfo<SarvoFlowTimeDataInfo>();
  ASSERT_TRUE(stats);
  ASSERT_TRUE(times);
  EXPECT_EQ(stats->host, "127.0.0.1");
  EXPECT_EQ(stats->primaryIp, "127.0.0.1");
  EXPECT_NE(stats->localPort, 0);
  // The same local port means the same socket, which confirms the reuse independently of the
  // newConnection flag.
  EXPECT_EQ(again->localPort, stats->localPort);
  EXPECT_TRUE(stats->newConnection);
  EXPECT_EQ(stats->responseCode, 200);
  EXPECT_EQ(stats->httpVersion, "1.1");
  // The expected sum is 36 + 27 + 25 characters, 6 for three line ends and 2 for the blank line:
  // 96. The request line is not part of it. The token and user agent come from the fixture's
  // SetUp, so changing them there changes both sides.
  EXPECT_EQ(stats->requestHeaderSize, headerSizeOf({"Authorization: OAuth secret-token-42",
                                                    "User-Agent: TessalyTest/1.0", "X-QV-Server-Cluster: True"}));
  EXPECT_EQ(stats->requestBodySize, 0u);
  EXPECT_EQ(stats->responseBodySize, 2u);
  EXPECT_GT(stats->responseHeaderSize, 100u);
  // The times are measured from one start, so a later stage cannot have a smaller value.
  EXPECT_GE(stats->totalTime, stats->timeToFirstByte);
  EXPECT_GE(stats->timeToFirstByte, stats->preTransferTime);
  EXPECT_EQ(stats->totalTimeAgain, stats->totalTime);
  EXPECT_FALSE(stats->date.empty());
  EXPECT_EQ(stats->serverClusterForwarded, "c1");
  EXPECT_EQ(stats->clientIpForwarded, "10.0.0.1");
  EXPECT_EQ(stats->connQuality.reading.leadingSegment, "edge1");
  EXPECT_EQ(stats->connQuality.reading.rtt, 50);
  // A reading that the header does not supply stays at -1.
  EXPECT_EQ(stats->connQuality.reading.tp, -1);
  EXPECT_DOUBLE_EQ(stats->connQuality.reading.q, 0.75);
  EXPECT_EQ(times->number, 1);
  // The map holds the same figures as the statistics object, but as decimal text.
  EXPECT_EQ(times->data.at("request_header_size"), std::to_string(stats->requestHeaderSize));
  EXPECT_EQ(times->data.at("request_body_size"), "0");
  EXPECT_EQ(times->data.at("response_body_size"), "2");
  EXPECT_EQ(times->data.at("response_header_size"), std::to_string(stats->responseHeaderSize));
  EXPECT_EQ(times->data.at("http_method"), "GET");
  // Without a redirect the count is left out of the map, while the redirect time is still present.
  EXPECT_EQ(times->data.count("redirect_count"), 0u);
  EXPECT_EQ(times->data.count("redirect_time_ms"), 1u);
}

// Four requests are started before any is awaited: one redirected, one failing during the
// transfer, one with an empty URL and one with a body. Each must carry only the statistics that
// its course could produce.
TEST_F(TransferOptions, StatisticsOfRedirectsFailuresAndRefusals) {
  service_->setVerbose(true);
  auto redirected = send(SarvoRequest("GET", url("/redirect/2")));
  auto failed = send(SarvoRequest("GET", url("/bad/status")));
  auto refused = send(SarvoRequest("GET", ""));
  std::string body = "{\"k\":1}";
  auto posted = send(SarvoRequest("POST", url("/echo")),
                     std::shared_ptr<SarvoBodyProvider>(SarvoBodyProvider::fromString(std::string(body))));
  // Waiting for all four first means that the blocks below need only the lock, not another wait.
  for (auto* s : {&redirected, &failed, &refused, &posted}) ASSERT_TRUE(s->record->waitFinal());
  {
    std::lock_guard<std::mutex> l(redirected.record->m);
    auto times = redirected.record->summary.layeredInfo.getLayeredInfo<SarvoFlowTimeDataInfo>();
    ASSERT_TRUE(times);
    EXPECT_EQ(times->data.at("redirect_count"), "2");
  }
  {
    // A transfer that fails in curl still reports what it measured.
    std::lock_guard<std::mutex> l(failed.record->m);
    EXPECT_EQ(failed.record->error.errorCode, SarvoErrorCode::TransientError);
    EXPECT_TRUE(failed.record->summary.layeredInfo.getLayeredInfo<SarvoCurlFlowStats>());
  }
  {
    // Refused before any transfer: nothing was measured.
    std::lock_guard<std::mutex> l(refused.record->m);
    EXPECT_EQ(refused.record->error.errorCode, SarvoErrorCode::InvalidRequest);
    EXPECT_EQ(refused.record->summary.layeredInfo.layerCount(), 0u);
  }
  {
    std::lock_guard<std::mutex> l(posted.record->m);
    ASSERT_TRUE(posted.record->eom);
    auto stats = posted.record->summary.layeredInfo.getLayeredInfo<SarvoCurlFlowStats>();
    auto times = posted.record->summary.layeredInfo.getLayeredInfo<SarvoFlowTimeDataInfo>();
    ASSERT_TRUE(stats && times);
    EXPECT_EQ(times->data.at("http_method"), "POST");
    // The chunked framing is counted with the body.
    EXPECT_GE(stats->requestBodySize, body.size());
    // A body from a string goes out chunked here, so the Transfer-Encoding line counts as a header
    // and no Content-Length line appears in the sum.
    EXPECT_EQ(stats->requestHeaderSize,
              headerSizeOf({"Transfer-Encoding: chunked", "Authorization: OAuth secret-token-42",
                            "User-Agent: TessalyTest/1.0", "X-QV-Server-Cluster: True"}));
  }
}

// Sends a form with each kind of part data used here: a string, a byte vector, a chain of buffers
// and a single buffer. The server echoes the request as text, which the test then searches for the
// headers and for the parts in order.
TEST_F(TransferOptions, MultipartFormGoesOutThroughMime) {
  auto single = veloxa::IOBuf::create(6);
  std::memcpy(single->writableData(), "single", 6);
  single->append(6);
  std::unique_ptr<veloxa::IOBuf> chain;
  for (const char* piece : {"hello ", "chained ", "world"}) {
    auto b = veloxa::IOBuf::create(std::strlen(piece));
    std::memcpy(b->writableData(), piece, std::strlen(piece));
    b->append(std::strlen(piece));
    // The buffers form a ring, so prepending to the head puts the new one at the tail. The pieces
    // keep their order and arrive as "hello chained world".
    if (chain) chain->prependChain(std::move(b));
    else chain = std::move(b);
  }
  std::vector<SarvoMultipartBodyProvider::Part> parts(4);
  parts[0].name = "alpha";
  parts[0].data = std::string("one");
  parts[1].name = "blob";
  parts[1].data = std::vector<std::uint8_t>{'b', 'y', 't', 'e', 's'};
  parts[1].fileName = "data.bin";
  parts[1].headers = {{"X-Part", "7"}};
  parts[2].name = "chain";
  parts[2].data = std::shared_ptr<const veloxa::IOBuf>(std::move(chain));
  parts[3].name = "single";
  parts[3].data = std::shared_ptr<const veloxa::IOBuf>(std::move(single));
  SarvoRequest r("POST", url("/echo"));
  // The form's own type and length replace these.
  r.addHeader("Content-Type", "application/json").addHeader("Content-Length", "999").addHeader("X-Keep", "yes");
  auto s = send(r, std::make_shared<SarvoMultipartBodyProvider>(std::move(parts)));
  ASSERT_TRUE(s.record->waitFinal());
  std::lock_guard<std::mutex> l(s.record->m);
  ASSERT_TRUE(s.record->eom) << s.record->error.description();
  const std::string& echo = s.record->body;
  // The echo puts an empty line between the request's head and its body; split + 2 skips both
  // newlines.
  auto split = echo.find("\n\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = echo.substr(0, split);
  std::string body = echo.substr(split + 2);
  // rfind with position 0 tests for a prefix only and does not search the rest.
  EXPECT_EQ(head.rfind("POST /echo\n", 0), 0u);
  EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << head;
  EXPECT_EQ(head.find("application/json"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length: 999"), std::string::npos);
  // The form is sent with a known length, unlike the string body of the test above, so it is not
  // chunked.
  EXPECT_EQ(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find("X-Keep: yes"), std::string::npos);
  EXPECT_NE(head.find("X-QV-Server-Cluster: True"), std::string::npos);
  std::size_t at = 0;
  for (const char* expected :
       {"Content-Disposition: form-data; name=\"alpha\"", "\r\n\r\none\r\n",
        "Content-Disposition: form-data; name=\"blob\"; filename=\"data.bin\"", "X-Part: 7", "\r\n\r\nbytes\r\n",
        "Content-Disposition: form-data; name=\"chain\"", "\r\n\r\nhello chained world\r\n",
        "Content-Disposition: form-data; name=\"single\"", "\r\n\r\nsingle\r\n"}) {
    auto found = body.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected << "\n" << body;
    // The next search starts behind this match, which enforces the order of the parts and ties
    // each content to the header before it.
    at = found + std::strlen(expected);
  }
}

namespace {

// Socket options as the kernel reports them; the numbers mean something only when found is true.
struct KeepAlive {
  bool found = false;
  int on = 0, idle = 0, interval = 0, count = 0;
};

// The client side of this process's connection to the server, once it exists.
KeepAlive keepAliveOfConnectionTo(int serverPort) {
  KeepAlive k;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return k;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also the "." and ".." entries, for which atoi returns 0.
    if (fd <= 2) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for files, pipes and unconnected sockets, so only connected IPv4 sockets
    // pass.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    // The server is a separate process, so its end of the connection is not in this descriptor
    // table; a peer with the server's port must be our client side.
    if (ntohs(peer.sin_port) != serverPort) continue;
    socklen_t n = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &n);
    k.found = true;
    // The first match wins, so a caller that means one particular connection must make sure no
    // other to this port is open.
    break;
  }
  closedir(d);
  return k;
}

// Polls because the connection is opened on another thread. After 1000 tries with 10 ms pauses,
// about ten seconds, it returns a result with found still false.
KeepAlive waitForConnection(int serverPort) {
  for (int i = 0; i < 1000; ++i) {
    auto k = keepAliveOfConnectionTo(serverPort);
    if (k.found) return k;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

// Checks the keep-alive options on the live socket of three requests in turn. Only the streaming
// request without a form is expected to have them; a form turns them off even when streaming is
// requested.
TEST_F(TransferOptions, BidirectionalStreamsKeepTheirConnectionAlive) {
  struct Case {
    const char* what;
    bool streaming;
    bool multipart;
    bool keptAlive;
  };
  for (const Case& c : {Case{"plain request", false, false, false}, Case{"streaming", true, false, true},
                        Case{"streaming multipart form", true, true, false}}) {
    SCOPED_TRACE(c.what);
    SarvoRequest r("POST", url("/hang"));
    // The layer holds a shared pointer to a const bool, and only the streaming cases set it.
    if (c.streaming) r.setLayer("bidirectional_streaming", std::make_shared<const bool>(true));
    std::shared_ptr<SarvoBodyProvider> body;
    if (c.multipart) {
      std::vector<SarvoMultipartBodyProvider::Part> parts(1);
      parts[0].name = "a";
      parts[0].data = std::string("b");
      body = std::make_shared<SarvoMultipartBodyProvider>(std::move(parts));
    } else {
      body = SarvoBodyProvider::fromString("stream");
    }
    auto s = send(r, body);
    auto k = waitForConnection(port());
    ASSERT_TRUE(k.found);
    EXPECT_EQ(k.on != 0, c.keptAlive);
    if (c.keptAlive) {
      EXPECT_EQ(k.idle, 30);
      EXPECT_EQ(k.interval, 30);
      // Linux caps the probe count at 127.
      EXPECT_GE(k.count, 127);
    }
    // Cancelled only after the socket was inspected, because cancelling takes the connection away.
    s.token->cancel();
    ASSERT_TRUE(s.record->waitFinal());
    std::lock_guard<std::mutex> l(s.record->m);
    EXPECT_EQ(s.record->error.errorCode, SarvoErrorCode::Cancel);
    // Wait until the cancelled connection is gone before the next case looks.
    for (int i = 0; i < 1000 && keepAliveOfConnectionTo(port()).found; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Feeds header texts to the parser and compares the readings; -1, or an empty leading segment,
// means nothing was read.
TEST(ConnQualityHeader, Readings) {
  struct Case {
    const char* value;
    std::int64_t rtt, tp;
    double q;
    const char* leading;
  };
  // The rows fix the parser's rules. A doubled equals sign is accepted, but a second value as in
  // "50=60" drops the reading. Names are case-sensitive, so "RTT" is ignored while tp is still
  // read. Spaces around names and values are dropped, yet kept in the leading segment. A repeated
  // name takes the last value, hence rtt 2, and tp after a second semicolon is not read. With an
  // empty leading segment, nothing is read at all.
  const Case cases[] = {
      {"x;rtt=50,q=0.75", 50, -1, 0.75, "x"},
      {";rtt=50", -1, -1, -1.0, ""},
      {"x;rtt==50", 50, -1, -1.0, "x"},
      {"x;rtt=50=60", -1, -1, -1.0, "x"},
      {"x;rtt=", -1, -1, -1.0, "x"},
      {" x ; rtt = 50 , tp=abc , q = 2", 50, -1, 2.0, " x "},
      {"x;RTT=50,tp=7", -1, 7, -1.0, "x"},
      {"x;rtt=1,rtt=2;tp=9", 2, -1, -1.0, "x"},
      {"", -1, -1, -1.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The text must outlive the result, since the leading segment can point into it rather than
    // hold a copy.
    std::string text = c.value;
    auto r = quorvan::ConnQualityUtil::readFromHeader(text);
    EXPECT_EQ(r.rtt, c.rtt);
    EXPECT_EQ(r.tp, c.tp);
    EXPECT_DOUBLE_EQ(r.q, c.q);
    EXPECT_EQ(r.leadingSegment, c.leading);
    // No row supplies these two, so they must keep their default in each case.
    EXPECT_EQ(r.rtx, -1);
    EXPECT_EQ(r.ullat, -1);
  }
}

// Copies a statistics object, then replaces the original's header. The copy must keep its old
// readings, and its leading segment must point into its own header text.
TEST(ConnQualityHeader, StatisticsCopiesReferToTheirOwnText) {
  SarvoCurlFlowStats a;
  a.connQuality = SarvoCurlFlowStats::ConnQuality("edge7;rtt=5");
  SarvoCurlFlowStats b = a;
  a.connQuality = SarvoCurlFlowStats::ConnQuality("other;rtt=9");
  EXPECT_EQ(b.connQuality.reading.leadingSegment, "edge7");
  EXPECT_EQ(b.connQuality.reading.rtt, 5);
  // Comparing the text alone could succeed with a segment that still points into another object's
  // buffer, so the address is checked against the bounds of b's own header.
  const char* begin = b.connQuality.header.data();
  EXPECT_GE(b.connQuality.reading.leadingSegment.data(), begin);
  EXPECT_LE(b.connQuality.reading.leadingSegment.data(), begin + b.connQuality.header.size());
}
