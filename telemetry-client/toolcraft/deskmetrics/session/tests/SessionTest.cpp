// The analytics system session: its bootstrap and teardown, its values, its
// data folder, its scope, and the lines it logs. Each case runs in a child
// process so that the process-wide slots and the log start fresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "OsTestSupport.h"
#include "TestSupport.h"
#include "network/SessionNetworker.h"
#include "toolcraft/deskmetrics/core/AppDataDirs.h"
#include "toolcraft/deskmetrics/session/Session.h"

namespace {

using telemetry_test::countContaining;
using telemetry_test::runInChild;
using umz::session::Session;
using umz::session::SessionBootstrapper;
using umz::session::SystemSession;
using Viewer = umz::session::Session::Viewer;

namespace fs = std::filesystem;

const char kNotBootstrapped[] =
    "Fatal Error at ";
const char kNotBootstrappedMessage[] =
    " - systemSession. Attemping to access anonymous session before it has been bootstrapped.";
const char kNotTornDown[] = " {!ERROR!} [Session] System session not torn down before being deleted.";
const char kNoViewer[] =
    " - false. Trying to access nonexistant viewer, passed system session to code expecting a viewer object.";
const char kToken[] = "ta|secret-app-token-4711|";

class SystemSessionTest : public telemetry_test::TempHome {};

// Each failed check ends the child with its own code.
#define CHILD_CHECK(cond, code) \
  do {                          \
    if (!(cond)) std::exit(code); \
  } while (0)

TEST_F(SystemSessionTest, BootstrapValuesScopeAndTeardown) {
  auto child = runInChild([] {
    SessionBootstrapper::initSessions(kToken);
    std::shared_ptr<Session> s = Session::getSystemSession();
    CHILD_CHECK(s != nullptr, 10);
    CHILD_CHECK(Session::getSystemSession() == s, 11);
    CHILD_CHECK(Session::getCurrentActiveSession() == s, 12);
    CHILD_CHECK(dynamic_cast<SystemSession*>(s.get()) != nullptr, 13);
    CHILD_CHECK(s->getUUID() == "_umz", 14);
    CHILD_CHECK(s->getDeviceModel().empty(), 15);
    CHILD_CHECK(!s->isViewerSession(), 16);
    CHILD_CHECK(s->getAccessToken() == kToken, 17);
    CHILD_CHECK(s->getViewer().record() == Viewer::staticEmptyInstance(), 18);  // logged as a caller error

    std::string base = s->getBaseDir();
    CHILD_CHECK(base == getDataStoreDir() && base.size() > 10 && base.substr(base.size() - 10) == "/sessions/", 20);
    const std::string& dir = s->getSessionDataDir();
    CHILD_CHECK(dir == base + "_umz/", 21);
    CHILD_CHECK(fs::is_directory(dir), 22);
    CHILD_CHECK(s->getSessionDataDir() == dir, 23);

    // The session networker lives in the session's scope until teardown.
    auto& networker = s->get<SessionNetworker>();
    CHILD_CHECK(&s->get<SessionNetworker>() == &networker, 30);
    CHILD_CHECK(s->singletonCount() >= 1, 31);

    auto torn = SessionBootstrapper::teardownSessions();
    CHILD_CHECK(torn.success(), 40);
    CHILD_CHECK(!s->isValid(), 41);
    CHILD_CHECK(s->singletonCount() == 0, 42);
    CHILD_CHECK(Session::getCurrentActiveSession() == nullptr, 43);
    CHILD_CHECK(Session::getSystemSession() == nullptr, 44);  // logs the fatal-error line
    s.reset();  // torn down: nothing more is logged

    // Bootstrapping again makes a new system session.
    SessionBootstrapper::initSessions();
    auto again = Session::getSystemSession();
    CHILD_CHECK(again != nullptr && again->isValid() && again->getAccessToken().empty(), 50);
    CHILD_CHECK(SessionBootstrapper::teardownSessions().success(), 51);
  });
  ASSERT_EQ(child.exitCode, 0) << child.stderrText;
  auto lines = child.lines();
  EXPECT_EQ(countContaining(lines, kNotBootstrappedMessage), 1) << child.stderrText;
  EXPECT_EQ(countContaining(lines, kNotBootstrapped), 2) << child.stderrText;
  EXPECT_EQ(countContaining(lines, kNoViewer), 1) << child.stderrText;
  EXPECT_EQ(countContaining(lines, "System session not torn down"), 0) << child.stderrText;
  // The token is a secret: it never reaches the log.
  EXPECT_EQ(child.stderrText.find("secret-app-token"), std::string::npos) << child.stderrText;
}

TEST_F(SystemSessionTest, ReleasedWithoutTeardownLogsOnce) {
  auto child = runInChild([] {
    // Teardown before any bootstrap succeeds and does nothing else.
    CHILD_CHECK(SessionBootstrapper::teardownSessions().success(), 10);
    CHILD_CHECK(Session::getSystemSession() == nullptr, 11);
    SessionBootstrapper::initSessions(kToken);
    std::weak_ptr<Session> first = Session::getSystemSession();
    // A second bootstrap replaces the first session, which is released
    // without its teardown.
    SessionBootstrapper::initSessions(kToken);
    CHILD_CHECK(first.expired(), 12);
    CHILD_CHECK(SessionBootstrapper::teardownSessions().success(), 13);
    // An ordinary session released without teardown says nothing.
    { auto plain = std::make_shared<Session>("t", "Quest 3"); }
  });
  ASSERT_EQ(child.exitCode, 0) << child.stderrText;
  auto lines = child.lines();
  EXPECT_EQ(countContaining(lines, kNotTornDown), 1) << child.stderrText;
  EXPECT_EQ(countContaining(lines, kNotBootstrappedMessage), 1) << child.stderrText;
}

TEST(Session, ViewerSessionAndStoredValues) {
  auto record = Viewer::staticEmptyInstance()->newInstance();
  Session withViewer("tok", "u-1", Viewer(record, ombrix::zendql::TypeModelBase::sharedEmptySource()));
  EXPECT_TRUE(withViewer.isViewerSession());
  EXPECT_EQ(withViewer.getViewer().record(), record);
  EXPECT_EQ(withViewer.getUUID(), "u-1");
  EXPECT_EQ(withViewer.getDeviceModel(), "");
  EXPECT_EQ(withViewer.getAccessToken(), "tok");
  EXPECT_TRUE(withViewer.isValid());
  // A fresh empty Viewer record equals the shared one, yet it is another
  // record: the empty Viewer is recognised by identity.
  EXPECT_TRUE(record->isEqual(*Viewer::staticEmptyInstance()));

  // A session made without a viewer holds the empty Viewer.
  Session plain("tok", "Quest 3");
  EXPECT_FALSE(plain.isViewerSession());
  EXPECT_EQ(plain.getDeviceModel(), "Quest 3");
  EXPECT_EQ(plain.getUUID(), "");
}

}  // namespace
