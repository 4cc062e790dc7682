/*
 * Runs one HTTP request as a curl transfer and reports it to the caller's callbacks. perform sets
 * up the easy handle and gives it to the multi loop; curl then calls back for headers, body,
 * upload bytes and progress. Those callbacks only copy data and post it to the request's executor,
 * where finish also runs, last, to build the summary, free the handle and report the end. An
 * upload that runs dry is paused by readCallback and resumed by transferInfoCallback. A setup
 * error ends through sendError instead. The cancel hook is shared between threads and is guarded
 * by cancelLock_.
 */
#include "networking/SarvoCurl/SarvoCurlRequestAdapter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <variant>
#include <functional>
#include <mutex>
#include <string_view>
#include <map>
#include <optional>
#include <vector>

#include <veloxa/executors/InlineExecutor.h>

#include "networking/SarvoCurl/CABundle.h"
#include "networking/SarvoCurl/SarvoCurlFlowStats.h"

namespace ombrix::detail {

using orsolo::sarvo::SarvoError;
using orsolo::sarvo::SarvoErrorCode;

namespace {

// curl takes plain functions, so the adapter travels as the user pointer set in perform. The
// pointer stays valid because the completion handler given to the loop holds a shared_ptr to the
// adapter. The size arrives as a unit size and a count, whose product is the number of bytes.
size_t headerTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->headerCallback(data, size * count);
}
size_t writeTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->writeCallback(data, size * count);
}
size_t readTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->readCallback(data, size * count);
}
// curl passes the download figures first and each total before its current value. The download
// pair is dropped and the upload pair is handed on in reverse order. The result goes back to curl,
// which aborts the transfer if it is not 0.
int progressTrampoline(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->transferInfoCallback(ulNow, ulTotal);
}
int debugTrampoline(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  static_cast<SarvoCurlRequestAdapter*>(user)->debugCallback(type, data, size);
  return 0;
}

// Mixes the hash of the URL with the address of the body provider, so requests to one URL with
// different live providers can usually be told apart in the log. Requests to the same URL without
// a body share a tag. The result has 19 characters: a bracket, 16 hex digits, a bracket and a
// space.
std::string makeLogTag(const std::string& url, const void* body) {
  const std::uint64_t k = 0x9ddfea08eb382d69ULL;
  std::uint64_t h1 = std::hash<std::string>()(url);
  std::uint64_t h2 = reinterpret_cast<std::uintptr_t>(body);
  std::uint64_t a = (h2 ^ h1) * k;
  a ^= a >> 47;
  std::uint64_t b = (h1 ^ a) * k;
  b ^= b >> 47;
  b *= k;
  static const char* hex = "0123456789abcdef";
  std::string tag = "[";
  // Takes the lowest byte first and writes its high half before its low half, so the byte 0x3f
  // becomes "3f".
  for (int i = 0; i < 8; ++i) {
    auto byte = std::uint8_t(b >> (8 * i));
    tag += hex[byte >> 4];
    tag += hex[byte & 15];
  }
  tag += "] ";
  return tag;
}

// Streams a chain of buffers into a mime part without copying it first.
struct ChainCursor {
  // Shared ownership keeps the chain alive until curl frees the part and with it this cursor.
  std::shared_ptr<const veloxa::IOBuf> head;
  // Null before the first rewind and again once the last buffer is used up; read then returns 0,
  // which curl takes as the end of the part.
  const veloxa::IOBuf* current = nullptr;
  std::size_t offset = 0;  // within current

  void rewind() {
    current = head.get();
    offset = 0;
  }
  // Fills out across buffer borders. For a chain of 5 and 3 bytes and room for 6, it copies 5,
  // moves on, copies 1 and stays at offset 1; the next call returns the remaining 2. Empty buffers
  // are stepped over without copying.
  std::size_t read(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size && current != nullptr) {
      std::size_t avail = current->length() - offset;
      std::size_t n = std::min(avail, size - done);
      if (n > 0) std::memcpy(out + done, current->data() + offset, n);
      done += n;
      offset += n;
      if (offset == current->length()) {
        // The chain is a ring, so arriving at the head again means that the end has been reached.
        current = current->next() == head.get() ? nullptr : current->next();
        offset = 0;
      }
    }
    return done;
  }
};

size_t chainRead(char* out, size_t size, size_t count, void* arg) {
  return static_cast<ChainCursor*>(arg)->read(out, size * count);
}
// Lets curl send the part again, for instance after a redirect. Only positions counted from the
// start are supported. It walks from the head: offset 6 in buffers of 5 and 3 bytes uses up the
// first and stops at offset 1 in the second.
int chainSeek(void* arg, curl_off_t offset, int origin) {
  auto* c = static_cast<ChainCursor*>(arg);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  c->rewind();
  std::uint64_t left = std::uint64_t(offset);
  while (left > 0 && c->current != nullptr) {
    std::uint64_t step = std::min<std::uint64_t>(left, c->current->length());
    left -= step;
    c->offset = std::size_t(step);
    if (c->offset == c->current->length()) {
      c->current = c->current->next() == c->head.get() ? nullptr : c->current->next();
      c->offset = 0;
    }
  }
  // A position exactly at the end is accepted and the next read returns 0. One beyond the end
  // leaves a remainder and fails.
  return left == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}
void chainFree(void* arg) { delete static_cast<ChainCursor*>(arg); }

