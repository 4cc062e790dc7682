// The session state machine, poll by poll: each legal and illegal call with its
// exact result, and the state each xrPollEvent delivers.

#include "om_test_support.h"
#include "sim_space_data.h"
#include "sim_swapchain_data.h"

namespace tessaly::test {
namespace {

// Plays scripted calls against a session and checks every poll on the way. Each Scenario is a list
// of steps that DeliversEachStateOnItsPoll carries out on one new session, comparing either the
// call's result or the state popped from the instance's queue. Steps depend on those before them,
// because the session keeps its state and a Wait step leaves a frame open. The SessionRecordTest
// cases then cover the log lines of a state switch, the cleanup of child objects on destruction,
// and the choice of graphics bundles.
enum class Op { Poll, Begin, BeginMono, End, RequestExit, Frame, Wait, Stop };

// Session state values start at 0, so a negative number can share the field with them without a
// clash.
constexpr std::int64_t kNone = -1;  // no event

// One integer field serves both readings, and the op decides which applies. It is 64 bits wide so
// that states and results, which are different enum types, both fit without loss.
struct Step {
  Op op;
  // For Poll: the state delivered (kNone: no event). For the others: the result.
  std::int64_t expected;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario. It puts the readable name into failure output, where the test's own name has only an
// index.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

Step poll(std::int64_t state) { return {Op::Poll, state}; }
Step call(Op op, XrResult result) { return {op, result}; }

// Adding or dropping a poll shifts what later steps see. In the second scenario begin is refused
// before any poll, yet accepted once IDLE has been polled, although READY is delivered only by a
// later poll. After the first frame SYNCHRONIZED, VISIBLE and FOCUSED need three polls. An exit
// from FOCUSED walks back through VISIBLE and SYNCHRONIZED to STOPPING, whereas an exit requested
// before those states were delivered skips VISIBLE and FOCUSED altogether.
const Scenario kScenarios[] = {
    {"creation delivers IDLE then READY",
     {poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_READY), poll(kNone)}},
    {"begin before READY, twice, and with a view configuration the system lacks",
     {call(Op::Begin, XR_ERROR_SESSION_NOT_READY), poll(XR_SESSION_STATE_IDLE), call(Op::BeginMono, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED),
      call(Op::Begin, XR_SUCCESS), call(Op::Begin, XR_ERROR_SESSION_RUNNING), poll(XR_SESSION_STATE_READY), poll(kNone)}},
    {"a wait releases one pending state even when not running",
     {call(Op::Wait, XR_ERROR_SESSION_NOT_RUNNING), poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_READY),
      poll(kNone)}},
    {"exit requests before begin are refused",
     {call(Op::RequestExit, XR_ERROR_SESSION_NOT_RUNNING), call(Op::End, XR_ERROR_SESSION_NOT_RUNNING),
      call(Op::Frame, XR_ERROR_SESSION_NOT_RUNNING), poll(XR_SESSION_STATE_IDLE)}},
    {"first frame synchronizes, then VISIBLE and FOCUSED one poll each; exit from FOCUSED steps down",
     {poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_READY), call(Op::Begin, XR_SUCCESS), call(Op::Frame, XR_SUCCESS),
      poll(XR_SESSION_STATE_SYNCHRONIZED), poll(XR_SESSION_STATE_VISIBLE), poll(XR_SESSION_STATE_FOCUSED), poll(kNone),
      call(Op::Frame, XR_SUCCESS), poll(kNone), call(Op::End, XR_ERROR_SESSION_NOT_STOPPING),
      call(Op::RequestExit, XR_SUCCESS), poll(XR_SESSION_STATE_VISIBLE), poll(XR_SESSION_STATE_SYNCHRONIZED),
      poll(XR_SESSION_STATE_STOPPING), poll(kNone), call(Op::End, XR_SUCCESS), poll(XR_SESSION_STATE_IDLE),
      poll(XR_SESSION_STATE_EXITING), poll(kNone), call(Op::RequestExit, XR_ERROR_SESSION_NOT_RUNNING),
      call(Op::Begin, XR_ERROR_SESSION_NOT_READY)}},
    {"exit from READY goes through SYNCHRONIZED",
     {poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_READY), call(Op::Begin, XR_SUCCESS),
      call(Op::RequestExit, XR_SUCCESS), poll(XR_SESSION_STATE_SYNCHRONIZED), poll(XR_SESSION_STATE_STOPPING),
      call(Op::End, XR_SUCCESS), poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_EXITING)}},
    {"exit from SYNCHRONIZED, with VISIBLE and FOCUSED still pending, drops them",
     {poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_READY), call(Op::Begin, XR_SUCCESS), call(Op::Frame, XR_SUCCESS),
      call(Op::RequestExit, XR_SUCCESS), poll(XR_SESSION_STATE_SYNCHRONIZED), poll(XR_SESSION_STATE_STOPPING),
      poll(kNone)}},
    {"a wait also releases pending states while running",
     {poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_READY), call(Op::Begin, XR_SUCCESS), call(Op::Frame, XR_SUCCESS),
      call(Op::Wait, XR_SUCCESS), poll(XR_SESSION_STATE_SYNCHRONIZED), poll(XR_SESSION_STATE_VISIBLE),
      poll(XR_SESSION_STATE_FOCUSED), poll(kNone)}},
    {"ending a stopped session without an exit request stays IDLE for good",
     {poll(XR_SESSION_STATE_IDLE), poll(XR_SESSION_STATE_READY), call(Op::Begin, XR_SUCCESS), call(Op::Stop, XR_SUCCESS),
      poll(XR_SESSION_STATE_STOPPING), call(Op::End, XR_SUCCESS), poll(XR_SESSION_STATE_IDLE), poll(kNone), poll(kNone),
      call(Op::Begin, XR_ERROR_SESSION_NOT_READY)}},
};

// ObjectModelTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SessionStateTest : public ObjectModelTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SessionStateTest, DeliversEachStateOnItsPoll) {
  auto session = createSession(instance_);
  // A frame left waited by a Wait step is begun and ended by the next Frame step.
  bool waitedFrame = false;
  int stepIndex = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << stepIndex++);
    switch (step.op) {
      case Op::Poll: {
        // Each Poll step updates once and pops at most one event, so a state that arrives one poll
        // early or late fails at that very step.
        instance_->updateAllSessionStates();
        auto event = instance_->popEvent();
        if (step.expected == kNone) {
          // A surplus event is named in the failure message; the conditional keeps an empty
          // optional from being dereferenced.
          EXPECT_FALSE(event.has_value()) << sessionStateName(event ? stateOf(*event) : XR_SESSION_STATE_UNKNOWN);
        } else {
          // This has to be an ASSERT, since the checks below dereference the event.
          ASSERT_TRUE(event.has_value());
          EXPECT_EQ(event->type(), XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED);
          // 40 bytes is the full session-state event on a 64-bit build: type with padding 8, next
          // 8, session 8, state with padding 8, time 8.
          EXPECT_EQ(event->size(), 40u);
          EXPECT_EQ(sessionOf(*event), session->getHandle());
          // Comparing names instead of values makes a mismatch print both states in readable form.
          EXPECT_STREQ(sessionStateName(stateOf(*event)), sessionStateName(static_cast<XrSessionState>(step.expected)));
        }
        break;
      }
      case Op::Begin:
      case Op::BeginMono: {
        XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
        // The two begin ops differ only here; the mono type is the one the system is expected to
        // refuse.
        begin.primaryViewConfigurationType =
            step.op == Op::Begin ? XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO : XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO;
        EXPECT_EQ(session->beginSession(&begin), step.expected);
        break;
      }
      case Op::End:
        EXPECT_EQ(session->endSession(), step.expected);
        break;
      case Op::RequestExit:
        EXPECT_EQ(session->requestExitSession(), step.expected);
        break;
      case Op::Stop:
        // Forces STOPPING without an exit request. That lets the last scenario show that ending
        // such a session leaves it in IDLE, where a requested exit would go on to EXITING.
        session->switchToSessionState(XR_SESSION_STATE_STOPPING);
        break;
      case Op::Wait: {
        XrFrameState state{XR_TYPE_FRAME_STATE};
        EXPECT_EQ(session->waitFrame(nullptr, &state), step.expected);
        // A refused wait opens no frame, so the flag follows the step's expected result.
        waitedFrame = step.expected == XR_SUCCESS;
        break;
      }
      case Op::Frame:
        // runFrame does its own wait, so a frame that was already waited is picked up from begin
        // instead of being waited a second time.
        if (waitedFrame) {
          ASSERT_EQ(session->beginFrame(nullptr), XR_SUCCESS);
          XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
          end.displayTime = 1;
          end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
          XrSessionData::FrameDesc desc;
          EXPECT_EQ(session->endFrame(&end, desc), step.expected);
          waitedFrame = false;
        } else {
          EXPECT_EQ(runFrame(session), step.expected);
        }
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SessionStateTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, which rules out the scenario descriptions. The index follows
                           // the table order, so inserting a scenario renumbers those after it.
                           return "Scenario" + std::to_string(info.index);
                         });

class SessionRecordTest : public ObjectModelTest {};

TEST_F(SessionRecordTest, StateSwitchesAreLoggedAndEveryOneIsReported) {
  auto session = createSession(instance_);
  // Removes the events left by creation, so that the comparison below sees just the two switches
  // made here.
  drainStates(instance_);
  logs_.clear();
  session->switchToSessionState(XR_SESSION_STATE_IDLE);
  // 42 stands for a value without a name. It is still stored and reported as it is, and the log
  // calls it "Unknown". The switch before it fixes the starting state, which is why the expected
  // line reads from IDLE.
  session->switchToSessionState(static_cast<XrSessionState>(42));
  EXPECT_EQ(drainStates(instance_), (std::vector<XrSessionState>{XR_SESSION_STATE_IDLE, static_cast<XrSessionState>(42)}))
      << "a switch to the same state still reports it";
  EXPECT_TRUE(logs_.contains(formatString(
      "XrSessionImpl::switchToSessionState(), session %p: switch session state from %s to %s",
      static_cast<void*>(session.get()), "XR_SESSION_STATE_IDLE", "Unknown")));
  EXPECT_STREQ(sessionStateName(XR_SESSION_STATE_MAX_ENUM), "XR_SESSION_STATE_MAX_ENUM");
}

