/*
 * Creates and tracks the HTTP requests of one session. A new request enters the table under the
 * mutex and is then started on the session's client; when it finishes or is cancelled it takes
 * itself out through removeHttpRequest(). Teardown first gives the curl service time to flush and
 * then cancels what is left, while releasing resources just lets go of the session and the table.
 * The verbose log writer is shared by the whole process.
 */
#include "network/SessionNetworker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <Logging/oqxlog.h>
#include <toolcraft/deskmetrics/os/SystemInfo.h>
#include <veloxa/File.h>
#include <veloxa/executors/InlineExecutor.h>
#include <veloxa/logging/GlogStyleFormatter.h>
#include <veloxa/logging/ImmediateFileWriter.h>
#include <veloxa/logging/LogConfig.h>
#include <veloxa/logging/StandardLogHandler.h>

std::shared_ptr<IOThreadPool> IOThreadPool::pool;
std::shared_ptr<veloxa::LogWriter> SessionNetworker::verboseLogWriter;

namespace {
oqxlog::Channel& channel() {
  static oqxlog::Channel c("SessionNetworker");
  return c;
}
}  // namespace

SessionNetworker::SessionNetworker(const std::shared_ptr<Session>& session) : session_(session) {
  requests_.max_load_factor(1.0f);
  ombrix::SarvoCurl& client = session->get<ombrix::SarvoCurl>();
  client_ = client.shared_from_this();  // std::bad_weak_ptr when the client is gone
  // The writer is static, so once one networker has opened the log, later ones skip this. A failed
  // open leaves it null and the next networker tries again.
  if (!verboseLogWriter) {
    std::optional<std::string> path = verboseNetworkLogFilePath();
    if (path.has_value()) openVerboseLog(*path);
  }
  refreshUserAgent();
}

SessionNetworker::~SessionNetworker() = default;

std::shared_ptr<SessionNetworker> SessionNetworker::makeInstance(const std::shared_ptr<Session>& session) {
  return std::make_shared<SessionNetworker>(session);
}

bool SessionNetworker::openVerboseLog(const std::string& path) {
  // O_TRUNC drops the text of an earlier log, and O_CLOEXEC keeps the descriptor out of programs
  // this process executes.
  auto file = veloxa::File::makeFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file.hasError()) {
    channel().log(oqxlog::Level::Error, "Failed to open verbose log file: ", std::string(file.error().what()));
    return false;
  }
  // O_CREAT's mode does not touch a file that already exists.
  ::fchmod(file.value().fd(), 0600);
  verboseLogWriter = std::make_shared<veloxa::ImmediateFileWriter>(std::move(file.value()));
  veloxa::LogCategory* category = ombrix::SarvoCurlService::getLogCategory();
  category->addHandler(std::make_shared<veloxa::StandardLogHandler>(
      veloxa::LogHandlerConfig(), std::make_shared<veloxa::GlogStyleFormatter>(false), verboseLogWriter));
  category->setLevel(veloxa::LogLevel::DBG, true);
  return true;
}

// Needs client_ to be set. Requests already created keep the string they were given; the new one
// reaches those created afterwards.
void SessionNetworker::refreshUserAgent() {
  std::string ua;
  ua.append("OmbrixDevmetra/").append("72.0.0.507.353");
  ua.append(" [");
  ua.append("QVAN/OmbrixDevmetra").append(";QVAV/72.0.0.507.353").append(";QVLC/en_US");
  // This system runs on Linux; the version is the OS release the analytics
  // base reads.
  ua.append(";QVSN/").append("linux");
  ua.append(";QVSV/").append(dmxGetOSVersion());
  if (session_) {
    const std::string& model = session_->getDeviceModel();
    if (!model.empty()) ua.append(";QVDV/").append(model);
  }
  ua.append("]");
  userAgent_ = std::move(ua);
  client_->setUserAgent(userAgent_);
}

std::shared_ptr<SimpleHttpRequest> SessionNetworker::newHttpRequestWithConfig(
    const std::string& name, std::unique_ptr<NetworkRequestConfig> config,
    const std::function<void(const std::shared_ptr<Session>&, const char*, unsigned long)>& onSuccess,
    const std::function<void(const std::shared_ptr<Session>&, const TError&)>& onError) {
  auto request = std::make_shared<SimpleHttpRequest>(
      name, std::weak_ptr<Session>(session_), std::move(config), userAgent_, onSuccess,
      [onError](const std::shared_ptr<Session>& s, TError e) { onError(s, e); });
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    // Tracked before the start: the request may finish on the queue straight away, and an entry
    // added after its removal would stay in the table. The entry also keeps the request alive,
    // since its transfer callbacks hold it weakly.
    requests_.emplace(request, name);
  }
  request->start(std::static_pointer_cast<orsolo::sarvo::SarvoService>(client_));
  return request;
}

veloxa::Future<std::vector<char>> SessionNetworker::newFutureHttpRequestWithConfig(
    const std::string& name, std::unique_ptr<NetworkRequestConfig> config) {
  // Both callbacks share the promise. If the request is dropped before either has run, the last
  // reference goes with it and the future fails as a broken promise.
  auto promise = std::make_shared<veloxa::Promise<std::vector<char>>>();
  auto future = promise->getSemiFuture().via(&veloxa::InlineExecutor::instance());
  newHttpRequestWithConfig(
      name, std::move(config),
      [promise](const std::shared_ptr<Session>&, const char* data, unsigned long length) {
        // Copied, because the bytes belong to the finishing request and last only for this call.
        promise->setValue(std::vector<char>(data, data + length));
      },
      [promise](const std::shared_ptr<Session>&, const TError& error) {
        promise->setException(std::runtime_error(error.errorMessage()));
      });
  return future;
}

void SessionNetworker::removeHttpRequest(const std::shared_ptr<SimpleHttpRequest>& request) {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  // Erasing a request that is not in the table does nothing, which covers one that stop() has
  // already taken out.
  requests_.erase(request);
}

std::size_t SessionNetworker::requestCount() const {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  return requests_.size();
}

void SessionNetworker::stop() {
  std::unordered_map<std::shared_ptr<SimpleHttpRequest>, std::string> taken;
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    // Emptied under the lock but cancelled outside it: cancel() comes back through
    // removeHttpRequest(), which locks the same mutex and would deadlock.
    taken.swap(requests_);
  }
  for (auto& [request, name] : taken) request->cancel();
}

void SessionNetworker::teardown() {
  {
    auto flushed = client_->curlService()->flush();
    // Three seconds in microseconds. Whether the flush completed is not looked at; stop() deals
    // with whatever remains.
    flushed.wait(std::chrono::microseconds(3000000));
  }
  stop();
}

void SessionNetworker::releaseResources() {
  session_.reset();
  // Declared outside the locked block, so request destructors, which may cancel transfers, run
  // after the mutex is released.
  std::unordered_map<std::shared_ptr<SimpleHttpRequest>, std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    dropped.swap(requests_);
  }
}