// A missing layer counts as false. The cast is unchecked, so the key must belong to a layer that
// holds a bool.
bool boolLayer(const orsolo::sarvo::SarvoLayeredInformation& info, const char* key) {
  auto layer = info.getLayer(key);
  return layer && *static_cast<const bool*>(layer.get());
}

// Probe count of a kept-alive stream for curl versions without its own
// option. Linux caps the count (at 127); the cap is used when the kernel
// refuses the full count.
int keepCountSockopt(void*, curl_socket_t fd, curlsocktype purpose) {
  // Only sockets curl opens for its own outgoing connections get the option. Every path returns
  // OK, so a refused probe count does not fail the connection.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int count = 2147483647;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    count = 127;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }
  return CURL_SOCKOPT_OK;
}

// Drops the fraction: 1999 microseconds become 1 ms, 999 become 0.
std::int64_t usToMs(curl_off_t us) { return std::int64_t(us / 1000); }

// A trust bundle as a file that curl reads by name: a sealed in-memory file
// (nobody can change it), one per distinct bundle text, kept for the life of
// the process. libcurl copies and compares a bundle handed over in memory
// for every transfer, 30 KB for the built-in roots; a name costs a few bytes,
// and curl parses the file once per connection, or once in all while its
// certificate cache holds it. Empty when no such file can be made; the
// caller then hands the bundle over in memory. The caller holds the lock.
std::string makeTrustFile(std::string_view bundle) {
  struct File {
    std::string bundle;
    std::string path;  // empty: none could be made
  };
  static auto* files = new std::vector<File>();  // a few: the built-in roots and the configurations' bundles
  for (const File& f : *files) {
    if (f.bundle.size() == bundle.size() && std::memcmp(f.bundle.data(), bundle.data(), bundle.size()) == 0) {
      return f.path;
    }
  }
  std::string path;
  // Sealing has to be allowed at creation, otherwise adding the seals below would fail. The
  // close-on-exec flag keeps the descriptor out of programs started by this process.
  const int fd = memfd_create("sarvo-trust-bundle", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0) {
    std::size_t done = 0;
    // A write may take only a part of the bundle, so it is repeated from where the last one
    // stopped.
    while (done < bundle.size()) {
      const ssize_t n = write(fd, bundle.data() + done, bundle.size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += std::size_t(n);
    }
    // The seals come after the content, since they refuse further writes and any change of size.
    // The last one prevents the set of seals itself from being changed.
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    // The name refers to the open descriptor, so it works only while that stays open. This is why
    // the descriptor is closed on the failure branch alone.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    // The access check covers systems where the name under /proc cannot be opened. The path then
    // stays empty and the caller takes the in-memory route.
    if (done == bundle.size() && fcntl(fd, F_ADD_SEALS, seals) == 0 && access(name.c_str(), R_OK) == 0) {
      path = name;
    } else {
      close(fd);
    }
  }
  // A failure is remembered too, so it is not tried again for every transfer.
  files->push_back(File{std::string(bundle), path});
  return path;
}

// The trust file of a transfer's bundle: the configuration's, or the built-in
// roots without one. Found by the configuration (immutable, so its bundle
// stays what it was) without comparing the bundle's text again.
std::string trustFile(const std::shared_ptr<const ombrix::SslConfiguration>& ssl) {
  static std::mutex lock;
  // Unset means not tried yet, while an empty string means tried without success. The two must
  // differ, or a failure would be tried again for every transfer.
  static std::optional<std::string> builtIn;
  // Keyed by ownership, not by address: the weak_ptr keeps the control block in place, so a new
  // configuration at a freed one's address is not mistaken for it. The map does not keep
  // configurations alive.
  static auto* byConfiguration =
      new std::map<std::weak_ptr<const ombrix::SslConfiguration>, std::string, std::owner_less<>>();
  std::lock_guard<std::mutex> guard(lock);
  if (!ssl || ssl->caBundle.empty()) {
    if (!builtIn) builtIn = makeTrustFile(getCABundle());
    return *builtIn;
  }
  auto found = byConfiguration->find(ssl);
  if (found != byConfiguration->end()) return found->second;
  // Dead entries are cleared only when a new configuration arrives, so the usual lookup stays
  // short. This drops just the mapping; the file remains in makeTrustFile's list and is found
  // again by its text.
  std::erase_if(*byConfiguration, [](const auto& entry) { return entry.first.expired(); });
  std::string path = makeTrustFile(ssl->caBundle);
  byConfiguration->emplace(ssl, path);
  return path;
}

}  // namespace

// Code and standard message are always there; the detail curl wrote into the error buffer follows
// only if there is any.
std::string SarvoCurlError::toString() const {
  std::string s = "curl (" + std::to_string(int(code)) + "): " + curl_easy_strerror(code);
  if (text[0] != '\0') {
    s += ": ";
    s += text;
  }
  return s;
}

// Joins up to three pieces with ": ", namely the caller's message, curl's standard message and the
// detail from the error buffer, leaving out an empty first or last one. The numeric code goes
// along under the domain "CURLcode".
SarvoError SarvoCurlError::makeSarvoError(SarvoErrorCode errorCode, std::string message) const {
  std::string detail = std::move(message);
  if (!detail.empty()) detail += ": ";
  detail += curl_easy_strerror(code);
  if (text[0] != '\0') {
    detail += ": ";
    detail += text;
  }
  return SarvoError(errorCode, "CURLcode", long(code), detail);
}

