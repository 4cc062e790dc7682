// The proxy and TLS settings of a transfer, against loopback HTTPS peers: a
// server that requires a client certificate, one that does not, and an HTTPS
// proxy; the certificates are made with openssl when the suite starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "SarvoCurl/SarvoCurlService.h"
#include "TestSupport.h"
#include "networking/SarvoCurl/SarvoCurlRequestAdapter.h"

using namespace orsolo::sarvo;
using namespace sarvo_test;
using ombrix::ProxyConfiguration;
using ombrix::SslConfiguration;

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Client certificates (with their keys, PEM) issued by the suite's authority
// and by another one, and the peers: the fixture's HTTPS server, one that
// requires a client certificate of the suite's authority, and an HTTPS proxy.
class TransferSettings : public HttpsServiceFixture {
 protected:
  static void SetUpTestSuite() {
    // The proxy is the one configured, whatever the environment says.
    for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    ca_ = new TestCA();
    const std::string d = ca_->dir;
    std::FILE* ext = std::fopen((d + "/client.cnf").c_str(), "w");
    std::fputs("basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", ext);
    std::fclose(ext);
    auto issue = [&](const std::string& name, const std::string& caKey, const std::string& caCert) {
      const std::string base = d + "/" + name;
      const bool ok =
          run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + base + ".key -out " +
              base + ".csr -subj /CN=" + name) == 0 &&
          run("openssl x509 -req -in " + base + ".csr -CA " + caCert + " -CAkey " + caKey +
              " -CAcreateserial -days 2 -extfile " + d + "/client.cnf -out " + base + ".crt") == 0;
      EXPECT_TRUE(ok) << "openssl failed for " << name;
      std::ofstream(base + ".pem") << fileText(base + ".crt") << fileText(base + ".key");
      return base + ".pem";
    };
    clientPem_ = new std::string(issue("SarvoTestClient", d + "/ca.key", ca_->caCert));
    strangerPem_ = new std::string(issue("StrangerClient", d + "/other.key", ca_->otherCaCert));
    const char* script = std::getenv("SARVO_TEST_SERVER");
    ASSERT_NE(script, nullptr);
    server_ = new ServerProcess({"python3", script, ca_->serverCert, ca_->serverKey, ca_->caCert},
                                {"PORT", "SILENT", "CLIENT_CERT", "TLS_PROXY"});
    ASSERT_NE(server_->port(3), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete clientPem_;
    delete strangerPem_;
    delete ca_;
  }

  // Sends through a request adapter of the fixture's service with these settings.
  Sent sendWith(const SarvoRequest& request, std::shared_ptr<const ProxyConfiguration> proxy,
                std::shared_ptr<const SslConfiguration> ssl) {
    Sent sent;
    auto adapter = std::make_shared<ombrix::detail::SarvoCurlRequestAdapter>(
        request, nullptr, nullptr, std::make_unique<RecordingCallbacks>(sent.record), executor_, service_,
        veloxa::Logger(ombrix::SarvoCurlService::getLogCategory()), std::nullopt, nullptr, std::move(proxy),
        std::move(ssl), false);
    adapter->perform(service_->loop());
    sent.token = std::make_unique<ombrix::detail::SarvoCurlRequestToken>(adapter);
    return sent;
  }
  // The suite's authority as the trust anchors, and a client certificate.
  static std::shared_ptr<SslConfiguration> trusting(
      std::variant<std::monostate, std::string, std::filesystem::path> certificate = {}) {
    auto ssl = std::make_shared<SslConfiguration>();
    ssl->caBundle = fileText(ca_->caCert);
    ssl->clientCertificate = std::move(certificate);
    return ssl;
  }
  static std::string mutualUrl(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(server_->port(2)) + path;
  }

  // What a request ended with: the status and body, or the error.
  struct Outcome {
    bool eom = false;
    int status = 0;
    std::string body;
    SarvoError error;
  };
  static Outcome outcomeOf(Sent& sent) {
    Outcome outcome;
    EXPECT_TRUE(sent.record->waitFinal());
    std::lock_guard<std::mutex> lock(sent.record->m);
    outcome.eom = sent.record->eom;
    outcome.status = sent.record->responses.empty() ? 0 : sent.record->responses.back().statusCode();
    outcome.body = sent.record->body;
    outcome.error = sent.record->error;
    return outcome;
  }

  static inline std::string* clientPem_ = nullptr;
  static inline std::string* strangerPem_ = nullptr;
};

// The server that requires a client certificate accepts ours, given as PEM
// text or as a file, and refuses a request without one or with one of
// another authority.
TEST_F(TransferSettings, ClientCertificateIsPresentedToTheServer) {
  struct Case {
    const char* name;
    std::variant<std::monostate, std::string, std::filesystem::path> certificate;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"none", std::monostate{}, false},
      {"PEM text", fileText(*clientPem_), true},
      {"file", std::filesystem::path(*clientPem_), true},
      {"another authority's", fileText(*strangerPem_), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = sendWith(SarvoRequest("GET", mutualUrl("/whoami")), nullptr, trusting(c.certificate));
    const Outcome outcome = outcomeOf(sent);
    EXPECT_EQ(outcome.eom, c.accepted) << outcome.error.analytics.detail;
    if (c.accepted) {
      EXPECT_EQ(outcome.status, 200);
      EXPECT_EQ(outcome.body, "CN=SarvoTestClient");
    } else {
      // The handshake is refused: a transport failure, no response.
      EXPECT_EQ(outcome.error.errorCode, SarvoErrorCode::TransientError);
      EXPECT_EQ(outcome.error.analytics.domain, "CURLcode");
      EXPECT_EQ(outcome.status, 0);
    }
  }
  // A certificate file that cannot be read fails the transfer before any request is sent.
  auto missing = sendWith(SarvoRequest("GET", mutualUrl("/whoami")), nullptr,
                          trusting(std::filesystem::path(ca_->dir) / "no_such_client.pem"));
  const Outcome outcome = outcomeOf(missing);
  EXPECT_FALSE(outcome.eom);
  EXPECT_EQ(outcome.error.analytics.code, long(CURLE_SSL_CERTPROBLEM)) << outcome.error.analytics.detail;
}

