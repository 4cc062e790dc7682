/*
 * Builds the header map in one pass over the name and value pairs, folding repeated names into one
 * entry where allowed.
 */
#include "networking/SarvoCurl/SarvoResponse.h"

namespace orsolo::sarvo {

SarvoResponse::SarvoResponse(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                             const SarvoHeaderNameSet& mergeable)
    : status_(status) {
  headers_.max_load_factor(1.0f);
  headers_.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    auto [it, inserted] = headers_.emplace(name, value);
    if (!inserted) {
      // For a repeated name outside the mergeable set, the first value stays.
      if (!mergeable.count(name)) continue;
      it->second.reserve(it->second.size() + 1 + value.size());
      it->second += ",";
      it->second += value;
    }
    // A Set-Cookie of "a=1" is stored as "a=1;"; if mergeable, a following "b=2" makes it
    // "a=1;,b=2;".
    if (CaseInsensitiveEqual()(name, "Set-Cookie") && !it->second.empty() && it->second.back() != ';') {
      it->second += ";";
    }
  }
}

}  // namespace orsolo::sarvo