// headerCallback passes this set to each SarvoResponse. It is built on first use and never
// destroyed, so the reference stays valid even while the process shuts down.
const orsolo::sarvo::SarvoHeaderNameSet& mergeableHeaderNames() {
  static const auto* names =
      new orsolo::sarvo::SarvoHeaderNameSet{"Set-Cookie", "Transfer-Encoding", "Vary", "X-QV-Stats-Contexts"};
  return *names;
}

SarvoCurlRequestAdapter::SarvoCurlRequestAdapter(
    const orsolo::sarvo::SarvoRequest& request, std::shared_ptr<const std::string> authorization,
    std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> body, std::unique_ptr<orsolo::sarvo::SarvoCallbacks> callbacks,
    std::shared_ptr<veloxa::SequencedExecutor> executor, std::weak_ptr<SarvoCurlService> service,
    veloxa::Logger logger, std::optional<HttpVersion> httpVersion, std::shared_ptr<const std::string> userAgent,
    std::shared_ptr<const ProxyConfiguration> proxy, std::shared_ptr<const SslConfiguration> ssl, bool statistics)
    : logger_(logger),
      request_(request),
      authorization_(std::move(authorization)),
      callbacks_(std::move(callbacks)),
      bodyProvider_(std::move(body)),
      executor_(std::move(executor)),
      service_(std::move(service)),
      httpVersion_(httpVersion),
      userAgent_(std::move(userAgent)),
      proxy_(std::move(proxy)),
      ssl_(std::move(ssl)),
      statistics_(statistics),
      onCancel_([] {}) {
  // Uses the members, because the body parameter has been moved from by now.
  logTag_ = makeLogTag(request_.url(), bodyProvider_.get());
}

SarvoCurlRequestAdapter::~SarvoCurlRequestAdapter() {
  headers_.reset();
  // The form outlives finish, which frees only the easy handle, so it is released here.
  if (mime_) curl_mime_free(mime_);
  // Still set when perform gave up during setup; after a finished transfer finish has already
  // cleared it.
  if (easy_) curl_easy_cleanup(easy_);
}

// Translates the provider's parts into a curl form. On failure the error has already been reported
// when this returns false, so perform just returns.
bool SarvoCurlRequestAdapter::buildMimeBody(const orsolo::sarvo::SarvoMultipartBodyProvider& body) {
  mime_ = curl_mime_init(easy_);
  if (mime_ == nullptr) {
    VLOG_TO(logger_, ERR, logTag_, "Failed to init mime handle.");
    sendError(SarvoError(SarvoErrorCode::TransientError, "", 0, "Failed to init mime handle."));
    return false;
  }
  for (const auto& part : body.parts()) {
    curl_mimepart* mp = curl_mime_addpart(mime_);
    if (mp == nullptr) {
      VLOG_TO(logger_, ERR, logTag_, "Failed to add part to mime structure");
      sendError(SarvoError(SarvoErrorCode::TransientError, "", 0, "Failed to add part to mime structure"));
      return false;
    }
    curl_mime_name(mp, part.name.c_str());
    if (auto* text = std::get_if<std::string>(&part.data)) {
      // curl copies the bytes here. The explicit size lets the text contain zero bytes, which
      // would otherwise end it early.
      curl_mime_data(mp, text->data(), text->size());
    } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&part.data)) {
      curl_mime_data(mp, reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } else if (auto* chain = std::get_if<std::shared_ptr<const veloxa::IOBuf>>(&part.data); chain && *chain) {
      if (!(*chain)->isChained()) {
        curl_mime_data(mp, reinterpret_cast<const char*>((*chain)->data()), (*chain)->length());
      } else {
        // From here on the cursor belongs to curl, which releases it through chainFree together
        // with the part. It must be rewound before use, as a fresh one has no current buffer and
        // would read as empty.
        auto* cursor = new ChainCursor{*chain};
        cursor->rewind();
        // Giving the total length up front lets curl work out the size of the whole form. The
        // bytes themselves are fetched through chainRead while sending.
        curl_mime_data_cb(mp, curl_off_t((*chain)->computeChainDataLength()), chainRead, chainSeek, chainFree,
                          cursor);
      }
    } else {
      // Reached for a null chain as well: the part is still sent, with no content.
      curl_mime_data(mp, "", 0);
    }
    if (part.fileName) curl_mime_filename(mp, part.fileName->c_str());
    if (!part.headers.empty()) {
      curl_slist* lines = nullptr;
      for (const auto& [name, value] : part.headers) lines = curl_slist_append(lines, (name + ": " + value).c_str());
      // The final 1 hands the list to curl, which frees it with the part.
      curl_mime_headers(mp, lines, 1);
    }
  }
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
  return true;
}

