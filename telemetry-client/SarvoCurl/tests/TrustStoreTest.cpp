// The platform's trust store against the built-in roots, with loopback HTTPS
// servers of two authorities: one that only the platform's store holds and
// one that only the built-in roots hold.
//
// The platform's store is the distribution's, where libcurl finds it by
// default: the bundle file and the certificate folder under /etc/ssl/certs.
// This program puts a folder of its own in that place, in a mount namespace
// of its own (made before main, while the program has one thread, so every
// thread sees it; nothing outside the program does). Its built-in roots are
// the second authority: the definition of getCABundle below takes the place of
// the generated one in the library for this program only.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "SarvoCurl/SarvoCurlService.h"
#include "TestSupport.h"
#include "networking/SarvoCurl/CABundle.h"
#include "networking/SarvoCurl/SarvoCurlRequestAdapter.h"

namespace {

std::string& builtInRoots() {
  static auto* roots = new std::string();
  return *roots;
}

}  // namespace

namespace ombrix::detail {
std::string_view getCABundle() { return builtInRoots(); }
}  // namespace ombrix::detail

namespace {

using namespace orsolo::sarvo;
using namespace sarvo_test;
using ombrix::SslConfiguration;

constexpr const char* kStoreFolder = "/etc/ssl/certs";

struct PlatformStore {
  std::string folder;  // shown at kStoreFolder inside this program
  std::string error;   // why the store could not be put in place
};

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

PlatformStore placeStore() {
  PlatformStore store;
  std::error_code ec;
  std::size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); ++it) {
    ++threads;
  }
  if (threads != 1) {
    store.error = "the program already runs " + std::to_string(threads) + " threads";
    return store;
  }
  char name[] = "/tmp/sarvo_platform_store_XXXXXX";
  if (mkdtemp(name) == nullptr) {
    store.error = failed("mkdtemp");
    return store;
  }
  store.folder = name;
  static std::string removed;
  removed = store.folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(removed, ignored);
  });
  // Mounts made from here on stay inside this program.
  if (unshare(CLONE_NEWNS) != 0) {
    store.error = failed("unshare(CLONE_NEWNS)");
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    store.error = failed("making / private");
  } else if (mount(store.folder.c_str(), kStoreFolder, nullptr, MS_BIND, nullptr) != 0) {
    store.error = failed(std::string("binding a folder over ") + kStoreFolder);
  }
  return store;
}

const PlatformStore platformStore = placeStore();

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The suite's authority (SarvoTestCA) is the platform store's, with the
// fixture's server; the other authority (OtherCA) is the built-in roots', with
// a second server.
class PlatformTrustStore : public HttpsServiceFixture {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platformStore.error.empty()) << "cannot put a trust store in " << kStoreFolder << ": "
                                             << platformStore.error;
    ca_ = new TestCA();
    const std::string d = ca_->dir;
    const bool issued =
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
            "/builtin_server.key -out " + d + "/builtin_server.csr -subj /CN=localhost") == 0 &&
        run("openssl x509 -req -in " + d + "/builtin_server.csr -CA " + ca_->otherCaCert + " -CAkey " + d +
            "/other.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/builtin_server.pem") == 0;
    ASSERT_TRUE(issued) << "openssl failed";
    // The platform's store holds the suite's authority as its bundle file and,
    // under its hash name, in its folder.
    std::filesystem::copy_file(ca_->caCert, std::string(kStoreFolder) + "/ca-certificates.crt");
    std::filesystem::copy_file(ca_->caCert, std::string(kStoreFolder) + "/SarvoTestCA.pem");
    ASSERT_EQ(run(std::string("openssl rehash ") + kStoreFolder), 0);
    builtInRoots() = fileText(ca_->otherCaCert);

    const char* script = std::getenv("SARVO_TEST_SERVER");
    ASSERT_NE(script, nullptr);
    // With an authority for client certificates the script also runs an
    // HTTPS proxy, with the server's certificate.
    server_ = new ServerProcess({"python3", script, ca_->serverCert, ca_->serverKey, ca_->caCert},
                                {"PORT", "SILENT", "CLIENT_CERT", "TLS_PROXY"});
    builtInServer_ =
        new ServerProcess({"python3", script, d + "/builtin_server.pem", d + "/builtin_server.key"}, {"PORT", "SILENT"});
    ASSERT_NE(server_->port(3), 0);
    ASSERT_NE(builtInServer_->port(0), 0);
  }
  static void TearDownTestSuite() {
    delete builtInServer_;
    HttpsServiceFixture::TearDownTestSuite();
  }

  // Sends a GET through a request adapter with these TLS settings, on a curl
  // service of its own (no connection or TLS session of an earlier case is
  // reused), and tells whether the transfer ended with a response.
  bool reached(int port, std::shared_ptr<const SslConfiguration> ssl, SarvoError& error,
               std::shared_ptr<const ombrix::ProxyConfiguration> proxy = nullptr) {
    auto service = std::make_shared<ombrix::SarvoCurlService>("", executor_);
    Sent sent;
    auto adapter = std::make_shared<ombrix::detail::SarvoCurlRequestAdapter>(
        SarvoRequest("GET", "https://127.0.0.1:" + std::to_string(port) + "/status/200"), nullptr, nullptr,
        std::make_unique<RecordingCallbacks>(sent.record), executor_, service,
        veloxa::Logger(ombrix::SarvoCurlService::getLogCategory()), std::nullopt, nullptr, std::move(proxy),
        std::move(ssl), false);
    adapter->perform(service->loop());
    EXPECT_TRUE(sent.record->waitFinal());
    service->teardown();
    std::lock_guard<std::mutex> lock(sent.record->m);
    error = sent.record->error;
    return sent.record->eom && !sent.record->responses.empty() && sent.record->responses.back().statusCode() == 200;
  }

  static inline ServerProcess* builtInServer_ = nullptr;
};

