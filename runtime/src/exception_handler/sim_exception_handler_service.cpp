/*
 * Keeps a weak reference to one session behind a mutex and turns a caught exception into an exit
 * request on that session.
 */
#include "exception_handler/sim_exception_handler_service.h"

#include "sim_service_manager.h"
#include "sim_session_data.h"

namespace tessaly {

void ExceptionHandlerManager::setActiveSession(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard lock(mutex_);
  activeSession_ = session;
}

void ExceptionHandlerManager::clearActiveSession() {
  std::lock_guard lock(mutex_);
  activeSession_.reset();
}

void ExceptionHandlerManager::handleException() const {
  std::shared_ptr<XrSessionData> session;
  {
    // The lock covers only taking the strong reference. requestExitSession() then runs without
    // mutex_, so it can lead back into clearActiveSession() without a deadlock.
    std::lock_guard lock(mutex_);
    session = activeSession_.lock();
  }
  if (session) {
    session->requestExitSession();
  }
}

ExceptionHandlerService* ExceptionHandlerService::instance() {
  struct make_shared_enabler : ExceptionHandlerService {};
  return ServiceManager::getInstance().getService<ExceptionHandlerService, make_shared_enabler>().get();
}

}  // namespace tessaly
