#pragma once

// Data forwarding as the tool UI and the input simulation ask about it: whether
// a real headset's forwarding connection exists for a session and whether it
// is paused. No forwarding connection is made yet, so there is none.

#include <memory>

#include "sim_service.h"

namespace tessaly {

class XrSessionData;

class DataForwardingService : public IService {
 public:
  static DataForwardingService* instance();
  ~DataForwardingService() override = default;

  virtual bool hasConnection(const std::shared_ptr<XrSessionData>& session) const;
  // False without a connection.
  virtual bool isConnectionPaused(const std::shared_ptr<XrSessionData>& session) const;

 protected:
  DataForwardingService() = default;
};

}  // namespace tessaly
