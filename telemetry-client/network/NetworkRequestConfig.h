#pragma once
// How a caller describes one HTTP exchange before it is sent: URL, headers,
// time-outs, the method and one of four body forms (JSON text, a byte
// buffer, a file, or a multipart form).
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>
#include <veloxa/Executor.h>

#include "Sarvo/SarvoBuffer.h"
#include "Sarvo/SarvoRequest.h"

class NetworkRequestConfig {
 public:
  struct SarvoRequestData {
    orsolo::sarvo::SarvoRequest request;
    std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> body;
    ~SarvoRequestData() { body.reset(); }
  };

  NetworkRequestConfig() = default;
  NetworkRequestConfig(const NetworkRequestConfig&) = default;
  NetworkRequestConfig& operator=(const NetworkRequestConfig&) = default;

  static std::unique_ptr<NetworkRequestConfig> newConfig() { return std::make_unique<NetworkRequestConfig>(); }

  void setUrl(std::string url) { request.setUrl(url); }
  void setTag(std::string t) { tag = std::move(t); }
  void addHeader(const std::string& name, const std::string& value) { request.addHeader(name, value); }
  // A JSON POST: the compact JSON text followed by one line feed.
  void setPostData(const Json::Value& value);
  void setConnectionTimeout(const std::chrono::milliseconds& t) { request.setConnectionTimeout(t); }
  void setRequestTimeout(const std::chrono::milliseconds& t) { request.setRequestTimeout(t); }

  // Consumes the configuration and builds the request and its body.
  // Throws std::invalid_argument for a multipart name or file name holding
  // CR, LF or a double quote (it would break the part's header).
  static SarvoRequestData convertToSarvoRequest(std::unique_ptr<NetworkRequestConfig> config);

  // The 40-character boundary of a multipart form with these parts: it
  // depends only on the parts' contents.
  static std::string multipartBoundary(const std::vector<std::pair<std::string, std::string>>& fields,
                                       const std::string& uploadName, const std::vector<char>& content);

  std::string tag;
  std::vector<std::pair<std::string, std::string>> params;
  std::string uploadName;
  std::vector<char> postData;
  std::string uploadFilePath;
  std::shared_ptr<veloxa::Executor> uploadExecutor;
  bool isPost = false;
  bool isDelete = false;
  bool retryPost = false;
  std::string contentType;
  orsolo::sarvo::SarvoRequest request{"", ""};
};
