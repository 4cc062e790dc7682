/*
 * Turns a caller's description of an exchange into a transport request and its body provider. A
 * POST with a content type sends a file or the raw bytes, a POST without one is assembled as a
 * multipart form, and anything else becomes a GET or DELETE with the parameters escaped into the
 * query. The conversion owns the configuration it is given and may move the bytes out of it, so a
 * caller that wants a further attempt has to hand in a copy.
 */
#include "network/NetworkRequestConfig.h"

#include <curl/curl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <veloxa/hash/SpookyHashV2.h>

namespace {

// Memory from curl_easy_escape has to go back through curl_free.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Percent-encodes one query name or value: "a b&c" gives "a%20b%26c". For a zero length curl
// measures the text itself, which works here because a std::string's data ends in a NUL.
std::string escape(const std::string& text) {
  std::unique_ptr<char, CurlFree> escaped(curl_easy_escape(nullptr, text.data(), int(text.size())));
  if (!escaped) throw std::bad_alloc();
  return std::string(escaped.get());
}

bool unsafeInHeader(const std::string& s) { return s.find_first_of("\r\n\"") != std::string::npos; }

constexpr char kCRLF[] = "\r\n";

// A buffer body that owns the bytes of a consumed configuration: they are
// moved in rather than copied.
class PostDataBuffer : public orsolo::sarvo::SarvoBuffer {
 public:
  explicit PostDataBuffer(std::vector<char>&& bytes) : bytes_(std::move(bytes)) {
    // The view is taken from the member after the move, so it stays valid as long as this object
    // lives. No bytes give a null pointer and size 0.
    data = bytes_.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(bytes_.data());
    size = bytes_.size();
  }

 private:
  std::vector<char> bytes_;
};

}  // namespace

void NetworkRequestConfig::setPostData(const Json::Value& value) {
  // A non-empty content type is what steers the conversion away from the multipart form.
  contentType = "application/json";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  std::string text = writer.write(value);
#pragma GCC diagnostic pop
  postData.assign(text.begin(), text.end());
  isPost = true;
}

std::string NetworkRequestConfig::multipartBoundary(const std::vector<std::pair<std::string, std::string>>& fields,
                                                    const std::string& uploadName, const std::vector<char>& content) {
  veloxa::hash::SpookyHashV2 spooky;
  spooky.Init(0, 0);
  for (const auto& [name, value] : fields) {
    spooky.Update(name.data(), name.size());
    spooky.Update(value.data(), value.size());
  }
  // Without an upload name the form has no file part, so the content stays out of the hash as
  // well.
  if (!uploadName.empty()) {
    spooky.Update(uploadName.data(), uploadName.size());  // field name
    spooky.Update(uploadName.data(), uploadName.size());  // file name
    spooky.Update(content.data(), content.size());
  }
  std::uint64_t h1 = 0, h2 = 0;
  spooky.Final(&h1, &h2);
  const std::uint64_t k = 0x9ddfea08eb382d69ULL;
  // Folds both hash halves into one 64-bit value; h1 and h2 are not interchangeable here.
  std::uint64_t a = (h2 ^ h1) * k;
  a ^= (a >> 47);
  std::uint64_t b = (h1 ^ a) * k;
  b ^= (b >> 47);
  b *= k;
  static const char kHex[] = "0123456789abcdef";
  std::string boundary(24, '-');
  // Lowest byte first, high digit first within a byte: 0x0123456789abcdef is written
  // "efcdab8967452301". With the 24 dashes that makes 40 characters.
  for (int i = 0; i < 8; ++i) {
    unsigned byte = unsigned(b >> (8 * i)) & 0xFF;
    boundary.push_back(kHex[byte >> 4]);
    boundary.push_back(kHex[byte & 0xF]);
  }
  return boundary;
}