// The platform's own trust store does not switch verification off: a server
// whose authority is only in the configured bundle stays trusted, one whose
// authority is in neither is refused.
TEST_F(TransferSettings, NativeTrustStoreKeepsVerification) {
  auto own = trusting();
  own->useNativeCa = true;
  auto ownSent = sendWith(SarvoRequest("GET", url("/status/200")), nullptr, own);
  EXPECT_TRUE(outcomeOf(ownSent).eom);

  auto none = std::make_shared<SslConfiguration>();
  none->useNativeCa = true;
  auto noneSent = sendWith(SarvoRequest("GET", url("/status/200")), nullptr, none);
  const Outcome refused = outcomeOf(noneSent);
  EXPECT_FALSE(refused.eom);
  EXPECT_EQ(refused.error.analytics.code, long(CURLE_PEER_FAILED_VERIFICATION)) << refused.error.analytics.detail;
}

// An HTTPS proxy's certificate is verified against the proxy's trust file;
// the proxy's settings are checked before anything is sent, each failure with
// its own text.
TEST_F(TransferSettings, ProxyTrustFileIsCheckedAndVerifiesTheProxy) {
  const std::string proxyUrl = "https://127.0.0.1:" + std::to_string(server_->port(3));
  const std::string closedProxyUrl = "https://127.0.0.1:" + std::to_string(freePort());
  const std::string someFile = ca_->caCert;
  struct Case {
    const char* name;
    std::string url;
    std::string trustFile;
    bool native;
    // The refusal's detail, or empty when the transfer is tried.
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"missing trust file", proxyUrl, ca_->dir + "/missing.pem", false,
       "Failed to verify ca proxy cert bundle exists: No such file or directory"},
      {"no trust file", proxyUrl, "", false, "Failed to verify ca proxy cert bundle exists: No such file or directory"},
      {"trust file under a file", proxyUrl, someFile + "/ca.pem", false,
       "Failed to verify ca proxy cert bundle exists: Not a directory"},
      {"trust file name too long", proxyUrl, ca_->dir + "/" + std::string(300, 'x'), false,
       "Failed to verify ca proxy cert bundle exists: File name too long"},
      {"plain http proxy", "http://127.0.0.1:3128", someFile, false, "ForceInsecureProxy not set for http proxy."},
      {"plain http proxy, native store", "http://127.0.0.1:3128", "", true,
       "ForceInsecureProxy not set for http proxy."},
      {"proxy address longer than curl takes", "https://" + std::string(9 * 1024 * 1024, 'p'), someFile, false,
       std::string(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT))},
      // Tried: the trust file exists, or the native store needs none; the
      // closed port then fails the connection.
      {"existing trust file", closedProxyUrl, someFile, false, ""},
      {"native store, no trust file", closedProxyUrl, ca_->dir + "/missing.pem", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_shared<ProxyConfiguration>();
    proxy->url = c.url;
    proxy->caBundlePath = c.trustFile;
    proxy->useNativeCa = c.native;
    auto sent = sendWith(SarvoRequest("GET", url("/status/200")), proxy, trusting());
    const Outcome outcome = outcomeOf(sent);
    ASSERT_FALSE(outcome.eom);
    if (!c.refusal.empty()) {
      EXPECT_EQ(outcome.error.errorCode, SarvoErrorCode::InvalidRequest);
      EXPECT_EQ(outcome.error.analytics.detail, c.refusal);
    } else {
      EXPECT_EQ(outcome.error.errorCode, SarvoErrorCode::TransientError);
      EXPECT_EQ(outcome.error.analytics.code, long(CURLE_COULDNT_CONNECT)) << outcome.error.analytics.detail;
    }
  }

  // Through the proxy: trusted with the suite's authority as its trust file,
  // refused with another authority's (so the request did go through it).
  struct Tunnel {
    std::string trustFile;
    bool reached;
  };
  for (const Tunnel& t : {Tunnel{ca_->caCert, true}, Tunnel{ca_->otherCaCert, false}}) {
    SCOPED_TRACE(t.trustFile);
    auto proxy = std::make_shared<ProxyConfiguration>();
    proxy->url = proxyUrl;
    proxy->caBundlePath = t.trustFile;
    auto sent = sendWith(SarvoRequest("GET", url("/status/200")), proxy, trusting());
    const Outcome outcome = outcomeOf(sent);
    EXPECT_EQ(outcome.eom, t.reached) << outcome.error.analytics.detail;
    if (t.reached) {
      EXPECT_EQ(outcome.status, 200);
    } else {
      EXPECT_EQ(outcome.error.analytics.code, long(CURLE_PEER_FAILED_VERIFICATION)) << outcome.error.analytics.detail;
    }
  }
}

}  // namespace
