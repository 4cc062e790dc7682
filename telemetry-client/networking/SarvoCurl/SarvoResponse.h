#pragma once
// The head of an HTTP response (status and headers) and the transfer summary
// that ends every request.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Sarvo/SarvoRequest.h"

namespace orsolo::sarvo {

using SarvoHeaderNameSet = std::unordered_set<std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

class SarvoResponse {
 public:
  SarvoResponse(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                const SarvoHeaderNameSet& mergeable);
  std::uint16_t statusCode() const { return status_; }
  const SarvoHeaderMap& headers() const { return headers_; }

 private:
  std::uint16_t status_;
  SarvoHeaderMap headers_;
};

struct SarvoSummary {
  SarvoLayeredInformation layeredInfo;
  std::string transportName;
  std::string extra;
};

}  // namespace orsolo::sarvo
