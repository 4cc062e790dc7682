#pragma once
// The analytics session as far as the HTTP request stack needs it: an object
// scope of an authenticated user (its access token authorises the uploads)
// that knows the device model it reports.
#include <memory>
#include <string>

#include "scoped_object/ObjectScope.h"

namespace umz::session {

class Session;

// Marks the singletons that live in a session's scope.
class SessionSingletonBase {};

template <class T>
class SessionSingleton : public ombrix::AuthRequiredSingleton<T, Session>, public SessionSingletonBase {};

class Session : public ombrix::DerivedScope<Session, SessionSingletonBase, ombrix::AuthenticatedContext> {
 public:
  Session(std::string accessToken, std::string deviceModel, std::string extraTrustFile = std::string())
      : DerivedScope(std::move(accessToken), std::move(extraTrustFile)), deviceModel_(std::move(deviceModel)) {}

  // May be empty.
  virtual const std::string& getDeviceModel() const { return deviceModel_; }

 private:
  std::string deviceModel_;
};

}  // namespace umz::session
