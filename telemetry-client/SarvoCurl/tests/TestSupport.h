/*
 * Gives the transport tests their executor, callbacks, certificates and child-process servers, and
 * a fixture that joins them. The suite's setup creates the certificates and then a server that
 * uses them; each test gets a new executor and service. A request sent through the fixture reports
 * to a RecordingCallbacks, which writes into a Record shared with the test thread. The test waits
 * on that Record for the end of the request, then reads it under its mutex. Teardown runs in the
 * opposite order and waits until the executor has no other owner.
 */
#pragma once
// Shared helpers of the transport tests: a one-thread executor, callbacks that
// record what a request saw, a certificate authority made with openssl and
// loopback servers started as child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sarvo/SarvoCallbacks.h"
#include "Sarvo/SarvoService.h"
#include "SarvoCurl/SarvoCurlService.h"

namespace sarvo_test {

class ThreadExecutor : public veloxa::SequencedExecutor {
 public:
  ThreadExecutor() : thread_([this] { run(); }) {}
  // Queued tasks still run: the loop leaves only when the queue is empty, even after stop_ is set.
  // It must run on another thread than the executor's own, since it joins that thread.
  ~ThreadExecutor() override {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void add(veloxa::Function<void()> f) override {
    {
      std::lock_guard<std::mutex> l(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }
  // Returns once every task added before the call has run.
  void drain() {
    // These locals are captured by reference, which is sound because drain() does not return
    // before the task has run. Calling it from a task on this executor would block forever, as the
    // thread would wait for itself.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    add([&] {
      std::lock_guard<std::mutex> l(m);
      done = true;
      // Notified with the mutex held, so the waiter cannot return and destroy the condition
      // variable during the call.
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      // Woken with an empty queue means stop_ is set, as the wait ends for no other reason.
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      // The lock is released while the task runs, so a task may call add() without deadlock.
      l.unlock();
      f();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<veloxa::Function<void()>> q_;
  bool stop_ = false;
  // Declared last because members are initialized in this order: the thread starts run() at once
  // and needs the mutex, the queue and stop_ ready.
  std::thread thread_;
};

// What one request reported. The callbacks write it on their thread and the test reads it on
// another, so both sides hold m.
struct Record {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<orsolo::sarvo::SarvoResponse> responses;
  std::string body;
  // Counts both onEOM and onError, so a request that ended twice shows 2.
  int finals = 0;
  bool eom = false;
  orsolo::sarvo::SarvoError error;
  orsolo::sarvo::SarvoSummary summary;
  std::thread::id callbackThread;
  bool wrongThread = false;

  bool waitFinal(int seconds = 60) {
    std::unique_lock<std::mutex> l(m);
    // The predicate also catches an end that came before the wait began. False means the time ran
    // out.
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return finals > 0; });
  }
};

class RecordingCallbacks : public orsolo::sarvo::SarvoCallbacks {
 public:
  explicit RecordingCallbacks(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void onStarted(const orsolo::sarvo::SarvoRequest&) override { note("started"); }
  void onUploadProgress(std::int64_t, std::int64_t) override {}
  void onResponse(orsolo::sarvo::SarvoResponse&& response) override {
    std::lock_guard<std::mutex> l(r_->m);
    check();
    r_->events.push_back("response " + std::to_string(response.statusCode()));
    r_->responses.push_back(std::move(response));
  }
  void onBody(std::unique_ptr<veloxa::IOBuf> body) override {
    std::lock_guard<std::mutex> l(r_->m);
    check();
    // A late body chunk is kept as an event of its own, so a test can detect the wrong order.
    if (r_->finals > 0) r_->events.push_back("body after end");
    r_->body.append(reinterpret_cast<const char*>(body->data()), body->length());
  }
  void onEOM(orsolo::sarvo::SarvoSummary&& s) override {
    std::lock_guard<std::mutex> l(r_->m);
    check();
    r_->events.push_back("eom " + s.transportName);
    r_->summary = std::move(s);
    r_->eom = true;
    ++r_->finals;
    r_->cv.notify_all();
  }
  void onError(const orsolo::sarvo::SarvoError& e, orsolo::sarvo::SarvoSummary&& s) override {
    std::lock_guard<std::mutex> l(r_->m);
    check();
    r_->events.push_back("error");
    r_->summary = std::move(s);
    r_->error = e;
    ++r_->finals;
    r_->cv.notify_all();
  }
  void onWillRetry(const orsolo::sarvo::SarvoError&, orsolo::sarvo::SarvoSummary&&) override {}

 private:
  void note(const char* e) {
    std::lock_guard<std::mutex> l(r_->m);
    check();
    r_->events.push_back(e);
  }
  // Call with the record's mutex held. The first callback sets the expected thread, a default id
  // meaning none yet; a later callback from another thread sets wrongThread for good.
  void check() {
    if (r_->callbackThread == std::thread::id()) r_->callbackThread = std::this_thread::get_id();
    else if (r_->callbackThread != std::this_thread::get_id()) r_->wrongThread = true;
  }
  std::shared_ptr<Record> r_;
};

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A certificate authority and a server certificate for 127.0.0.1 and localhost.
struct TestCA {
  std::string dir, caCert, serverCert, serverKey, otherCaCert;
  TestCA() {
    char tmpl[] = "/tmp/sarvo_ca_XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the buffer must be a writable array.
    dir = mkdtemp(tmpl);
    caCert = dir + "/ca.pem";
    serverCert = dir + "/server.pem";
    serverKey = dir + "/server.key";
    otherCaCert = dir + "/other.pem";
    std::string d = dir;
    std::FILE* ext = std::fopen((d + "/ext.cnf").c_str(), "w");
    // The tests connect by address, so the certificate needs the IP entry; its common name is only
    // localhost.
    std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n", ext);
    std::fclose(ext);
    // The order matters: the authority's key and certificate must exist before they sign the
    // server's request. The last command makes an unrelated authority that did not sign the server
    // certificate. The chain stops at the first failure.
    bool ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/ca.key -out " + caCert +
                  " -days 2 -subj /CN=SarvoTestCA") == 0 &&
              run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + serverKey + " -out " + d +
                  "/server.csr -subj /CN=localhost") == 0 &&
              run("openssl x509 -req -in " + d + "/server.csr -CA " + caCert + " -CAkey " + d +
                  "/ca.key -CAcreateserial -out " + serverCert + " -days 2 -extfile " + d + "/ext.cnf") == 0 &&
              run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/other.key -out " + otherCaCert +
                  " -days 2 -subj /CN=OtherCA") == 0;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(ok) << "openssl failed";
  }
  ~TestCA() { std::filesystem::remove_all(dir); }
};

// A child process whose standard output announces "NAME <port>" lines.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, std::vector<std::string> names) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    // With the parent's write end closed, a child that exits early gives end of file below instead
    // of a read that blocks forever.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    for (const auto& name : names) {
      if (!std::fgets(line, sizeof line, out_)) break;
      std::string s(line);
      // For the name "PORT", the line "PORT 4711" matches at position 0 and substr(5) leaves
      // "4711".
      if (s.rfind(name + " ", 0) == 0) ports_.push_back(std::stoi(s.substr(name.size() + 1)));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // Closed only after the child has ended, so the child never writes to a pipe without a reader.
    if (out_) std::fclose(out_);
  }
  // Zero stands for a port that was not announced; the suite setup checks for it.
  int port(std::size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::vector<int> ports_;
};

