#pragma once
// The analytics session: an object scope of an authenticated user (its
// access token authorises the uploads) that carries a session uuid, the
// device model it reports and a Viewer record. The scope owns the
// per-session singletons (the HTTP session networker and, at the
// authenticated-context level, the HTTP client stack).
//
// This client only ever runs the anonymous system session. Its access token
// is a setting handed to SessionBootstrapper::initSessions by whoever starts
// the client; it is never built in and never logged.
#include <memory>
#include <mutex>
#include <string>

#include "scoped_object/ObjectScope.h"
#include "toolcraft/deskmetrics/core/Error.h"
#include "toolcraft/deskmetrics/viewerdatamodel/Viewer.h"

namespace umz::session {

class Session;

// Marks the singletons that live in a session's scope.
class SessionSingletonBase {};

template <class T>
class SessionSingleton : public ombrix::AuthRequiredSingleton<T, Session>, public SessionSingletonBase {};

class Session : public ombrix::DerivedScope<Session, SessionSingletonBase, ombrix::AuthenticatedContext> {
 public:
  using Viewer = ombrix::wqz::kelvane::generated::types::Viewer;

  // A session with the empty Viewer and an empty uuid that reports the
  // given device model.
  Session(std::string accessToken, std::string deviceModel, std::string extraTrustFile = std::string());
  // A session with its uuid and viewer; the device model is empty.
  Session(std::string accessToken, std::string uuid, Viewer viewer, std::string extraTrustFile = std::string());
  ~Session() override;

  // True when the viewer's record is not the shared empty Viewer record.
  virtual bool isViewerSession() const;
  virtual const Viewer& getViewer() const;
  virtual const std::string& getAccessToken() const;
  // The session's own folder below getBaseDir(), made on first request.
  // Failures are fatal errors (logged and thrown as umz_exception).
  virtual const std::string& getSessionDataDir();
  virtual const std::string& getUUID() const;
  // May be empty.
  virtual const std::string& getDeviceModel() const;
  // The data store folder; ends with "/sessions/".
  virtual std::string getBaseDir() const;

  // The system session; null, with a fatal-error line, before bootstrap and
  // after teardown.
  static std::shared_ptr<Session> getSystemSession();
  // The active session: the system session once bootstrapped.
  static std::shared_ptr<Session> getCurrentActiveSession();

 protected:
  const Viewer& viewer() const { return viewer_; }

 private:
  friend class SessionBootstrapper;

  static std::mutex slotMutex;
  static std::shared_ptr<Session> systemSession;
  static std::shared_ptr<Session> currentActiveSession;

  std::string uuid_;
  std::string deviceModel_;
  Viewer viewer_;
  std::string sessionDataDir_;
};

// The anonymous session of the application itself: uuid "_umz", no device
// model, no viewer.
class SystemSession : public Session {
 public:
  static constexpr const char* kUUID = "_umz";

  explicit SystemSession(std::string accessToken, std::string extraTrustFile = std::string());
  // Logs an error when the scope was not torn down first.
  ~SystemSession() override;

  // The system session has no viewer: asking is a caller error, logged, and
  // answered with the empty Viewer.
  const Viewer& getViewer() const override;
};

class SessionBootstrapper {
 public:
  // Creates the system session with the application's access token (empty:
  // requests carry no authorization) and the optional extra trust file of
  // its HTTP client, and makes it the active session.
  static void initSessions(std::string accessToken = std::string(), std::string extraTrustFile = std::string());
  // Empties the active-session slot, tears the system session's scope down
  // and empties its slot. Always succeeds.
  static RetSuccess<> teardownSessions();
};

}  // namespace umz::session