// Sets the proxy and what its certificate is checked against. Like the other setup steps, it
// reports its own error before returning false, so the caller must not report a second one.
bool SarvoCurlRequestAdapter::applyProxy() {
  CURL* h = easy_;
  const std::string& url = proxy_->url;
  CURLcode code = curl_easy_setopt(h, CURLOPT_PROXY, url.c_str());
  if (code != CURLE_OK) {
    curlResult_.code = code;
    sendError(curlResult_.makeSarvoError(SarvoErrorCode::InvalidRequest, ""));
    return false;
  }
  if (proxy_->useNativeCa) {
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
    VLOG_TO(logger_, DBG, logTag_, " Using Native CA for proxy cert validation.");
  }
  // Only a proxy reached over TLS has a certificate to check, and with the platform's store no
  // bundle file is needed. The file is looked for here so that a wrong path gives a clear error
  // before the transfer starts.
  if (url.rfind("https://", 0) == 0 && !proxy_->useNativeCa) {
    std::error_code error;
    const auto status = std::filesystem::status(proxy_->caBundlePath, error);
    if (!std::filesystem::exists(status)) {
      const std::string reason =
          error ? error.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
      VLOG_TO(logger_, ERR, logTag_, "Failed to verify ca proxy cert bundle exists: ", reason);
      sendError(SarvoError(SarvoErrorCode::InvalidRequest, "", 0,
                           "Failed to verify ca proxy cert bundle exists: " + reason));
      return false;
    }
    // The trust file verifies the proxy's own certificate; the server's
    // trust anchors are the TLS settings'. libcurl's default certificate
    // folder (the platform's store) is switched off: the file alone decides.
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    code = curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, proxy_->caBundlePath.c_str());
    if (code != CURLE_OK) {
      curlResult_.code = code;
      VLOG_TO(logger_, ERR, logTag_, " Failed to set CA bundle path: ", curlResult_.toString());
      sendError(curlResult_.makeSarvoError(SarvoErrorCode::InvalidRequest, "Failed to set CA bundle path"));
      return false;
    }
  }
  if (url.rfind("http://", 0) == 0) {
    // A plain proxy sees and may change every byte of the transfer; there is
    // no setting that accepts it.
    VLOG_TO(logger_, ERR, logTag_, " ForceInsecureProxy not set for http proxy '", url, "'");
    sendError(SarvoError(SarvoErrorCode::InvalidRequest, "", 0, "ForceInsecureProxy not set for http proxy."));
    return false;
  }
  return true;
}

// Chooses the trust anchors for the server and sets the client certificate. An own bundle goes
// before the built-in roots, and the built-in roots are used only if the platform's store was not
// asked for.
bool SarvoCurlRequestAdapter::applyTls() {
  CURL* h = easy_;
  const bool ownBundle = ssl_ && !ssl_->caBundle.empty();
  const bool nativeStore = ssl_ && ssl_->useNativeCa;
  // The platform's trust store takes the place of the built-in roots. On
  // Linux it is the distribution's store as libcurl finds it by default: the
  // bundle file and the certificate folder libcurl was built with, which stay
  // in place as long as no bundle is handed over. A bundle of the
  // configuration is still trusted; it replaces libcurl's default file, and
  // the default folder (which holds the same certificates) goes on serving
  // the platform's store beside it. Without the platform's store, the
  // default folder is switched off too: the handed-over bundle alone decides.
  if (!nativeStore) curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (ownBundle || !nativeStore) {
    const std::string_view bundle = ownBundle ? std::string_view(ssl_->caBundle) : getCABundle();
    CURLcode code;
    // The file name is preferred. An empty one means that no file could be made, and the bundle is
    // then handed over in memory.
    if (const std::string file = trustFile(ssl_); !file.empty()) {
      code = curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
    } else {
      // The configuration and the built-in bundle outlive the transfer.
      curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
      code = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (code != CURLE_OK && ownBundle) {
      curlResult_.code = code;
      VLOG_TO(logger_, ERR, logTag_, " Failed to set CA bundle: ", curlResult_.toString());
      sendError(curlResult_.makeSarvoError(SarvoErrorCode::InvalidRequest, "Failed to set CA bundle"));
      return false;
    }
  }
  if (!ssl_) return true;
  if (ssl_->useNativeCa) {
    // Where libcurl has its own route to the platform's store, this asks for it.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
    return true;
  }
  CURLcode code = CURLE_OK;
  // A string holds the certificate text itself and a path names a file. With neither, nothing is
  // set and code stays CURLE_OK.
  if (const auto* pem = std::get_if<std::string>(&ssl_->clientCertificate)) {
    // curl keeps only the pointer to the text, so the text must outlive the handle. The adapter's
    // share in the configuration sees to that.
    curl_blob certificate{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_NOCOPY};
    code = curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &certificate);
  } else if (const auto* path = std::get_if<std::filesystem::path>(&ssl_->clientCertificate)) {
    code = curl_easy_setopt(h, CURLOPT_SSLCERT, path->c_str());
  }
  if (code != CURLE_OK) {
    curlResult_.code = code;
    VLOG_TO(logger_, ERR, logTag_, " Failed to set client SSL certificate: ", curlResult_.toString());
    sendError(curlResult_.makeSarvoError(SarvoErrorCode::InvalidRequest, "Failed to set client SSL certificate"));
    return false;
  }
  return true;
}