// Resident memory of this process from the VmRSS line, or 0 if the file or the line is not there.
inline long residentKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  if (f) std::fclose(f);
  return kib;
}

}  // namespace sarvo_test

namespace sarvo_test {

// A free loopback TCP port (bound, read and released).
int freePort();
// Waits until something accepts on the loopback port.
bool waitForPort(int port, int seconds);

// Debian's nghttpd echoing uploads over TLS; its verbose frame log goes to a file.
class EchoH2Server {
 public:
  EchoH2Server(const std::string& cert, const std::string& key, const std::string& dir);
  ~EchoH2Server();
  int port() const { return port_; }
  std::string log() const;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string logPath_;
};

// A fixture with a loopback HTTPS server (python's ssl, certificate from a CA
// made for the test suite) and, per test, a curl service on a one-thread
// executor.
class HttpsServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    const char* script = std::getenv("SARVO_TEST_SERVER");
    ASSERT_NE(script, nullptr);
    server_ = new ServerProcess({"python3", script, ca_->serverCert, ca_->serverKey}, {"PORT", "SILENT"});
    ASSERT_NE(server_->port(0), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  void SetUp() override {
    executor_ = std::make_shared<ThreadExecutor>();
    service_ = std::make_shared<ombrix::SarvoCurlService>("secret-token-42", executor_, ca_->caCert);
    service_->setUserAgent("TessalyTest/1.0");
  }
  void TearDown() override {
    service_->teardown();
    service_.reset();
    // Requests hold the executor; the last of them must not be released on
    // the executor's own thread, or the executor would join itself.
    for (int i = 0; i < 500 && executor_.use_count() > 1; ++i) {
      executor_->drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The one owner left is the fixture, so the executor is destroyed on the test's thread. The
    // loop above allows about five seconds for this.
    ASSERT_EQ(executor_.use_count(), 1);
  }

  static int port() { return server_->port(0); }
  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port()) + path; }

  struct Sent {
    // Shared with the callbacks, so the record stays valid for whichever side finishes last.
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::unique_ptr<orsolo::sarvo::SarvoRequestToken> token;
  };
  // Sends through the fixture's service, or through `service` when given.
  Sent send(const orsolo::sarvo::SarvoRequest& r, std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> body = nullptr,
            std::shared_ptr<ombrix::SarvoCurlService> service = nullptr) {
    Sent s;
    auto& svc = service ? service : service_;
    s.token = svc->sendRequest(r, std::move(body), std::make_unique<RecordingCallbacks>(s.record), executor_);
    return s;
  }

  // These belong to the base class, so suites derived from it share the same two pointers; a
  // suite's setup assigns them again after the previous suite's teardown.
  static inline TestCA* ca_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  std::shared_ptr<ThreadExecutor> executor_;
  std::shared_ptr<ombrix::SarvoCurlService> service_;
};

}  // namespace sarvo_test
