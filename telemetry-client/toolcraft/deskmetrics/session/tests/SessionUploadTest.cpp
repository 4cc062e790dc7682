// The system session's access token on the wire: a request made through the
// system session's networker carries "Authorization: OAuth <token>", and
// none at all when the client was given no token. Against a loopback HTTPS
// server whose certificate authority is the session's extra trust file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <TestSupport.h>
#include <toolcraft/deskmetrics/async/Async.h>

#include "SarvoCurl/tests/TestSupport.h"
#include "network/SessionNetworker.h"
#include "toolcraft/deskmetrics/session/Session.h"

using namespace std::chrono_literals;

namespace {

using umz::session::Session;
using umz::session::SessionBootstrapper;

class SystemSessionUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new sarvo_test::TestCA();
    const char* script = std::getenv("UPLOAD_TEST_SERVER");
    ASSERT_NE(script, nullptr);
    server_ = new sarvo_test::ServerProcess({"python3", script, ca_->serverCert, ca_->serverKey}, {"PORT"});
    ASSERT_NE(server_->port(0), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  void SetUp() override {
    analytics_ = std::thread([] { asyncRun(); });
  }
  void TearDown() override {
    auto torn = SessionBootstrapper::teardownSessions();
    EXPECT_TRUE(torn.success());
    asyncFlush(5000000);
    asyncStop();
    analytics_.join();
    asyncCleanup();
  }

  // Posts a small JSON body through the system session and returns what the
  // server saw (request line, headers, a blank line, the body).
  static std::string echoThroughSystemSession() {
    auto config = NetworkRequestConfig::newConfig();
    config->setUrl("https://127.0.0.1:" + std::to_string(server_->port(0)) + "/echo/logging_client_events");
    Json::Value v;
    v["message"]["app_id"] = 1;
    config->setPostData(v);
    config->setConnectionTimeout(3000ms);
    config->setRequestTimeout(5000ms);
    auto session = Session::getSystemSession();
    if (!session) return "<no system session>";
    auto future =
        session->get<SessionNetworker>().newFutureHttpRequestWithConfig("SkelderBatchUpload", std::move(config));
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!future.isReady() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    if (!future.isReady() || !future.hasValue()) return "<request failed>";
    return std::string(future.value().begin(), future.value().end());
  }

  static inline sarvo_test::TestCA* ca_ = nullptr;
  static inline sarvo_test::ServerProcess* server_ = nullptr;
  std::thread analytics_;
};

TEST_F(SystemSessionUpload, TheTokenSettingAuthorizesTheRequest) {
  telemetry_test::ScopedCapture capture;
  SessionBootstrapper::initSessions("ta|4242|", ca_->caCert);
  std::string echo = echoThroughSystemSession();
  EXPECT_EQ(echo.rfind("POST /echo/logging_client_events\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("\nAuthorization: OAuth ta|4242|\n"), std::string::npos) << echo;
  for (const auto& line : capture->lines()) EXPECT_EQ(line.find("4242"), std::string::npos) << line;
}

TEST_F(SystemSessionUpload, WithoutATokenNoAuthorizationIsSent) {
  SessionBootstrapper::initSessions("", ca_->caCert);
  std::string echo = echoThroughSystemSession();
  EXPECT_EQ(echo.rfind("POST /echo/logging_client_events\n", 0), 0u) << echo;
  EXPECT_EQ(echo.find("Authorization"), std::string::npos) << echo;
}

}  // namespace
