/*
 * Turns failure values into one line of text for logs and messages, the coarse code first and then
 * the failing layer's own details.
 */
#include "Sarvo/SarvoError.h"

namespace orsolo::sarvo {

const char* SarvoErrorCodeDescription(SarvoErrorCode code) {
  switch (code) {
    case SarvoErrorCode::None: return "None";
    case SarvoErrorCode::Cancel: return "Cancel";
    case SarvoErrorCode::TransientError: return "TransientError";
    case SarvoErrorCode::FatalError: return "FatalError";
    case SarvoErrorCode::InvalidRequest: return "InvalidRequest";
    case SarvoErrorCode::RequestNotSupported: return "RequestNotSupported";
  }
  // Reached for a number cast to the enum that matches no enumerator, so callers get printable
  // text and not a null pointer.
  return "<Unknown>";
}

// Empty domain or detail still leaves its label in place.
std::string SarvoError::description() const {
  std::string out = SarvoErrorCodeDescription(errorCode);
  out += " domain: ";
  out += analytics.domain;
  out += " code: ";
  out += std::to_string(analytics.code);
  out += " detail: ";
  out += analytics.detail;
  return out;
}

}  // namespace orsolo::sarvo

namespace orsolo::polyb::softerror {
void reportSoftError(const char*, const char*, int, Severity, const char*, const char*, unsigned int) {}
}  // namespace orsolo::polyb::softerror