// With the setting on, the platform's store replaces the built-in roots; a
// bundle of the configuration is trusted either way.
TEST_F(PlatformTrustStore, TheSettingTrustsThePlatformStoreInsteadOfTheBuiltInRoots) {
  enum class Authority { Platform, BuiltIn };
  struct Case {
    const char* name;
    Authority server;
    std::optional<bool> platformStore;  // empty: no TLS settings at all
    bool bundle;                        // the configuration's own bundle: the built-in roots' authority
    bool accepted;
  };
  const std::vector<Case> cases{
      {"platform's authority, setting on", Authority::Platform, true, false, true},
      {"platform's authority, setting off", Authority::Platform, false, false, false},
      {"platform's authority, no settings", Authority::Platform, std::nullopt, false, false},
      {"built-in authority, setting on", Authority::BuiltIn, true, false, false},
      {"built-in authority, setting off", Authority::BuiltIn, false, false, true},
      {"built-in authority, no settings", Authority::BuiltIn, std::nullopt, false, true},
      {"bundle's authority, setting on", Authority::BuiltIn, true, true, true},
      {"platform's authority beside a bundle, setting on", Authority::Platform, true, true, true},
      {"platform's authority beside a bundle, setting off", Authority::Platform, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SslConfiguration> ssl;
    if (c.platformStore) {
      ssl = std::make_shared<SslConfiguration>();
      ssl->useNativeCa = *c.platformStore;
      if (c.bundle) ssl->caBundle = builtInRoots();
    }
    const int port = c.server == Authority::Platform ? server_->port(0) : builtInServer_->port(0);
    SarvoError error;
    EXPECT_EQ(reached(port, ssl, error), c.accepted) << error.analytics.detail;
    if (!c.accepted) {
      EXPECT_EQ(error.errorCode, SarvoErrorCode::TransientError);
      EXPECT_EQ(error.analytics.domain, "CURLcode");
      EXPECT_EQ(error.analytics.code, long(CURLE_PEER_FAILED_VERIFICATION)) << error.analytics.detail;
    }
  }
}

// An HTTPS proxy's certificate (of the platform's authority) is verified
// against its trust file alone, or against the platform's store with the
// setting on. The server behind it is the built-in roots' one.
TEST_F(PlatformTrustStore, TheProxyTrustFileAloneOrThePlatformStoreVerifiesTheProxy) {
  struct Case {
    const char* name;
    std::string trustFile;
    bool platformStore;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"trust file of the proxy's authority", ca_->caCert, false, true},
      {"trust file of another authority", ca_->otherCaCert, false, false},
      {"platform store, no trust file", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_shared<ombrix::ProxyConfiguration>();
    proxy->url = "https://127.0.0.1:" + std::to_string(server_->port(3));
    proxy->caBundlePath = c.trustFile;
    proxy->useNativeCa = c.platformStore;
    SarvoError error;
    EXPECT_EQ(reached(builtInServer_->port(0), nullptr, error, proxy), c.accepted) << error.analytics.detail;
    if (!c.accepted) {
      EXPECT_EQ(error.errorCode, SarvoErrorCode::TransientError);
      EXPECT_EQ(error.analytics.code, long(CURLE_PEER_FAILED_VERIFICATION)) << error.analytics.detail;
    }
  }
}

}  // namespace