// Two spaces and one swapchain are left open on purpose, so that destroying the session has to
// report them and clean them up.
TEST_F(SessionRecordTest, DestroyingASessionDestroysTheSpacesAndSwapchainsItStillHolds) {
  auto session = createSession(instance_);
  XrSpace spaces[2] = {};
  for (auto& space : spaces) {
    ASSERT_EQ((SpaceHandles::createHandle(space, session, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                                    XrPosefImpl::identity())),
              XR_SUCCESS);
  }
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.width = info.height = 64;
  info.arraySize = info.faceCount = info.mipCount = info.sampleCount = 1;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  ASSERT_EQ((SwapchainHandles::createHandle(swapchain, session, &info, false)), XR_SUCCESS);

  logs_.clear();
  // The local shared_ptr outlives the handle, so session.get() still gives the address that the
  // log lines below are matched against.
  ASSERT_EQ(SessionHandles::destroyHandle(session->getHandle()), XR_SUCCESS);
  EXPECT_EQ(logs_.count(formatString("Session %p has undestroyed spaces", static_cast<void*>(session.get()))), 1);
  // Each kind gets one heading line and then one indented line per object. Two is the number made
  // above; the view space that the session owns itself is left out.
  EXPECT_EQ(logs_.countPrefix("  space 0x"), 2);
  EXPECT_EQ(logs_.count(formatString("Session %p has undestroyed swapchains", static_cast<void*>(session.get()))), 1);
  EXPECT_EQ(logs_.countPrefix("  swapchain 0x"), 1);
  // The spaces are destroyed after the session emptied its set, which is no failure.
  EXPECT_EQ(logs_.count("Unexpected Failure: sessionData->removeXrSpace(getDataSharedPtr())"), 0);
  auto* registry = ObjectRegistry::getInstance();
  // Nobody destroyed these handles one by one, so finding them unregistered shows that the
  // session's destruction reached its children.
  EXPECT_FALSE(registry->isHandleRegistered(spaces[0]));
  EXPECT_FALSE(registry->isHandleRegistered(spaces[1]));
  EXPECT_FALSE(registry->isHandleRegistered(swapchain));
  EXPECT_TRUE(instance_->getSessions().empty());

  // A second session with nothing left open is the counter-check: its destruction must log no
  // heading at all.
  auto quiet = createSession(instance_);
  logs_.clear();
  ASSERT_EQ(SessionHandles::destroyHandle(quiet->getHandle()), XR_SUCCESS);
  EXPECT_EQ(logs_.countPrefix("Session 0x"), 0) << "the session's own view space is not reported";
}

TEST_F(SessionRecordTest, GraphicsBundles) {
  // A minimal bundle that reports the API it was built with, enough to tell which bundle the
  // session hands back.
  struct Bundle : IGfxBundle {
    explicit Bundle(GraphicsApi api) : api(api) {}
    GraphicsApi getGraphicsApi() const override { return api; }
    GraphicsApi api;
  };
  auto session = createSession(instance_);
  // With no bundles set, the two getters differ: the application side answers Vulkan quietly,
  // while the compositor side answers Unknown and logs a failed check.
  EXPECT_EQ(session->getApplicationApi(), GraphicsApi::Vulkan);
  logs_.clear();
  EXPECT_EQ(session->getCompositorApi(), GraphicsApi::Unknown);
  EXPECT_TRUE(logs_.contains("Unexpected Failure: compositorBundle_"));

  auto vulkan = std::make_shared<Bundle>(GraphicsApi::Vulkan);
  session->setGfxBundles(vulkan, nullptr);
  EXPECT_EQ(session->getCompositorApi(), GraphicsApi::Vulkan);
  EXPECT_EQ(session->getApplicationBundle<Bundle>(), vulkan) << "an empty application bundle means the compositor's";

  logs_.clear();
  auto metal = std::make_shared<Bundle>(GraphicsApi::Metal);
  // Setting bundles a second time logs a failed check for each side but still takes effect, as the
  // Metal bundle returned below shows.
  session->setGfxBundles(vulkan, metal);
  EXPECT_TRUE(logs_.contains("Unexpected Failure: !compositorBundle_"));
  EXPECT_TRUE(logs_.contains("Unexpected Failure: !applicationBundle_"));
  EXPECT_EQ(session->getApplicationBundle<Bundle>(), metal);
  // Request ids count up from 1 within the session.
  EXPECT_EQ(session->nextAsyncRequestId(), 1u);
  EXPECT_EQ(session->nextAsyncRequestId(), 2u);
}

}  // namespace
}  // namespace tessaly::test
