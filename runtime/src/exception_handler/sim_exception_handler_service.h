#pragma once

// Remembers, without keeping it alive, the session that was begun last, so
// that an exception caught at a command's guarded hook can ask the
// application's running session to exit.

#include <memory>
#include <mutex>

#include "sim_service.h"

namespace tessaly {

class XrSessionData;

class ExceptionHandlerManager {
 public:
  virtual ~ExceptionHandlerManager() = default;

  void setActiveSession(const std::shared_ptr<XrSessionData>& session);
  void clearActiveSession();
  // Asks the remembered session, when it still exists, to exit; its answer is ignored.
  void handleException() const;

 private:
  // Written by xrBeginSession/xrEndSession and read by whichever thread caught
  // an exception.
  mutable std::mutex mutex_;
  std::weak_ptr<XrSessionData> activeSession_;
};

class ExceptionHandlerService : public IService, public ExceptionHandlerManager {
 public:
  static ExceptionHandlerService* instance();
  ~ExceptionHandlerService() override = default;

 protected:
  ExceptionHandlerService() = default;
};

}  // namespace tessaly
