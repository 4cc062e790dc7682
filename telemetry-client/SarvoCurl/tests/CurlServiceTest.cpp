/*
 * Runs the curl-backed Sarvo service against a local HTTPS test server and checks what a caller
 * gets to see: the request as the server echoes it, the responses, and the closing eom or error
 * callback. The usual path is that send() hands back a record and a token, waitFinal() blocks
 * until a closing callback has been recorded, and the record is then read under its mutex because
 * callbacks fill it from another thread. Tokens cancel single requests, while teardown() ends the
 * whole service, so nothing more can be transferred on it afterwards.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include <veloxa/logging/LogHandler.h>
#include <veloxa/logging/LogMessage.h>

#include "SarvoCurl/SarvoCurlService.h"
#include "TestSupport.h"
#include "networking/SarvoCurl/SarvoCurlRequestAdapter.h"

using namespace orsolo::sarvo;
using namespace sarvo_test;
using ombrix::SarvoCurlService;

namespace {

class HttpsServer : public HttpsServiceFixture {};

// A closing newline adds no empty last entry, but blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    auto e = s.find('\n', p);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// Calling rfind with position 0 tests the start of the line only, and case counts. The -1 for a
// missing prefix sorts below every real index, which the order checks in the tests rely on.
int indexOf(const std::vector<std::string>& v, const std::string& prefix) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i].rfind(prefix, 0) == 0) return int(i);
  return -1;
}

}  // namespace

TEST_F(HttpsServer, HeaderOrderAndChunkedBody) {
  std::string payload;
  // The numbers differ from object to object, so a lost, repeated or swapped piece shows up in the
  // comparison. The whole text is 48,890 bytes: 6 characters plus the digits of i for each object.
  for (int i = 0; i < 5000; ++i) payload += "{\"n\":" + std::to_string(i) + "}";
  SarvoRequest r("POST", url("/echo"));
  r.addHeader("Content-Type", "application/json").addHeader("X-Extra", "1");
  auto s = send(r, std::shared_ptr<SarvoBodyProvider>(SarvoBodyProvider::fromString(std::string(payload))));
  ASSERT_TRUE(s.record->waitFinal());
  std::lock_guard<std::mutex> l(s.record->m);
  ASSERT_TRUE(s.record->eom) << s.record->error.description();
  EXPECT_FALSE(s.record->wrongThread);
  EXPECT_EQ(s.record->events.front(), "started");
  EXPECT_EQ(s.record->events.back(), "eom Curl");
  // The echoed body is the request line and headers, a blank line, then the request body. Only the
  // first blank line is the divider, so the payload is taken as everything from split + 2 on.
  auto split = s.record->body.find("\n\n");
  ASSERT_NE(split, std::string::npos);
  auto head = lines(s.record->body.substr(0, split));
  EXPECT_EQ(head[0], "POST /echo");
  int te = indexOf(head, "Transfer-Encoding: chunked");
  int ct = indexOf(head, "Content-Type: application/json");
  int xe = indexOf(head, "X-Extra: 1");
  int auth = indexOf(head, "Authorization: OAuth secret-token-42");
  int ua = indexOf(head, "User-Agent: TessalyTest/1.0");
  int cluster = indexOf(head, "X-QV-Server-Cluster: True");
  // This check has to come first: once te is known to be 0 or more, "greater than te" also proves
  // that the other header is present, since a missing one would be -1. The request's own headers
  // may come in either order, but the service's three lines must follow them as one block.
  ASSERT_GE(te, 0);
  EXPECT_GT(ct, te);
  EXPECT_GT(xe, te);
  EXPECT_GT(auth, std::max(ct, xe));
  EXPECT_EQ(ua, auth + 1);
  EXPECT_EQ(cluster, ua + 1);
  EXPECT_EQ(indexOf(head, "Content-Length"), -1);
  EXPECT_EQ(s.record->body.substr(split + 2), payload);
  // An interim "100 Continue" block, if the server sends one, comes first.
  ASSERT_GE(s.record->responses.size(), 1u);
  const auto& last = s.record->responses.back();
  EXPECT_EQ(last.statusCode(), 200);
  EXPECT_EQ(last.headers().at("vary"), "a,b");
  EXPECT_EQ(last.headers().at("set-cookie"), "a=1;,b=2;");
}

TEST_F(HttpsServer, AWholeBodyGoesOutWithoutWaitingForContinue) {
  // A body in hand is sent at once, with no "Expect: 100-continue" and so no
  // interim response; a streamed file body may still be refused before it is
  // sent, and a request's own Expect header stands.
  auto reader = std::make_shared<ThreadExecutor>();
  std::string payload(40000, 'x');
  std::string path = ca_->dir + "/expect.bin";
  std::ofstream(path, std::ios::binary) << payload;
  struct Case {
    const char* what;
    bool file;
    bool ownExpect;
    bool expectSent;
  };
  // A request expects the interim answer when its body is streamed from a file or when it carries
  // its own Expect header; a buffer body alone does not.
  const Case cases[] = {
      {"buffer body", false, false, false},
      {"buffer body, own Expect header", false, true, true},
      {"file body", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SarvoRequest r("POST", url("/echo"));
    if (c.ownExpect) r.addHeader("Expect", "100-continue");
    std::shared_ptr<SarvoBodyProvider> body;
    if (c.file) {
      body = std::make_shared<SarvoFileBodyProvider>(path, reader, 0, ~0ull, 20480, 122880);
    } else {
      body = std::shared_ptr<SarvoBodyProvider>(SarvoBodyProvider::fromString(std::string(payload)));
    }
    // The provider is passed on as a shared pointer and a new one is made for each round, since a
    // body is used up by its request.
    auto s = send(r, body);
    ASSERT_TRUE(s.record->waitFinal());
    std::lock_guard<std::mutex> l(s.record->m);
    ASSERT_TRUE(s.record->eom) << s.record->error.description();
    auto split = s.record->body.find("\n\n");
    ASSERT_NE(split, std::string::npos);
    auto head = lines(s.record->body.substr(0, split));
    EXPECT_GE(indexOf(head, "Transfer-Encoding: chunked"), 0);
    int expect = indexOf(head, "Expect: 100-continue");
    EXPECT_EQ(expect >= 0, c.expectSent);
    // The shorter prefix also rules out an Expect header with some other value, which the search
    // above would miss.
    if (!c.expectSent) {
      EXPECT_EQ(indexOf(head, "Expect"), -1);
    }
    // With Expect sent, the interim 100 is reported as a response of its own ahead of the 200,
    // which makes two; without it the 200 is both first and last.
    ASSERT_EQ(s.record->responses.size(), c.expectSent ? 2u : 1u);
    EXPECT_EQ(s.record->responses.front().statusCode(), c.expectSent ? 100 : 200);
    EXPECT_EQ(s.record->body.substr(split + 2), payload);
  }
}

TEST_F(HttpsServer, OwnAuthorizationKeepsServiceLineOut) {
  SarvoRequest r("GET", url("/echo"));
  // The lower-case name shows that the request's own header is recognised whatever its case. It
  // also goes out exactly as written, which the search in the echoed head confirms.
  r.addHeader("authorization", "Bearer mine");
  auto s = send(r);
  ASSERT_TRUE(s.record->waitFinal());
  std::lock_guard<std::mutex> l(s.record->m);
  ASSERT_TRUE(s.record->eom);
  EXPECT_NE(s.record->body.find("authorization: Bearer mine"), std::string::npos);
  EXPECT_EQ(s.record->body.find("OAuth"), std::string::npos);
  // A GET without a body must not announce a chunked one.
  EXPECT_EQ(s.record->body.find("Transfer-Encoding"), std::string::npos);
}

TEST_F(HttpsServer, CompletedStatusesEndWithEom) {
  // A 404 or a 500 is still a completed exchange: it ends with eom and its status is read from the
  // response. Errors are kept for transfers that did not complete.
  const std::pair<std::string, int> cases[] = {{"/status/200", 200}, {"/status/404", 404}, {"/status/500", 500},
                                               {"/nowhere", 404}};
  for (const auto& [path, status] : cases) {
    auto s = send(SarvoRequest("GET", url(path)));
    ASSERT_TRUE(s.record->waitFinal()) << path;
    std::lock_guard<std::mutex> l(s.record->m);
    EXPECT_TRUE(s.record->eom) << path << " " << s.record->error.description();
    ASSERT_EQ(s.record->responses.size(), 1u);
    EXPECT_EQ(s.record->responses[0].statusCode(), status);
    EXPECT_EQ(s.record->finals, 1);
  }
  // Finished requests leave the service's live set.
  for (int i = 0; i < 200 && service_->liveRequestCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The closing callback can be seen before the request has been taken out of the live set, so the
  // loop above allows up to 2 seconds (200 rounds of 10 ms) before the count must be 0.
  EXPECT_EQ(service_->liveRequestCount(), 0u);
}

TEST_F(HttpsServer, LargeDownloadArrivesIntact) {
  auto s = send(SarvoRequest("GET", url("/big")));
  ASSERT_TRUE(s.record->waitFinal());
  std::lock_guard<std::mutex> l(s.record->m);
  ASSERT_TRUE(s.record->eom);
  ASSERT_EQ(s.record->body.size(), 256u * 4096u);
  // The server fills the body so that byte i holds i % 256; at i = 997 that is 229. The step of
  // 997 is odd, so the samples pass through all 256 values instead of landing on the same few, as
  // a step of 256 would.
  for (std::size_t i = 0; i < s.record->body.size(); i += 997) EXPECT_EQ(std::uint8_t(s.record->body[i]), i % 256);
}

TEST_F(HttpsServer, RefusedPortIsTransientCurl7) {
  // Binding with port 0 lets the system choose a free port, and getsockname reads back which one.
  // The socket never listens and is closed before the request goes out, so connecting to that port
  // is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  auto s = send(SarvoRequest("GET", "https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(s.record->waitFinal());
  std::lock_guard<std::mutex> l(s.record->m);
  EXPECT_EQ(s.record->error.errorCode, SarvoErrorCode::TransientError);
  EXPECT_EQ(s.record->error.analytics.domain, "CURLcode");
  EXPECT_EQ(s.record->error.analytics.code, 7);
  // Only the start of the description is compared, because the detail after it is free text that
  // can differ between libcurl builds.
  EXPECT_EQ(s.record->error.description().rfind("TransientError domain: CURLcode code: 7 detail: ", 0), 0u);
}

TEST_F(HttpsServer, CancelAndTeardownGiveCancel) {
  // Polls for the first callback for up to 5 seconds. The lock is dropped before each sleep,
  // otherwise the callback could not be recorded while this waits.
  auto waitStarted = [](Record& r) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> l(r.m);
        if (!r.events.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto a = send(SarvoRequest("GET", url("/hang")));
  waitStarted(*a.record);
  a.token->cancel();
  ASSERT_TRUE(a.record->waitFinal(20));
  {
    std::lock_guard<std::mutex> l(a.record->m);
    EXPECT_EQ(a.record->error.errorCode, SarvoErrorCode::Cancel);
    EXPECT_EQ(a.record->error.analytics.domain, "");
    EXPECT_EQ(a.record->finals, 1);
  }
  a.token->cancel();  // after the end: nothing more

  auto b = send(SarvoRequest("GET", url("/hang")));
  auto c = send(SarvoRequest("GET", url("/hang")));
  // Only b is awaited, so teardown may meet c at an earlier stage than b. Both must end in exactly
  // one Cancel either way.
  waitStarted(*b.record);
  service_->teardown();
  for (auto* r : {b.record.get(), c.record.get()}) {
    ASSERT_TRUE(r->waitFinal(20));
    std::lock_guard<std::mutex> l(r->m);
    EXPECT_EQ(r->error.errorCode, SarvoErrorCode::Cancel);
    EXPECT_EQ(r->finals, 1);
  }
  // Disabled: refused synchronously on the default executor, later on another.
  auto d = std::make_shared<Record>();
  // The null executor selects the service's default one. There is no waitFinal here on purpose:
  // the refusal must already be recorded when sendRequest returns.
  auto token = service_->sendRequest(SarvoRequest("GET", url("/echo")), nullptr,
                                     std::make_unique<RecordingCallbacks>(d), nullptr);
  {
    std::lock_guard<std::mutex> l(d->m);
    EXPECT_EQ(d->finals, 1);
    EXPECT_EQ(d->error.errorCode, SarvoErrorCode::FatalError);
    EXPECT_EQ(d->error.analytics.detail, "SarvoCurlService disabled");
  }
  auto e = send(SarvoRequest("GET", url("/echo")));
  ASSERT_TRUE(e.record->waitFinal());
  // The two spaces after "domain:" are right: the domain is empty here, so the separators on both
  // sides of it meet.
  EXPECT_EQ(e.record->error.description(), "FatalError domain:  code: 0 detail: SarvoCurlService disabled");
  e.token->cancel();
}

// A finished transfer's easy handle is freed and the next transfer often gets
// the same address: cancelling the finished request must not reach it.
TEST_F(HttpsServer, LateCancelLeavesLaterTransfersAlone) {
  // Whether a handle address is reused is up to the allocator, so one round proves little; 20
  // rounds make a reuse likely.
  for (int i = 0; i < 20; ++i) {
    auto done = send(SarvoRequest("GET", url("/echo")));
    ASSERT_TRUE(done.record->waitFinal());
    auto later = send(SarvoRequest("GET", url("/hang")));
    done.token->cancel();
    // Gives a cancel that went to the wrong transfer time to take effect before finals is checked;
    // without the pause the check could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard<std::mutex> l(later.record->m);
      EXPECT_EQ(later.record->finals, 0) << "round " << i;
    }
    later.token->cancel();
    ASSERT_TRUE(later.record->waitFinal(20));
  }
}

// Four redirects are followed and a fifth is refused. Each hop is reported as a response, so
// /redirect/4 gives 5 of them: four redirects and the final page.
TEST_F(HttpsServer, RedirectLimit) {
  auto ok = send(SarvoRequest("GET", url("/redirect/4")));
  auto tooMany = send(SarvoRequest("GET", url("/redirect/5")));
  ASSERT_TRUE(ok.record->waitFinal());
  ASSERT_TRUE(tooMany.record->waitFinal());
  {
    std::lock_guard<std::mutex> l(ok.record->m);
    ASSERT_TRUE(ok.record->eom);
    EXPECT_EQ(ok.record->responses.size(), 5u);
    EXPECT_EQ(ok.record->body, "landed");
  }
  std::lock_guard<std::mutex> l(tooMany.record->m);
  EXPECT_EQ(tooMany.record->error.errorCode, SarvoErrorCode::TransientError);
  EXPECT_EQ(tooMany.record->error.analytics.code, long(CURLE_TOO_MANY_REDIRECTS));
}

TEST_F(HttpsServer, InvalidRequests) {
  auto empty = send(SarvoRequest("GET", ""));
  ASSERT_TRUE(empty.record->waitFinal());
  {
    std::lock_guard<std::mutex> l(empty.record->m);
    EXPECT_EQ(empty.record->events, std::vector<std::string>{"error"});  // no onStarted
    EXPECT_EQ(empty.record->error.errorCode, SarvoErrorCode::InvalidRequest);
    EXPECT_EQ(empty.record->error.analytics.detail, "Starting a download without a url set.");
  }
  // The same adapter performed twice: the second is refused, the first goes on.
  auto first = std::make_shared<Record>();
  // The adapter is built by hand, without a service to supply its trust settings, so the test
  // authority's PEM text is loaded here and passed in directly.
  std::ifstream caFile(ca_->caCert);
  auto trust = std::make_shared<ombrix::SslConfiguration>();
  trust->caBundle.assign(std::istreambuf_iterator<char>(caFile), std::istreambuf_iterator<char>());
  // The empty weak_ptr means there is no service for the adapter to report back to; the loop is
  // borrowed from the fixture's service.
  auto adapter = std::make_shared<ombrix::detail::SarvoCurlRequestAdapter>(
      SarvoRequest("GET", url("/status/200")), nullptr, nullptr, std::make_unique<RecordingCallbacks>(first),
      executor_, std::weak_ptr<SarvoCurlService>(), veloxa::Logger(SarvoCurlService::getLogCategory()),
      std::nullopt, nullptr, nullptr, trust, false);
  adapter->perform(service_->loop());
  adapter->perform(service_->loop());
  ASSERT_TRUE(first->waitFinal());
  // One record takes both outcomes, and waitFinal can return after the first of them. Polling
  // until finals is 2 covers both the refusal, which leaves its error, and the real transfer,
  // which leaves eom.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(first->m);
      if (first->finals == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> l(first->m);
  ASSERT_EQ(first->finals, 2);
  EXPECT_EQ(first->error.errorCode, SarvoErrorCode::InvalidRequest);
  EXPECT_EQ(first->error.analytics.detail, "Attempting to reuse a request, aborting.");
  EXPECT_TRUE(first->eom);
}

TEST_F(HttpsServer, UntrustedCertificateFails) {
  // Without an extra trust file only the built-in roots count, and the test server's authority is
  // not among them.
  auto plain = std::make_shared<SarvoCurlService>("", executor_);
  auto s = send(SarvoRequest("GET", url("/echo")), nullptr, plain);
  ASSERT_TRUE(s.record->waitFinal());
  std::lock_guard<std::mutex> l(s.record->m);
  EXPECT_EQ(s.record->error.errorCode, SarvoErrorCode::TransientError);
  EXPECT_EQ(s.record->error.analytics.domain, "CURLcode");
  EXPECT_EQ(s.record->error.analytics.code, long(CURLE_PEER_FAILED_VERIFICATION));
}

TEST_F(HttpsServer, OtherAuthorityIsNotTrusted) {
  // An extra trust file adds the authority it holds and nothing more: trusting a different
  // authority must not make this server's certificate pass.
  auto other = std::make_shared<SarvoCurlService>("", executor_, ca_->otherCaCert);
  auto s = send(SarvoRequest("GET", url("/echo")), nullptr, other);
  ASSERT_TRUE(s.record->waitFinal());
  EXPECT_EQ(s.record->error.analytics.code, long(CURLE_PEER_FAILED_VERIFICATION));
}

TEST_F(HttpsServer, FlushWaitsForStartedTransfers) {
  EXPECT_TRUE(service_->flush().isReady());
  auto s = send(SarvoRequest("GET", url("/hang")));
  // A sent request reaches the loop thread a little later, and until then flush still finds
  // nothing to wait for. Polling until flush is pending makes sure that f below really covers this
  // transfer.
  for (int i = 0; i < 500 && service_->flush().isReady(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto f = service_->flush();
  EXPECT_FALSE(f.isReady());
  // The /hang transfer does not end by itself within the test, so the cancel is what lets f
  // complete.
  s.token->cancel();
  ASSERT_TRUE(s.record->waitFinal(20));
  f.wait(std::chrono::seconds(20));
  EXPECT_TRUE(f.isReady());
}

namespace {
// Linux lists each thread of the process as a directory under /proc/self/task, and its comm file
// holds the thread's name. Entries that start with a dot are the directory links, not threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out.push_back(name);
  }
  closedir(d);
  return out;
}
std::size_t loopThreads() {
  auto n = threadNames();
  // Linux keeps at most 15 characters of a thread name, so the match is against a name cut to that
  // length.
  return std::size_t(std::count(n.begin(), n.end(), "SarvoCurlMultiP"));
}

// Collects log messages as one text. Messages can come from the loop thread while the test runs,
// so text is only touched with mu held.
class CapturingHandler : public veloxa::LogHandler {
 public:
  void handleMessage(const veloxa::LogMessage& m, const veloxa::LogCategory*) override {
    std::lock_guard<std::mutex> l(mu);
    text += m.getMessage();
    text += "\n";
  }
  void flush() override {}
  veloxa::LogHandlerConfig getConfig() const override { return veloxa::LogHandlerConfig("capture"); }
  std::mutex mu;
  std::string text;
};
}  // namespace

TEST_F(HttpsServer, LoopThreadPerServiceAndVerboseLog) {
  // A new loop thread names itself as it starts.
  auto waitFor = [](std::size_t n) {
    for (int i = 0; i < 500 && loopThreads() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return loopThreads();
  };
  EXPECT_EQ(waitFor(1), 1u);
  {
    auto second = std::make_shared<SarvoCurlService>("", executor_);
    EXPECT_EQ(waitFor(2), 2u);
    second->teardown();
    // Counted once, without waitFor: the loop thread must be gone by the time teardown returns.
    EXPECT_EQ(loopThreads(), 1u);
  }
  auto* category = SarvoCurlService::getLogCategory();
  EXPECT_EQ(category->getName(), "ombrix.sarvocurlservice.verbose");
  auto handler = std::make_shared<CapturingHandler>();
  category->addHandler(handler);
  // The category is shared by the whole process, so the level must be raised before the sends and
  // put back after them, and the handler removed, or later tests would log into this one.
  category->setLevel(veloxa::LogLevel::DBG, false);
  auto s = send(SarvoRequest("GET", url("/status/404")));
  ASSERT_TRUE(s.record->waitFinal());
  auto refused = send(SarvoRequest("GET", "https://127.0.0.1:1/"));
  ASSERT_TRUE(refused.record->waitFinal());
  category->setLevel(veloxa::LogLevel::WARN, false);
  category->clearHandlers();
  std::lock_guard<std::mutex> l(handler->mu);
  EXPECT_NE(handler->text.find("=> Send header"), std::string::npos);
  EXPECT_NE(handler->text.find("== Info: "), std::string::npos);
  EXPECT_NE(handler->text.find("Request completed successfully"), std::string::npos);
  EXPECT_NE(handler->text.find("Request failed from curl: curl (7)"), std::string::npos);
  // The request headers are logged, and the service adds its access token to them, so the token
  // has to be left out of the logged text.
  EXPECT_EQ(handler->text.find("secret-token-42"), std::string::npos);
}

TEST_F(HttpsServer, BadPeersEndInOneTransientError) {
  struct Case {
    std::string path;
    long timeoutMs;
    long code;
  };
  // Each bad peer is matched to the curl code it must end with. A timeoutMs of 0 means that no
  // timeout is set on the request; only the two cases that are meant to time out carry one.
  const Case cases[] = {
      {"/bad/status", 0, CURLE_UNSUPPORTED_PROTOCOL},
      {"/bad/bigheader", 0, CURLE_OUT_OF_MEMORY},
      {"/bad/length", 0, CURLE_PARTIAL_FILE},
      {"/bad/trickle", 2500, CURLE_OPERATION_TIMEDOUT},
      {"/bad/midclose", 0, CURLE_PARTIAL_FILE},
      {"silent", 1500, CURLE_OPERATION_TIMEDOUT},
  };
  long rssBefore = residentKiB();
  std::vector<Sent> sent;
  for (const auto& c : cases) {
    // "silent" is not a path but selects the server's second port.
    std::string u = c.path == "silent" ? "https://127.0.0.1:" + std::to_string(server_->port(1)) + "/"
                                       : url(c.path);
    SarvoRequest r("GET", u);
    if (c.timeoutMs) r.setRequestTimeout(std::chrono::milliseconds(c.timeoutMs));
    // The requests are sent together and awaited afterwards, so the timeouts run side by side and
    // a bad peer is also shown not to disturb the others.
    sent.push_back(send(r));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].record->waitFinal()) << cases[i].path;
    std::lock_guard<std::mutex> l(sent[i].record->m);
    EXPECT_EQ(sent[i].record->finals, 1) << cases[i].path;
    EXPECT_EQ(sent[i].record->error.errorCode, SarvoErrorCode::TransientError)
        << cases[i].path << " " << sent[i].record->error.description();
    EXPECT_EQ(sent[i].record->error.analytics.domain, "CURLcode");
    if (cases[i].code >= 0) EXPECT_EQ(sent[i].record->error.analytics.code, cases[i].code) << cases[i].path;
    else EXPECT_NE(sent[i].record->error.analytics.code, 0) << cases[i].path;
  }
  // The sizes are in KiB, so the limit is 64 MiB of growth: a misbehaving peer must not make the
  // client buffer without bound.
  EXPECT_LT(residentKiB() - rssBefore, 64 * 1024);
}

TEST_F(HttpsServer, FileBodyUploadsAndReportsItsErrors) {
  auto reader = std::make_shared<ThreadExecutor>();
  std::string path = ca_->dir + "/upload.bin";
  std::string content;
  // The letters repeat every 26 bytes, so byte 26 is 'a' again and the last one, byte 49999, is
  // 'b'. A piece that is lost or out of place normally shifts this pattern.
  for (int i = 0; i < 50000; ++i) content += char('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;
  {
    auto body = std::make_shared<SarvoFileBodyProvider>(path, reader, 0, ~0ull, 20480, 122880);
    auto s = send(SarvoRequest("POST", url("/echo")), body);
    ASSERT_TRUE(s.record->waitFinal());
    std::lock_guard<std::mutex> l(s.record->m);
    ASSERT_TRUE(s.record->eom) << s.record->error.description();
    auto split = s.record->body.find("\n\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(s.record->body.substr(split + 2), content);
  }
  {
    // The provider's error, not a cancellation, ends the request.
    auto body = std::make_shared<SarvoFileBodyProvider>(ca_->dir + "/missing.bin", reader, 0, ~0ull, 20480, 122880);
    auto s = send(SarvoRequest("POST", url("/echo")), body);
    ASSERT_TRUE(s.record->waitFinal());
    std::lock_guard<std::mutex> l(s.record->m);
    EXPECT_EQ(s.record->finals, 1);
    EXPECT_EQ(s.record->error.errorCode, SarvoErrorCode::InvalidRequest);
    // The provider's own domain and code come through unchanged instead of being replaced by a
    // curl code for the aborted upload.
    EXPECT_EQ(s.record->error.analytics.domain, "SarvoBodyProviderErrorDomain");
    EXPECT_EQ(s.record->error.analytics.code, 2000);
  }
}
