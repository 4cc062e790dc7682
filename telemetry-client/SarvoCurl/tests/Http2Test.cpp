/*
 * Sends twenty POST requests at once through one service to a local HTTP/2 echo server and checks
 * that they share a single connection. The requests are all queued first and only then awaited, so
 * that they overlap. Each record is checked for its own body and callback order, and the server's
 * log then shows which session carried each stream.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "SarvoCurl/SarvoCurlService.h"
#include "TestSupport.h"

using namespace orsolo::sarvo;
using namespace sarvo_test;

TEST(Http2, ConcurrentPostsShareOneConnection) {
  TestCA ca;
  EchoH2Server server(ca.serverCert, ca.serverKey, ca.dir);
  auto executor = std::make_shared<ThreadExecutor>();
  auto service = std::make_shared<ombrix::SarvoCurlService>("tok", executor, ca.caCert);
  std::vector<std::shared_ptr<Record>> records;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<SarvoRequestToken>> tokens;
  for (int i = 0; i < 20; ++i) {
    std::string body;
    for (int j = 0; j < 400; ++j) body += "{\"request\":" + std::to_string(i) + ",\"j\":" + std::to_string(j) + "}";
    // The copy is kept for the comparison with the echo, because body itself is moved into the
    // provider below.
    bodies.push_back(body);
    records.push_back(std::make_shared<Record>());
    SarvoRequest r("POST", "https://127.0.0.1:" + std::to_string(server.port()) + "/upload");
    r.addHeader("Content-Type", "application/json");
    tokens.push_back(service->sendRequest(
        r, std::shared_ptr<SarvoBodyProvider>(SarvoBodyProvider::fromString(std::move(body))),
        std::make_unique<RecordingCallbacks>(records.back()), executor));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(records[i]->waitFinal()) << i;
    std::lock_guard<std::mutex> l(records[i]->m);
    ASSERT_TRUE(records[i]->eom) << i << " " << records[i]->error.description();
    ASSERT_FALSE(records[i]->responses.empty());
    EXPECT_EQ(records[i]->responses.back().statusCode(), 200);
    EXPECT_EQ(records[i]->body, bodies[i]) << i;
    // Many transfers share each loop cycle: every request still hears its
    // callbacks on the executor, started first and the end last.
    EXPECT_FALSE(records[i]->wrongThread) << i;
    EXPECT_EQ(records[i]->callbackThread, executor->id()) << i;
    ASSERT_GE(records[i]->events.size(), 3u) << i;
    EXPECT_EQ(records[i]->events.front(), "started") << i;
    EXPECT_EQ(records[i]->events.back(), "eom Curl") << i;
  }
  service->teardown();
  // nghttpd numbers its sessions (the readiness probe took one): every
  // request stream arrived over the same session.
  std::string log = server.log();
  std::set<std::string> sessions;
  int paths = 0;
  std::regex line(R"(\[id=(\d+)\].*:path: /upload)");
  // Each match is one request stream and its capture is the session id. The set folds equal ids,
  // so 20 matches with 1 id left means one shared connection.
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    sessions.insert((*it)[1]);
    ++paths;
  }
  EXPECT_EQ(paths, 20);
  EXPECT_EQ(sessions.size(), 1u);
  // The service keeps a reference to the executor, so it is dropped before the wait below.
  // Draining runs tasks that may still hold the executor, for up to 500 rounds, until only this
  // test's reference is left.
  tokens.clear();
  service.reset();
  for (int i = 0; i < 500 && executor.use_count() > 1; ++i) {
    executor->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
