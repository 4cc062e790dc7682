/*
 * Keeps the process-wide system and active sessions in two slots behind one mutex, and implements
 * the values a session hands out. Bootstrapping puts the same object into both slots; teardown
 * empties the active slot, tears the scope down and then empties the system slot. Getters copy a
 * shared pointer out under the lock, so a caller's session outlives its removal from the slots.
 * Bootstrap must come before the system session is requested, and teardown before its last
 * reference goes.
 */
#include "toolcraft/deskmetrics/session/Session.h"

#include <Logging/oqxlog.h>

#include "toolcraft/deskmetrics/core/AppDataDirs.h"
#include "toolcraft/deskmetrics/os/OsFile.h"

namespace umz::session {

namespace {
oqxlog::Channel& channel() {
  static oqxlog::Channel c("Session");
  return c;
}
}  // namespace

std::mutex Session::slotMutex;
std::shared_ptr<Session> Session::systemSession;
std::shared_ptr<Session> Session::currentActiveSession;

Session::Session(std::string accessToken, std::string deviceModel, std::string extraTrustFile)
    : DerivedScope(std::move(accessToken), std::move(extraTrustFile)), deviceModel_(std::move(deviceModel)) {}

Session::Session(std::string accessToken, std::string uuid, Viewer viewer, std::string extraTrustFile)
    : DerivedScope(std::move(accessToken), std::move(extraTrustFile)),
      uuid_(std::move(uuid)),
      viewer_(std::move(viewer)) {}

Session::~Session() = default;

// Compares record pointers, not contents, so a separately made empty record counts as a viewer.
bool Session::isViewerSession() const { return viewer_.record() != Viewer::staticEmptyInstance(); }

const Session::Viewer& Session::getViewer() const { return viewer_; }

const std::string& Session::getAccessToken() const { return accessToken(); }

const std::string& Session::getUUID() const { return uuid_; }

const std::string& Session::getDeviceModel() const { return deviceModel_; }

std::string Session::getBaseDir() const { return getDataStoreDir(); }

const std::string& Session::getSessionDataDir() {
  // The path is built once, but the folder is checked on every call, so one deleted in the
  // meantime is made again.
  if (sessionDataDir_.empty()) sessionDataDir_ = getBaseDir() + getUUID() + "/";
  auto existenceCheck = osDirectoryExists(sessionDataDir_);
  if (!existenceCheck.success()) {
    std::string message = "Could not check existence of session data base directory: " + getUUID() +
                          " Underlying error: " + existenceCheck.error()->errorMessage();
    UMZ_FATAL_ERROR("existenceCheck.success()", message.c_str());
  }
  if (!existenceCheck.get()) {
    auto directoryCreated = osCreateDirectoryRecursively(sessionDataDir_);
    if (!directoryCreated.success()) {
      std::string message = "Could not create session data directory: " + getUUID() +
                            " Underlying error: " + directoryCreated.error()->errorMessage();
      UMZ_FATAL_ERROR("directoryCreated.success()", message.c_str());
    }
  }
  return sessionDataDir_;
}

std::shared_ptr<Session> Session::getSystemSession() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(slotMutex);
    session = systemSession;
  }
  // Checked after the lock is released, so logging does not hold up other users of the slots.
  if (!session) {
    UMZ_LOG_FATAL("systemSession", "Attemping to access anonymous session before it has been bootstrapped.");
  }
  return session;
}

// Unlike getSystemSession(), returns null without logging when the slot is empty.
std::shared_ptr<Session> Session::getCurrentActiveSession() {
  std::lock_guard<std::mutex> lock(slotMutex);
  return currentActiveSession;
}

SystemSession::SystemSession(std::string accessToken, std::string extraTrustFile)
    : Session(std::move(accessToken), kUUID, Viewer(), std::move(extraTrustFile)) {}

SystemSession::~SystemSession() {
  // Teardown makes isValid() false, so a session still valid here has skipped it.
  if (isValid()) channel().log(oqxlog::Level::Error, "System session not torn down before being deleted.");
}

const Session::Viewer& SystemSession::getViewer() const {
  UMZ_LOG_FATAL("false", "Trying to access nonexistant viewer, passed system session to code expecting a viewer object.");
  return viewer();
}

// A replaced session is not torn down here; if the slots held its last references, its destructor
// logs the error.
void SessionBootstrapper::initSessions(std::string accessToken, std::string extraTrustFile) {
  auto session = std::make_shared<SystemSession>(std::move(accessToken), std::move(extraTrustFile));
  std::shared_ptr<Session> previousSystem, previousActive;
  {
    std::lock_guard<std::mutex> lock(Session::slotMutex);
    previousSystem = std::exchange(Session::systemSession, session);
    previousActive = std::exchange(Session::currentActiveSession, session);
  }
  // Replaced sessions are released outside the lock.
}

RetSuccess<> SessionBootstrapper::teardownSessions() {
  std::shared_ptr<Session> system;
  {
    std::lock_guard<std::mutex> lock(Session::slotMutex);
    // Emptied first, so during teardown the active session already reads as null while the system
    // session can still be found.
    Session::currentActiveSession.reset();
    system = Session::systemSession;
  }
  if (system) {
    // Runs without the lock: std::mutex is not recursive, so a singleton that asked for a session
    // while being torn down would otherwise block on it.
    system->teardown();
    std::lock_guard<std::mutex> lock(Session::slotMutex);
    // The local pointer still holds the session, so this reset does not destroy it under the lock.
    Session::systemSession.reset();
  }
  return RetSuccess<>();
}

}  // namespace umz::session