NetworkRequestConfig::SarvoRequestData NetworkRequestConfig::convertToSarvoRequest(
    std::unique_ptr<NetworkRequestConfig> config) {
  using namespace orsolo::sarvo;
  NetworkRequestConfig& c = *config;
  SarvoRequestData out{c.request, nullptr};

  if (c.isPost) {
    out.request.setMethod("POST");
    if (!c.contentType.empty()) {
      out.request.addHeader("Content-Type", c.contentType);
      // A file path takes precedence: postData is then not sent.
      if (!c.uploadFilePath.empty()) {
        out.body = std::make_shared<SarvoFileBodyProvider>(c.uploadFilePath, c.uploadExecutor, 0,
                                                           std::numeric_limits<std::uint64_t>::max(), 20480, 122880);
      } else {
        // The configuration is consumed: its bytes move into the body.
        out.body = std::make_shared<SarvoBufferBodyProvider>(
            std::make_shared<const PostDataBuffer>(std::move(c.postData)));
      }
      return out;
    }
    // A multipart form: the form fields, then the file part, if any.
    for (const auto& field : c.params) {
      // Names go inside a quoted header parameter; values follow the blank line as part content
      // and need no such check.
      if (unsafeInHeader(field.first)) throw std::invalid_argument("Multipart field name holds CR, LF or a quote");
    }
    if (unsafeInHeader(c.uploadName)) throw std::invalid_argument("Multipart file name holds CR, LF or a quote");
    std::string boundary = multipartBoundary(c.params, c.uploadName, c.postData);
    // An upper estimate, so the string is allocated once. The fixed text takes 49 bytes per field
    // of the 50 counted, 102 of 110 for the file part and 6 of 8 for the closing line.
    std::size_t size = boundary.size() + 8;
    for (const auto& [name, value] : c.params) size += boundary.size() + name.size() + value.size() + 50;
    if (!c.uploadName.empty()) size += boundary.size() + 2 * c.uploadName.size() + c.postData.size() + 110;
    std::string body;
    body.reserve(size);
    for (const auto& [name, value] : c.params) {
      body.append("--").append(boundary).append(kCRLF);
      body.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(kCRLF).append(kCRLF);
      body.append(value).append(kCRLF);
    }
    if (!c.uploadName.empty()) {
      body.append("--").append(boundary).append(kCRLF);
      body.append("Content-Disposition: form-data; name=\"").append(c.uploadName).append("\"; filename=\"");
      body.append(c.uploadName).append("\"").append(kCRLF);
      body.append("Content-Type: application/octet-stream").append(kCRLF).append(kCRLF);
      // Appended by pointer and length, so NUL bytes in the file survive.
      body.append(c.postData.data(), c.postData.size()).append(kCRLF);
    }
    body.append("--").append(boundary).append("--").append(kCRLF);
    out.request.addHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    out.body = std::make_shared<SarvoBufferBodyProvider>(
        std::shared_ptr<const SarvoBuffer>(SarvoBuffer::fromString(std::move(body))));
    return out;
  }

  // isDelete counts only when isPost is not set.
  out.request.setMethod(c.isDelete ? "DELETE" : "GET");
  if (!c.params.empty()) {
    const std::string& url = out.request.url();
    // The query goes before a fragment, which stays at the end.
    std::size_t hash = url.find('#');
    std::size_t queryEnd = hash == std::string::npos ? url.size() : hash;
    std::size_t textLength = 0;
    for (const auto& [name, value] : c.params) textLength += name.size() + value.size() + 2;
    std::string text;
    text.reserve(std::size_t(double(url.size()) + 1 + 1.1 * double(textLength)));
    text.append(url, 0, queryEnd);
    // A '?' behind the '#' belongs to the fragment, and a missing one is npos, which is not below
    // queryEnd. So "/a?x=1#f" with y=2 becomes "/a?x=1&y=2#f", and "/a#f" becomes "/a?y=2#f".
    text.push_back(url.find('?') < queryEnd ? '&' : '?');
    bool first = true;
    for (const auto& [name, value] : c.params) {
      if (!first) text.push_back('&');
      first = false;
      text.append(escape(name)).push_back('=');
      text.append(escape(value));
    }
    text.append(url, queryEnd, std::string::npos);
    out.request.setUrl(text);
  }
  out.body = SarvoBodyProvider::fromString(std::string());
  return out;
}