// Builds the handle step by step and starts it. Each failing step reports through sendError and
// returns, so the loop only ever sees a fully configured handle. The handle of a failed setup
// stays with the adapter until its destructor.
void SarvoCurlRequestAdapter::perform(const std::shared_ptr<CurlMultiPerformLoop>& loop) {
  // A handle that is already present belongs to a transfer under way or to a failed setup, so a
  // second start is refused.
  if (easy_ != nullptr) {
    sendError(SarvoError(SarvoErrorCode::InvalidRequest, "", 0, "Attempting to reuse a request, aborting."));
    return;
  }
  if (request_.url().empty()) {
    sendError(SarvoError(SarvoErrorCode::InvalidRequest, "", 0, "Starting a download without a url set."));
    return;
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    VLOG_TO(logger_, ERR, logTag_, "Failed to init easy handle.");
    sendError(SarvoError(SarvoErrorCode::TransientError, "", 0, "Failed to init easy handle."));
    return;
  }
  CURL* h = easy_;
  // The trace hook is installed only if the debug level is on, because curl would otherwise call
  // it for every piece of traffic. curl calls it only with CURLOPT_VERBOSE set.
  if (logger_.getCategory()->logCheck(veloxa::LogLevel::DBG)) {
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debugTrampoline);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    VLOG_TO(logger_, DBG, logTag_, "Starting request ", request_.url());
  }
  if (httpVersion_) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(*httpVersion_));
  // curl writes details of a failure into this member, which outlives the handle. finish can
  // therefore still read it after the cleanup.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlResult_.text);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // Four redirects are followed; a fifth ends the transfer with an error.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 4L);
  auto connectMs = request_.connectionTimeout().count();
  // A timeout of 0 means none was given and becomes 60000 ms, while 5000 stays 5000. The limit for
  // the whole request below has no such default: with 0 it is not set at all.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs == 0 ? 60000 : connectMs));
  if (request_.requestTimeout().count() != 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request_.requestTimeout().count()));
  }
  auto* multipart = dynamic_cast<const orsolo::sarvo::SarvoMultipartBodyProvider*>(bodyProvider_.get());
  if (request_.method() == "POST" && multipart) {
    // The form sets its own method, type and length; the body goes out
    // through curl's mime reader, not the body stream.
    if (!buildMimeBody(*multipart)) return;
  } else if (request_.method() == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (bodyProvider_) {
      // curl is not told a size for a streamed body, so it goes out in chunks and ends when
      // readCallback returns 0.
      headers_.append("Transfer-Encoding: chunked");
      // A body that is whole before the transfer starts goes out at once:
      // curl would otherwise announce it with "Expect: 100-continue" and wait
      // a round trip for the server's go-ahead. A request that sets its own
      // Expect header keeps it.
      if (dynamic_cast<const orsolo::sarvo::SarvoBufferBodyProvider*>(bodyProvider_.get()) &&
          !request_.findHeader("Expect")) {
        headers_.append("Expect:");
      }
    } else {
      // Announces an empty body. Without a size, curl would try to read one through its default
      // read function, which takes standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    }
  } else if (request_.method() == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  for (const auto& [name, value] : request_.headers()) {
    // The form's own Content-Type carries the boundary between the parts, and its length is worked
    // out by curl. The caller's values would replace both and not fit the body.
    if (multipart && (orsolo::sarvo::CaseInsensitiveEqual()(name, "Content-Type") ||
                      orsolo::sarvo::CaseInsensitiveEqual()(name, "Content-Length"))) {
      continue;
    }
    headers_.append(name + ": " + value);
  }
  // An Authorization header of the request goes before the shared one. The shared strings are
  // complete header lines and are appended as they are.
  if (authorization_ && !request_.findHeader("Authorization")) headers_.append(*authorization_);
  if (userAgent_) headers_.append(*userAgent_);
  headers_.append("X-QV-Server-Cluster: True");
  // curl does not copy this list, so it is a member and stays in place until the transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_URL, request_.url().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (proxy_) {
    if (!applyProxy()) return;
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, and none taken from the environment
  }
  if (!applyTls()) return;
  // An HTTP error status is not a transfer error: a 404 reaches the caller as a response and ends
  // with onEOM.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  // Prefers waiting for a connection that may be shared with other transfers to opening another
  // one at once.
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  // Progress calls are off by default. They are needed not only for upload figures: resuming a
  // paused upload and stopping after a provider's error both happen in transferInfoCallback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressTrampoline);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  if (!multipart && boolLayer(request_, "bidirectional_streaming")) {
    // Long-lived streams: probe an idle connection every 30 s and never give
    // up on unanswered probes.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
#if LIBCURL_VERSION_NUM >= 0x080900
    curl_easy_setopt(h, CURLOPT_TCP_KEEPCNT, 2147483647L);
#else
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, keepCountSockopt);
#endif
  }
  // A form is read by curl's own mime reader, so only a streamed body needs the read callback. The
  // upload buffer of 262144 bytes (256 KB) lets each call take more at once.
  if (bodyProvider_ && !multipart) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readTrampoline);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerTrampoline);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeTrampoline);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  {
    std::lock_guard<std::mutex> lock(cancelLock_);
    // The loop is held weakly, so a waiting cancel hook does not keep it alive; if the loop is
    // gone, there is nothing left to cancel.
    onCancel_ = [weakLoop = std::weak_ptr<CurlMultiPerformLoop>(loop), h] {
      if (auto l = weakLoop.lock()) l->cancel(h);
    };
  }
  auto self = shared_from_this();
  // Queued before the loop gets the handle, so on the sequenced executor onStarted comes ahead of
  // whatever the transfer posts.
  executor_->add([self] { self->callbacks_->onStarted(self->request_); });
  // The completion is taken where the loop sets it and queued behind the
  // transfer's last callback; finish runs on the executor.
  loop->perform(h)
      .via(&veloxa::InlineExecutor::instance())
      .thenTryInline([self](veloxa::Try<CURLcode>&& result) {
        if (!result.hasValue()) return;
        // Holding self here keeps the adapter, and with it the buffers and lists curl points to,
        // alive until finish has run.
        ExecutorBatch::post(self->executor_, [self, code = result.value()] { self->finish(code); });
      });
}

