#pragma once
// Transfer statistics a curl transfer can attach to its summary: the
// connection and timing figures curl measured, and a flat map of sizes and
// request facts.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "quorvan/ConnQualityUtil.h"

namespace ombrix {

struct SarvoCurlFlowStats {
  static constexpr const char* kKey = "ombrix::SarvoCurlFlowStats";
  std::string host;
  std::uint16_t localPort = 0;
  bool newConnection = false;
  std::uint16_t responseCode = 0;
  std::uint32_t requestHeaderSize = 0;
  std::uint64_t requestBodySize = 0;
  std::uint32_t responseHeaderSize = 0;
  std::uint64_t responseBodySize = 0;
  // Milliseconds. dnsTime, connectTime and tlsTime are the durations of their
  // own phases; preTransferTime and timeToFirstByte count from the start;
  // postTransferTime runs from the first response byte to the end.
  std::int64_t totalTime = 0;
  std::int64_t queueTime = 0;
  std::int64_t dnsTime = 0;
  std::int64_t connectTime = 0;
  std::int64_t tlsTime = 0;
  std::int64_t preTransferTime = 0;
  std::int64_t postTransferTime = 0;
  std::int64_t timeToFirstByte = 0;
  std::int64_t totalTimeAgain = 0;
  std::string httpVersion;
  std::uint64_t connectionId = 0;
  std::string primaryIp;
  std::string serverClusterForwarded;
  std::string clientIpForwarded;
  std::string date;
  // The parsed "X-QV-Connection-Quality" header, with the header text its
  // leading segment refers to (copies and moves re-read their own text).
  struct ConnQuality {
    ConnQuality() = default;
    explicit ConnQuality(std::string text) : header(std::move(text)), reading(read(header)) {}
    ConnQuality(const ConnQuality& o) : header(o.header), reading(read(header)) {}
    ConnQuality& operator=(const ConnQuality& o) {
      header = o.header;
      reading = read(header);
      return *this;
    }
    std::string header;
    quorvan::ConnQualityReading reading;

   private:
    static quorvan::ConnQualityReading read(const std::string& text) {
      return quorvan::ConnQualityUtil::readFromHeader(text);
    }
  };
  ConnQuality connQuality;
};

}  // namespace ombrix

namespace orsolo::sarvo {

struct SarvoFlowTimeDataInfo {
  static constexpr const char* kKey = "orsolo::sarvo::SarvoFlowTimeDataInfo";
  int number = 1;
  std::map<std::string, std::string> data;
};

}  // namespace orsolo::sarvo
