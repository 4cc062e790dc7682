#pragma once
// Reads the connection-quality figures a server reports in the response
// header "X-QV-Connection-Quality": a leading segment, ';', then
// comma-separated key=value pairs.
#include <cstdint>
#include <string_view>

namespace quorvan {

struct ConnQualityReading {
  std::int64_t rtt = -1;
  std::int64_t rtx = -1;
  std::int64_t c = -1;
  std::int64_t mss = -1;
  std::int64_t tbw = -1;
  std::int64_t tp = -1;
  std::int64_t tpl = -1;
  std::int64_t uplat = -1;
  std::int64_t ullat = -1;
  double q = -1.0;
  // Refers into the parsed header value, which must outlive the reading.
  std::string_view leadingSegment;
};

class ConnQualityUtil {
 public:
  static ConnQualityReading readFromHeader(std::string_view value);
};

}  // namespace quorvan