// May run on a different thread from finish. The hook is called under the lock that finish takes
// to replace it, so it either reaches the loop while the handle still exists or does nothing. The
// flag is set first so that finish can tell a cancellation from a provider's error.
void SarvoCurlRequestAdapter::cancel() {
  std::lock_guard<std::mutex> lock(cancelLock_);
  cancelRequested_.store(true, std::memory_order_relaxed);
  onCancel_();
}

// Ends a request that never reached the loop. The report is posted and not made in place, so the
// caller's callback runs on its executor and not inside perform. The service lets go of the
// request only after the callback.
void SarvoCurlRequestAdapter::sendError(SarvoError&& error) {
  auto self = shared_from_this();
  ExecutorBatch::post(executor_, [self, error = std::move(error)] {
    // Statistics are switched off here, because the handle may exist but has transferred nothing.
    if (self->callbacks_) self->callbacks_->onError(error, self->makeSummary(false));
    if (auto service = self->service_.lock()) service->removeRequest(self);
  });
}

orsolo::sarvo::SarvoSummary SarvoCurlRequestAdapter::makeSummary(std::optional<bool> withStats) const {
  orsolo::sarvo::SarvoSummary summary;
  summary.transportName = "Curl";
  // An explicit choice goes before the adapter's own setting. Either way a handle is needed, as
  // the figures are read from it.
  if (withStats.value_or(statistics_) && easy_ != nullptr) addStatistics(summary);
  return summary;
}

// Reads the figures from the finished handle, so it has to run before the handle is freed. A value
// curl cannot supply keeps its default and does not fail the summary.
void SarvoCurlRequestAdapter::addStatistics(orsolo::sarvo::SarvoSummary& summary) const {
  CURL* h = easy_;
  SarvoCurlFlowStats stats;
  orsolo::sarvo::SarvoFlowTimeDataInfo timeData;

  char* effectiveUrl = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl) {
    if (CURLU* u = curl_url()) {
      char* host = nullptr;
      if (curl_url_set(u, CURLUPART_URL, effectiveUrl, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        stats.host = host;
        // The host string was allocated by curl and is copied before being given back. The
        // effective URL above belongs to the handle and must not be freed.
        curl_free(host);
      }
      curl_url_cleanup(u);
    }
  }
  long value = 0;
  if (curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &value) == CURLE_OK) stats.localPort = std::uint16_t(value);
  // Counts the connections opened for this transfer; 0 means that an existing one was reused.
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &value) == CURLE_OK) stats.newConnection = value > 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &value) == CURLE_OK) stats.responseCode = std::uint16_t(value);

  // Starts with the 2 bytes of the closing empty line, and each line adds its length and 2 for its
  // line end. "Transfer-Encoding: chunked" alone gives 2 + 26 + 2 = 30. Only lines from the
  // adapter's own list are counted.
  std::uint32_t headerSize = 2;
  for (curl_slist* line = headers_.get(); line != nullptr; line = line->next) {
    std::size_t length = std::strlen(line->data);
    // A name with nothing after its colon only keeps curl from sending
    // that header: it is not sent itself.
    if (length > 0 && line->data[length - 1] == ':') continue;
    headerSize += std::uint32_t(length + 2);
  }
  stats.requestHeaderSize = headerSize;
  curl_off_t size = 0;
  if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &size) == CURLE_OK) stats.requestBodySize = std::uint64_t(size);
  if (curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &value) == CURLE_OK) stats.responseHeaderSize = std::uint32_t(value);
  if (curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size) == CURLE_OK) stats.responseBodySize = std::uint64_t(size);

  curl_off_t total = 0, dns = 0, connect = 0, tls = 0, pre = 0, firstByte = 0, redirect = 0;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &dns);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_TIME_T, &redirect);
  // curl's timings are cumulative from the start; the phase durations are
  // the differences between consecutive marks (0 for a reused connection).
  stats.totalTime = usToMs(total);
#if LIBCURL_VERSION_NUM >= 0x080600
  curl_off_t queue = 0;
  if (curl_easy_getinfo(h, CURLINFO_QUEUE_TIME_T, &queue) == CURLE_OK) stats.queueTime = usToMs(queue);
#endif
  stats.dnsTime = usToMs(dns);
  // With marks at 12000, 30000 and 75000 microseconds, the phases are 12, 18 and 45 ms. The
  // comparison keeps a mark that was never reached, such as TLS on a plain connection, from giving
  // a negative time.
  stats.connectTime = connect > dns ? usToMs(connect - dns) : 0;
  stats.tlsTime = tls > connect ? usToMs(tls - connect) : 0;
  stats.preTransferTime = usToMs(pre);
  stats.timeToFirstByte = usToMs(firstByte);
  stats.postTransferTime = total > firstByte ? usToMs(total - firstByte) : 0;
  stats.totalTimeAgain = stats.totalTime;

  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &value) == CURLE_OK) {
    switch (value) {
      case CURL_HTTP_VERSION_1_0: stats.httpVersion = "1.0"; break;
      case CURL_HTTP_VERSION_1_1: stats.httpVersion = "1.1"; break;
      case CURL_HTTP_VERSION_2_0: stats.httpVersion = "2.0"; break;
      case CURL_HTTP_VERSION_3: stats.httpVersion = "3.0"; break;
      default: break;
    }
  }
#if LIBCURL_VERSION_NUM >= 0x080200
  curl_off_t connId = -1;
  // A negative id means that there was no connection, so the field stays 0.
  if (curl_easy_getinfo(h, CURLINFO_CONN_ID, &connId) == CURLE_OK && connId >= 0) stats.connectionId = std::uint64_t(connId);
#endif
  char* ip = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) stats.primaryIp = ip;

  // Takes the first header of that name from the last response, so after a redirect the final
  // server's values count. The text is copied, because curl owns it and frees it with the handle.
  auto header = [h](const char* name) -> std::string {
    curl_header* hd = nullptr;
    if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hd) == CURLHE_OK && hd) return hd->value;
    return std::string();
  };
  stats.serverClusterForwarded = header("X-QV-Server-Cluster-Forwarded");
  stats.clientIpForwarded = header("X-QV-Client-IP-Forwarded");
  stats.date = header("Date");
  stats.connQuality = SarvoCurlFlowStats::ConnQuality(header("X-QV-Connection-Quality"));

  timeData.data["request_header_size"] = std::to_string(stats.requestHeaderSize);
  timeData.data["request_body_size"] = std::to_string(stats.requestBodySize);
  timeData.data["response_header_size"] = std::to_string(stats.responseHeaderSize);
  timeData.data["response_body_size"] = std::to_string(stats.responseBodySize);
#if LIBCURL_VERSION_NUM >= 0x080200
  curl_off_t xferId = -1;
  if (curl_easy_getinfo(h, CURLINFO_XFER_ID, &xferId) == CURLE_OK && xferId >= 0) {
    timeData.data["transfer_id"] = std::to_string(xferId);
  }
#endif
  char* method = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK && method) {
    timeData.data["http_method"] = method;
  }
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &value) == CURLE_OK && value > 0) {
    timeData.data["redirect_count"] = std::to_string(value);
  }
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_TIME_T, &redirect) == CURLE_OK) {
    timeData.data["redirect_time_ms"] = std::to_string(usToMs(redirect));
  }
  // Moved away only now, since the map above is filled from these fields.
  summary.layeredInfo.addLayeredInfo(std::move(stats));
  summary.layeredInfo.addLayeredInfo(std::move(timeData));
}

// Runs on the executor behind the posted callbacks, so the end is the last thing the caller hears.
// The order inside matters too: first the summary, which reads the handle, then the hook, then the
// cleanup, then the report.
void SarvoCurlRequestAdapter::finish(CURLcode code) {
  auto summary = makeSummary(std::nullopt);
  {
    // The loop knows transfers by their easy handle: once it is freed, a later
    // cancel must not reach the loop, where a new transfer may have been given
    // the same address.
    std::lock_guard<std::mutex> lock(cancelLock_);
    onCancel_ = [] {};
  }
  if (easy_) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  curlResult_.code = code;
  // The error record may only be read once the stream has ended, so the checks stand in this
  // order.
  bool bodyError = bodyStream_ && bodyStream_->ended() && bodyStream_->error().errorCode != SarvoErrorCode::None;
  // Both a cancellation and a provider's error can abort the transfer from a callback. A
  // provider's error moves on to the next branch unless a cancellation was also requested, in
  // which case the cancellation wins.
  if (code == CURLE_ABORTED_BY_CALLBACK && !(bodyError && !cancelRequested_.load())) {
    VLOG_TO(logger_, INFO, logTag_, "Request cancelled by caller");
    callbacks_->onError(SarvoError(SarvoErrorCode::Cancel, "", 0, ""), std::move(summary));
  } else if (code != CURLE_OK && bodyError) {
    VLOG_TO(logger_, ERR, logTag_, "Request failed from body stream: ", bodyStream_->error().description());
    callbacks_->onError(bodyStream_->error(), std::move(summary));
  } else if (code != CURLE_OK) {
    VLOG_TO(logger_, ERR, logTag_, " Request failed from curl: ", curlResult_.toString());
    callbacks_->onError(curlResult_.makeSarvoError(SarvoErrorCode::TransientError, ""), std::move(summary));
  } else {
    VLOG_TO(logger_, INFO, logTag_, "Request completed successfully");
    callbacks_->onEOM(std::move(summary));
  }
  // The service drops its hold last; self in the posted task still keeps the adapter alive until
  // this returns.
  if (auto service = service_.lock()) service->removeRequest(shared_from_this());
}

// curl delivers one header line per call. Lines are only counted until the empty one that closes
// the block; then the parsed headers are fetched from curl and posted as one response.
std::size_t SarvoCurlRequestAdapter::headerCallback(const char* data, std::size_t size) {
  if (!(size == 2 && data[0] == '\r' && data[1] == '\n')) {
    ++headerLineCount_;
    return size;
  }
  long status = 0;
  // A result other than the given size tells curl to fail the transfer.
  if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::size_t(0xFFFFFFFFu);
  std::vector<std::pair<std::string, std::string>> headers;
  // The status line was counted as well, so a status line and three headers make 4 and room is
  // reserved for 3. The count then starts again for the next block.
  headers.reserve(headerLineCount_ > 0 ? headerLineCount_ - 1 : 0);
  headerLineCount_ = 0;
  curl_header* prev = nullptr;
  while (curl_header* hd = curl_easy_nextheader(easy_, CURLH_HEADER, -1, prev)) {
    headers.emplace_back(hd->name, hd->value);
    prev = hd;
  }
  orsolo::sarvo::SarvoResponse response(std::uint16_t(status), headers, mergeableHeaderNames());
  auto self = shared_from_this();
  ExecutorBatch::post(executor_, [self, response = std::move(response)]() mutable { self->callbacks_->onResponse(std::move(response)); });
  return size;
}

// curl's memory is valid only during this call, while onBody runs later on the executor, so the
// bytes are copied into a buffer of their own.
std::size_t SarvoCurlRequestAdapter::writeCallback(const char* data, std::size_t size) {
  // For an empty body 0 is also the full size, so curl does not see it as a failure and the caller
  // gets no empty chunk.
  if (size == 0) return 0;
  auto buf = veloxa::IOBuf::create(size);
  std::memcpy(buf->writableData(), data, size);
  buf->append(size);
  auto self = shared_from_this();
  ExecutorBatch::post(executor_, [self, buf = std::move(buf)]() mutable { self->callbacks_->onBody(std::move(buf)); });
  return size;
}

// Supplies upload bytes without waiting. The result is a byte count, 0 for the end of the body,
// the abort code after a provider's error, or the pause code if the provider is merely behind.
std::size_t SarvoCurlRequestAdapter::readCallback(char* data, std::size_t size) {
  if (!bodyStream_) {
    // The provider is started on curl's first request for data, so nothing is produced for a
    // transfer that never gets that far.
    bodyStream_ = std::make_shared<SarvoCurlBodyStream>();
    bodyProvider_->beginStream(bodyStream_);
  }
  auto* out = reinterpret_cast<std::uint8_t*>(data);
  // An error stops the upload even if bytes are still queued, whereas a normal end first lets the
  // queue run empty.
  if (bodyStream_->ended()) {
    if (bodyStream_->error().errorCode != SarvoErrorCode::None) {
      VLOG_TO(logger_, DBG, logTag_, "Error in read callback: ", bodyStream_->error().description());
      return CURL_READFUNC_ABORT;
    }
    if (bodyStream_->queuedBytes() == 0) {
      VLOG_TO(logger_, DBG, logTag_, "Upload finished");
      return 0;
    }
  }
  std::size_t n = bodyStream_->readBytes(out, size);
  if (n != 0) return n;
  if (bodyStream_->ended()) {
    // The provider may have written its last bytes and ended between the empty read and the check
    // above. Reading once more picks those up; returning 0 at once would cut the body short.
    n = bodyStream_->readBytes(out, size);
    if (n != 0) return n;
    // Ended with nothing left: finish the upload now rather than pausing.
    if (bodyStream_->error().errorCode != SarvoErrorCode::None) return CURL_READFUNC_ABORT;
    return 0;
  }
  VLOG_TO(logger_, DBG, logTag_, "Pausing transfer so body provider can generate more bytes");
  // Tells transferInfoCallback that curl is waiting, which matters when the body ends without
  // further bytes.
  paused_ = true;
  return CURL_READFUNC_PAUSE;
}

// curl calls this regularly during a transfer, even while the upload is paused, which makes it the
// place to notice new bytes or an error from the provider.
int SarvoCurlRequestAdapter::transferInfoCallback(curl_off_t ulNow, curl_off_t ulTotal) {
  // Progress is posted only when it passes the highest figure so far: 500, 500, 800 gives two
  // reports, and a body sent again after a redirect reports nothing until it exceeds the old mark.
  if (ulNow > 0 && std::uint64_t(ulNow) > highestUpload_) {
    highestUpload_ = std::uint64_t(ulNow);
    // For a streamed body curl knows no total, so the length reported by the provider is used,
    // which is 0 until it reports one. A form has its total from curl.
    std::int64_t total = bodyStream_ ? std::int64_t(bodyStream_->reportedLength()) : std::int64_t(ulTotal);
    auto self = shared_from_this();
    ExecutorBatch::post(executor_, [self, now = std::int64_t(ulNow), total] { self->callbacks_->onUploadProgress(now, total); });
  }
  if (!bodyStream_) return 0;
  if (bodyStream_->ended() && bodyStream_->error().errorCode != SarvoErrorCode::None) {
    VLOG_TO(logger_, DBG, logTag_, "Ending transfer because body provider had an error.");
    // Aborts the transfer; finish then finds the error in the stream and reports that instead of a
    // cancellation.
    return 1;
  }
  // A paused upload also resumes when the provider has ended the body with
  // nothing queued, so the read callback can finish it.
  if (bodyStream_->queuedBytes() == 0 && !(paused_ && bodyStream_->ended())) return 0;
  VLOG_TO(logger_, DBG, logTag_, "Resuming transfer because body provider has more bytes.");
  // Cleared before resuming, so that a new pause set by readCallback afterwards is not lost.
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
  return 0;
}

// Outgoing headers are noted without their content, which includes the Authorization line. Info
// texts end in a line break, which is cut off; the size check keeps an empty text from making size
// - 1 wrap around.
int SarvoCurlRequestAdapter::debugCallback(curl_infotype type, const char* data, std::size_t size) {
  if (type == CURLINFO_HEADER_OUT) {
    VLOG_TO(logger_, DBG, logTag_, "=> Send header");
  } else if (type == CURLINFO_TEXT && size > 0) {
    VLOG_TO(logger_, DBG, logTag_, "== Info: ", std::string(data, size - 1));
  }
  return 0;
}

}  // namespace ombrix::detail
