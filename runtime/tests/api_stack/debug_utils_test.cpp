/*
 * Checks how debug messages travel from their two sources, the runtime's own SIM_LOG lines and
 * messages an application submits, to the messengers registered on an instance. Most tests
 * register collect() with a Sink as user data, trigger messages, and compare the copied
 * deliveries: text, severity, object names and session labels. The later tests use their own
 * callbacks that count, block or throw, to pin down how delivery behaves while other threads log
 * or destroy a messenger. Sinks are cleared just before the step under test, since setting up can
 * log lines of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "debug_utils/sim_debug_utils_service.h"
#include "logs/sim_log.h"

namespace tessaly::test {
namespace {

// One callback call, copied into owned strings, because the pointers in the callback data are only
// good while the callback runs.
struct Delivery {
  XrDebugUtilsMessageSeverityFlagsEXT severity;
  std::string id;
  std::string function;
  std::string message;
  std::vector<std::string> objectNames;
  std::vector<std::string> labels;
};

// The target of one messenger, handed to collect() through userData. It must outlive the
// messenger, which holds only a raw pointer to it.
struct Sink {
  std::vector<Delivery> deliveries;
  // Returned from the callback; XR_TRUE makes the runtime stop delivering that message to further
  // messengers.
  XrBool32 answer = XR_FALSE;
};

// Copies the message into the Sink behind user and returns the Sink's answer. It takes no lock, so
// a Sink must not receive from two threads at once; the tests with several threads use other
// callbacks.
XrBool32 XRAPI_CALL collect(XrDebugUtilsMessageSeverityFlagsEXT severity, XrDebugUtilsMessageTypeFlagsEXT,
                            const XrDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto* sink = static_cast<Sink*>(user);
  Delivery delivery{severity, data->messageId ? data->messageId : "", data->functionName ? data->functionName : "",
                    data->message ? data->message : "", {}, {}};
  for (std::uint32_t i = 0; i < data->objectCount; ++i) {
    // A missing name is recorded as "<null>", so that it cannot be mistaken for a name that is
    // present but has no text.
    delivery.objectNames.push_back(data->objects[i].objectName ? data->objects[i].objectName : "<null>");
  }
  for (std::uint32_t i = 0; i < data->sessionLabelCount; ++i) {
    delivery.labels.push_back(data->sessionLabels[i].labelName);
  }
  sink->deliveries.push_back(delivery);
  return sink->answer;
}

class DebugUtils : public ApiTest {
 protected:
  // Callback targets live as long as the fixture: messengers outlive the test body
  // until the instances are destroyed in TearDown.
  Sink sinks_[6];

  // Registers collect() for the given Sink. The default type is general, the type of the runtime's
  // own log lines. A failure is reported with EXPECT because a fatal gtest assertion cannot be
  // used in a function that returns a value; the caller then gets whatever handle was left, null
  // at the start.
  XrDebugUtilsMessengerEXT messenger(XrInstance instance, Sink* sink, XrDebugUtilsMessageSeverityFlagsEXT severities,
                                     XrDebugUtilsMessageTypeFlagsEXT types = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT) {
    XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverities = severities;
    info.messageTypes = types;
    info.userCallback = &collect;
    info.userData = sink;
    XrDebugUtilsMessengerEXT handle = XR_NULL_HANDLE;
    EXPECT_EQ(command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", instance)(instance, &info,
                                                                                                     &handle),
              XR_SUCCESS);
    return handle;
  }
  // Texts in order of arrival, so one comparison checks content, number and order.
  std::vector<std::string> messages(const Sink& sink) {
    std::vector<std::string> out;
    for (const auto& d : sink.deliveries) out.push_back(d.message);
    return out;
  }
};

// A message carries its own severity bit and those below it, and a messenger hears it when the
// masks share a bit. An info line is 0x11: the verbose mask 0x1 and the mask 0x110 both match, the
// error mask 0x1000 does not.
TEST_F(DebugUtils, RuntimeMessagesReachMessengersFilteredBySeverity) {
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  Sink &verboseOnly = sinks_[0], &errorsOnly = sinks_[1], &warningsAndInfo = sinks_[2], &validationOnly = sinks_[3];
  messenger(handle, &verboseOnly, XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT);
  messenger(handle, &errorsOnly, XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT);
  messenger(handle, &warningsAndInfo,
            XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT);
  // Accepts all severities but only validation messages, so its empty list shows that the type
  // mask filters independently of the severity.
  messenger(handle, &validationOnly, 0x1111, XR_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT);
  // Messengers made earlier can hear lines logged while the later ones are created. The exact
  // lists below need all four to start empty.
  for (Sink* sink : {&verboseOnly, &errorsOnly, &warningsAndInfo, &validationOnly}) sink->deliveries.clear();

  SIM_LOG(Verbose, "a verbose line");
  SIM_LOG(Info, "an info line");
  SIM_LOG(Warning, "a warning line");
  // An error the runtime logs while serving a command.
  XrSystemProperties wrongType{XR_TYPE_INSTANCE_PROPERTIES};
  // The structure type is deliberately wrong, so the error is logged from inside the command and
  // carries that command's name.
  EXPECT_EQ(command<PFN_xrGetSystemProperties>("xrGetSystemProperties")(handle, XrInstanceData::kSystemId, &wrongType),
            XR_ERROR_VALIDATION_FAILURE);

  const std::string error = "properties should have type 'XR_TYPE_SYSTEM_PROPERTIES'";
  EXPECT_EQ(messages(verboseOnly),
            (std::vector<std::string>{"a verbose line", "an info line", "a warning line", error}));
  EXPECT_EQ(messages(errorsOnly), (std::vector<std::string>{error}));
  EXPECT_EQ(messages(warningsAndInfo), (std::vector<std::string>{"an info line", "a warning line", error}));
  EXPECT_TRUE(validationOnly.deliveries.empty());
  // Asserted, not just expected, because the checks below index all four deliveries.
  ASSERT_EQ(verboseOnly.deliveries.size(), 4u);
  // The severity is the accumulated mask, from 0x1 for verbose up to 0x1111 for an error, and not
  // a single bit.
  EXPECT_EQ(verboseOnly.deliveries[0].severity, 0x1u);
  EXPECT_EQ(verboseOnly.deliveries[1].severity, 0x11u);
  EXPECT_EQ(verboseOnly.deliveries[2].severity, 0x111u);
  EXPECT_EQ(verboseOnly.deliveries[3].severity, 0x1111u);
  // The message id is "file:line"; the function name is the command being served.
  EXPECT_NE(verboseOnly.deliveries[0].id.find("debug_utils_test.cpp:"), std::string::npos);
  EXPECT_EQ(verboseOnly.deliveries[3].function, "xrGetSystemProperties");
}

// Instances one after another: the runtime's lines reach the messengers of
// the live instance only, never those of one destroyed before it; messages
// the application submits go to the instance they name, and a callback
// answering true stops their delivery.
TEST_F(DebugUtils, MessagesGoToTheLatestInstanceAndStopAtARefusingCallback) {
  const XrInstance older = instance({"XR_EXT_debug_utils"});
  Sink& olderSink = sinks_[0];
  // 0x1111 combines the verbose, info, warning and error bits, so this messenger is never skipped
  // for its severity.
  messenger(older, &olderSink, 0x1111);
  auto submit = command<PFN_xrSubmitDebugUtilsMessageEXT>("xrSubmitDebugUtilsMessageEXT", older);
  XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.messageId = "app";
  data.functionName = "appFunction";
  data.message = "from the application";
  olderSink.deliveries.clear();
  EXPECT_EQ(submit(older, XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
                   &data),
            XR_SUCCESS);
  ASSERT_EQ(olderSink.deliveries.size(), 1u);
  // For a submitted message the application's function name is passed on, not the name of the
  // submit command being served.
  EXPECT_EQ(olderSink.deliveries[0].function, "appFunction");

  const XrInstance newer = nextInstance({"XR_EXT_debug_utils"});
  Sink &first = sinks_[1], &second = sinks_[2];
  messenger(newer, &first, 0x1111);
  messenger(newer, &second, 0x1111);
  olderSink.deliveries.clear();
  first.deliveries.clear();
  second.deliveries.clear();
  // A line from the runtime names no instance, so it tests which instance the service treats as
  // current.
  SIM_LOG(Info, "runtime line");
  EXPECT_TRUE(olderSink.deliveries.empty());
  EXPECT_EQ(messages(first), std::vector<std::string>{"runtime line"});

  // A first guess at the order, corrected by the swap below once it is known which sink was
  // reached.
  Sink* firstInOrder = &first;
  Sink* secondInOrder = &second;
  // The set order is by record address: find which one is delivered to first.
  first.deliveries.clear();
  second.deliveries.clear();
  // Both refuse, so whichever comes first ends the delivery. With only one refusing, the result
  // would depend on the order of the two records.
  first.answer = XR_TRUE;
  second.answer = XR_TRUE;
  // The command was looked up on the older instance, but the handle passed in picks the receivers.
  // A true answer also turns the result of the submit into a validation failure.
  EXPECT_EQ(submit(newer, XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
                   &data),
            XR_ERROR_VALIDATION_FAILURE);
  if (first.deliveries.empty()) std::swap(firstInOrder, secondInOrder);
  EXPECT_EQ(firstInOrder->deliveries.size(), 1u);
  EXPECT_TRUE(secondInOrder->deliveries.empty());
  EXPECT_TRUE(olderSink.deliveries.empty());
  // The sinks stay registered until TearDown, so they go back to the neutral answer for whatever
  // is logged by then.
  first.answer = XR_FALSE;
  second.answer = XR_FALSE;
}

// Follows one session's labels and one object name through changes and checks what a message
// carries at each stage. A begun region stays until it is ended, while an inserted label lasts
// only until the next label call.
TEST_F(DebugUtils, LabelsAndObjectNamesTravelWithMessages) {
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  const XrSession session = createSession(handle);
  // The debug-utils layer learns about sessions made through xrCreateSession; this one was made directly.
  DebugUtilsService::instance()->setCurrentSession(ObjectRegistry::getInstance()->getPtr(session));
  Sink& sink = sinks_[0];
  messenger(handle, &sink, 0x1111);
  auto begin = command<PFN_xrSessionBeginDebugUtilsLabelRegionEXT>("xrSessionBeginDebugUtilsLabelRegionEXT", handle);
  auto end = command<PFN_xrSessionEndDebugUtilsLabelRegionEXT>("xrSessionEndDebugUtilsLabelRegionEXT", handle);
  auto insert = command<PFN_xrSessionInsertDebugUtilsLabelEXT>("xrSessionInsertDebugUtilsLabelEXT", handle);
  auto name = command<PFN_xrSetDebugUtilsObjectNameEXT>("xrSetDebugUtilsObjectNameEXT", handle);
  auto submit = command<PFN_xrSubmitDebugUtilsMessageEXT>("xrSubmitDebugUtilsMessageEXT", handle);
  auto label = [](const char* text) { return XrDebugUtilsLabelEXT{XR_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, text}; };
  // Shows the service's own list, oldest first, with a star on inserted labels, so that "R" and
  // "R*" tell a region from an insertion.
  auto stack = [&] {
    std::vector<std::string> out;
    for (const auto& entry : DebugUtilsService::instance()->labels(ObjectRegistry::getInstance()->getPtr(session))) {
      out.push_back(entry.labelName + (entry.inserted ? "*" : ""));
    }
    return out;
  };

  EXPECT_EQ(end(session), XR_SUCCESS) << "ending with no label changes nothing";
  XrDebugUtilsLabelEXT a = label("A"), b = label("B"), r = label("R"), c = label("C");
  // Inserting B replaces the inserted A, so only B* is left. Beginning R then removes B*, and
  // inserting C adds to the open region, giving R and C*.
  EXPECT_EQ(insert(session, &a), XR_SUCCESS);
  EXPECT_EQ(insert(session, &b), XR_SUCCESS);
  EXPECT_EQ(stack(), std::vector<std::string>{"B*"});
  EXPECT_EQ(begin(session, &r), XR_SUCCESS);
  EXPECT_EQ(stack(), std::vector<std::string>{"R"});
  EXPECT_EQ(insert(session, &c), XR_SUCCESS);
  EXPECT_EQ(stack(), (std::vector<std::string>{"R", "C*"}));

  // The name is passed from a buffer the test can overwrite afterwards, to see whether the runtime
  // still depends on it.
  std::string text(4, '\0');
  XrDebugUtilsObjectNameInfoEXT nameInfo{XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  nameInfo.objectType = XR_OBJECT_TYPE_SESSION;
  nameInfo.objectHandle = reinterpret_cast<std::uint64_t>(session);
  text = "hand";
  nameInfo.objectName = text.c_str();
  EXPECT_EQ(name(handle, &nameInfo), XR_SUCCESS);
  text = "xxxx";  // the runtime keeps its own copy

  // The submitted object brings a name of its own, so the delivery shows which one wins: the
  // registered name or the application's.
  XrDebugUtilsObjectNameInfoEXT object{XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  object.objectType = XR_OBJECT_TYPE_SESSION;
  object.objectHandle = nameInfo.objectHandle;
  object.objectName = "application's own";
  XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.message = "with objects";
  data.objectCount = 1;
  data.objects = &object;
  sink.deliveries.clear();
  // 0x1000 is the error severity bit and 1 the general type, both of which the messenger accepts.
  ASSERT_EQ(submit(handle, 0x1000, 1, &data), XR_SUCCESS);
  ASSERT_EQ(sink.deliveries.size(), 1u);
  // The registered name takes precedence. "xxxx" here would mean that the runtime had kept the
  // caller's pointer.
  EXPECT_EQ(sink.deliveries[0].objectNames, std::vector<std::string>{"hand"});
  // Callback data lists labels from the innermost outwards, the reverse of the service's own list
  // R, C*.
  EXPECT_EQ(sink.deliveries[0].labels, (std::vector<std::string>{"C", "R"})) << "newest first";
  EXPECT_STREQ(object.objectName, "application's own") << "the application's structure is not written";

  nameInfo.objectName = "";
  EXPECT_EQ(name(handle, &nameInfo), XR_SUCCESS);
  sink.deliveries.clear();
  ASSERT_EQ(submit(handle, 0x1000, 1, &data), XR_SUCCESS);
  // With no name registered any more, the runtime logs a warning, which the same messenger
  // receives, and then delivers the message with the name the application supplied.
  ASSERT_EQ(sink.deliveries.size(), 2u) << "the warning about the unnamed object comes first";
  // The expected text prints only the low 32 bits of the handle in hex, without a prefix, hence
  // the cast to unsigned.
  EXPECT_EQ(sink.deliveries[0].message,
            "No DebugUtilsObject of handle " + [&] {
              char hex[32];
              std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(nameInfo.objectHandle));
              return std::string(hex);
            }() + " set!");
  EXPECT_EQ(sink.deliveries[1].objectNames, std::vector<std::string>{"application's own"});

  nameInfo.objectType = XR_OBJECT_TYPE_UNKNOWN;
  EXPECT_EQ(name(handle, &nameInfo), XR_ERROR_VALIDATION_FAILURE);
  // The type is restored before the handle is zeroed, so that each refusal has a single cause.
  nameInfo.objectType = XR_OBJECT_TYPE_SESSION;
  nameInfo.objectHandle = 0;
  EXPECT_EQ(name(handle, &nameInfo), XR_ERROR_VALIDATION_FAILURE);
  // A name for no object, or on no instance, is refused.
  nameInfo.objectHandle = 42;
  nameInfo.objectName = "orphan";
  EXPECT_EQ(name(handle, &nameInfo), XR_ERROR_HANDLE_INVALID) << "no session has the handle 42";
  nameInfo.objectHandle = reinterpret_cast<std::uint64_t>(session);
  // The name and the object are valid again here; only the instance handle is wrong, and it is
  // checked as well.
  EXPECT_EQ(name(reinterpret_cast<XrInstance>(std::uintptr_t{0xbad}), &nameInfo), XR_ERROR_HANDLE_INVALID)
      << "an unregistered instance";
  EXPECT_EQ(name(XR_NULL_HANDLE, &nameInfo), XR_ERROR_HANDLE_INVALID) << "no instance";

  // One end removes both the inserted C and the region R beneath it, which leaves the list empty.
  EXPECT_EQ(end(session), XR_SUCCESS);
  EXPECT_TRUE(stack().empty());
  EXPECT_EQ(insert(session, &a), XR_SUCCESS);
  // Ending without an open region fails if an inserted label is present, though that label is
  // removed all the same. With no label at all, as at the start of the test, it succeeds.
  EXPECT_EQ(end(session), XR_ERROR_VALIDATION_FAILURE) << "only an inserted label was left";
  EXPECT_TRUE(stack().empty());

  // Destroying the current session drops its labels from later messages.
  EXPECT_EQ(begin(session, &r), XR_SUCCESS);
  // This goes through the command, so the debug-utils layer sees it and forgets the session,
  // unlike the direct creation above.
  command<PFN_xrDestroySession>("xrDestroySession")(session);
  EXPECT_EQ(DebugUtilsService::instance()->currentSession(), nullptr);
  sink.deliveries.clear();
  SIM_LOG(Info, "after the session");
  ASSERT_FALSE(sink.deliveries.empty());
  EXPECT_TRUE(sink.deliveries.back().labels.empty());
}

// Takes messengers through refused creation, explicit destruction, a second destruction of the
// same handle, and implicit destruction together with the instance.
TEST_F(DebugUtils, MessengerLifetime) {
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  auto create = command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", handle);
  auto destroy = command<PFN_xrDestroyDebugUtilsMessengerEXT>("xrDestroyDebugUtilsMessengerEXT", handle);
  // A label's structure type on a create info must be refused, and the handle must stay null.
  XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_LABEL_EXT};
  XrDebugUtilsMessengerEXT messenger = XR_NULL_HANDLE;
  EXPECT_EQ(create(handle, &info, &messenger), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("createInfo should have type 'XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT'"));
  EXPECT_EQ(messenger, XR_NULL_HANDLE);

  // A mask without a bit, or a missing callback, makes no messenger.
  Sink& silent = sinks_[0];
  // Starts over with the right type and fills one field at a time: both masks zero, then only the
  // types zero, then complete masks with the callback taken away.
  info = XrDebugUtilsMessengerCreateInfoEXT{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.userCallback = &collect;
  info.userData = &silent;
  EXPECT_EQ(create(handle, &info, &messenger), XR_ERROR_VALIDATION_FAILURE) << "both masks zero";
  info.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  EXPECT_EQ(create(handle, &info, &messenger), XR_ERROR_VALIDATION_FAILURE) << "types zero";
  info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.userCallback = nullptr;
  EXPECT_EQ(create(handle, &info, &messenger), XR_ERROR_VALIDATION_FAILURE) << "no callback";
  EXPECT_EQ(messenger, XR_NULL_HANDLE);

  // Errors of performance only: the runtime's lines (general) never reach it.
  info.userCallback = &collect;
  ASSERT_EQ(create(handle, &info, &messenger), XR_SUCCESS);
  // The severity matches the messenger's error mask; only the type, general against performance,
  // keeps the line away.
  SIM_LOG(Error, "nobody hears this");
  EXPECT_TRUE(silent.deliveries.empty());
  EXPECT_EQ(destroy(messenger), XR_SUCCESS);
  logs_.clear();
  // The variable still holds the old value. The registry no longer knows it, so the call is
  // refused, and the log names the handle by its pointer value.
  EXPECT_EQ(destroy(messenger), XR_ERROR_HANDLE_INVALID);
  char expected[96];
  std::snprintf(expected, sizeof(expected), "XrDebugUtilsMessengerEXT %p not registered", static_cast<void*>(messenger));
  EXPECT_TRUE(logs_.contains(expected)) << expected;

  // Destroying the instance destroys its messengers, with a warning per messenger.
  Sink &one = sinks_[1], &two = sinks_[2];
  // The qualified name is needed because the local variable messenger hides the fixture's method.
  XrDebugUtilsMessengerEXT m1 = DebugUtils::messenger(handle, &one, 0x1);
  XrDebugUtilsMessengerEXT m2 = DebugUtils::messenger(handle, &two, 0x1);
  // Only lines from destroying the instance may remain, since the loop below counts one per
  // messenger.
  logs_.clear();
  command<PFN_xrDestroyInstance>("xrDestroyInstance")(handle);
  EXPECT_TRUE(logs_.contains("DebugUtilsManager::onDestroyHandle(): 2 debugUtils Messagers implicitly destroyed"));
  int perMessenger = 0;
  // rfind with position 0 matches only at the start of the line, so this counts lines that begin
  // with the prefix.
  for (const auto& line : logs_.messages()) perMessenger += line.rfind("  ... messenger ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(perMessenger, 2);
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(m1));
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(m2));
  EXPECT_EQ(DebugUtilsService::instance()->currentInstance(), nullptr);
}

// Written by callbacks on several threads, hence atomic. It is global because count() ignores its
// user data.
std::atomic<int> counted{0};
// Counts a delivery only if both strings are present. It returns false, so it never holds a
// message back from other messengers.
XrBool32 XRAPI_CALL count(XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                          const XrDebugUtilsMessengerCallbackDataEXT* data, void*) {
  // The function name stays readable for the whole delivery while other threads rename the command.
  counted += data->functionName != nullptr && data->message != nullptr ? 1 : 0;
  return XR_FALSE;
}

// Three threads log while the main thread keeps adding and removing a messenger on the same
// instance. The steady messenger guarantees a receiver throughout.
TEST_F(DebugUtils, LoggingThreadsMeetMessengerChanges) {
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  auto create = command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", handle);
  auto destroy = command<PFN_xrDestroyDebugUtilsMessengerEXT>("xrDestroyDebugUtilsMessengerEXT", handle);
  XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT;
  info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  info.userCallback = &count;
  XrDebugUtilsMessengerEXT steady = XR_NULL_HANDLE;
  ASSERT_EQ(create(handle, &info, &steady), XR_SUCCESS);
  // Reset after the creation, so that lines logged before the threads start are not counted.
  counted = 0;

  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&, t] {
      // Bounded by 2000 lines per thread, so the loop ends by itself even if the main thread is
      // slow to set stop.
      for (int i = 0; !stop && i < 2000; ++i) {
        SIM_LOG(Info, "worker %d line %d", t, i);
        // Alternating the command name changes what later messages report as their function while
        // other threads are in the middle of a delivery.
        DebugUtilsService::instance()->setCurrentCommand(i % 2 ? "xrWaitFrame" : "xrEndFrame");
      }
    });
  }
  // Each round changes the set of messengers while deliveries may be going through it.
  for (int i = 0; i < 100; ++i) {
    XrDebugUtilsMessengerEXT extra = XR_NULL_HANDLE;
    ASSERT_EQ(create(handle, &info, &extra), XR_SUCCESS);
    ASSERT_EQ(destroy(extra), XR_SUCCESS);
  }
  stop = true;
  // The loggers use stop by reference and deliver to the steady messenger, so they have to end
  // before either goes away.
  for (auto& thread : loggers) thread.join();
  // How many lines are delivered depends on thread timing, so only a lower bound can be checked.
  EXPECT_GT(counted.load(), 0);
  EXPECT_EQ(destroy(steady), XR_SUCCESS);
}

// Names are kept per object: the instance and the session each keep their
// own; a handle value named as an object of another type than its own names
// nothing and is refused.
TEST_F(DebugUtils, NamesBelongToTheObjectTypeAndHandle) {
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  const XrSession session = createSession(handle);
  Sink& sink = sinks_[0];
  messenger(handle, &sink, 0x1111);
  auto name = command<PFN_xrSetDebugUtilsObjectNameEXT>("xrSetDebugUtilsObjectNameEXT", handle);
  auto submit = command<PFN_xrSubmitDebugUtilsMessageEXT>("xrSubmitDebugUtilsMessageEXT", handle);
  const std::uint64_t instanceValue = reinterpret_cast<std::uint64_t>(handle);
  const std::uint64_t sessionValue = reinterpret_cast<std::uint64_t>(session);
  XrDebugUtilsObjectNameInfoEXT names[] = {
      {XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_INSTANCE, instanceValue, "the instance"},
      {XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_SESSION, sessionValue, "the session"},
  };
  for (const auto& info : names) ASSERT_EQ(name(handle, &info), XR_SUCCESS);
  // The handle value exists, but as a session. The lookup goes by type and value together, so no
  // instance matches.
  const XrDebugUtilsObjectNameInfoEXT wrongType{XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr,
                                                XR_OBJECT_TYPE_INSTANCE, sessionValue, "a session as an instance"};
  EXPECT_EQ(name(handle, &wrongType), XR_ERROR_HANDLE_INVALID);

  // The objects come in the opposite order to the names above and without names of their own, so
  // the result shows that names are matched by type and handle, not by position.
  XrDebugUtilsObjectNameInfoEXT objects[] = {
      {XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_SESSION, sessionValue, nullptr},
      {XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_INSTANCE, instanceValue, nullptr},
  };
  XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.message = "two objects";
  data.objectCount = 2;
  data.objects = objects;
  sink.deliveries.clear();
  ASSERT_EQ(submit(handle, 0x1000, 1, &data), XR_SUCCESS);
  ASSERT_EQ(sink.deliveries.size(), 1u);
  EXPECT_EQ(sink.deliveries[0].objectNames, (std::vector<std::string>{"the session", "the instance"}))
      << "the refused name changed nothing";

  // Removing the session's name leaves the instance's in place.
  names[1].objectName = "";
  ASSERT_EQ(name(handle, &names[1]), XR_SUCCESS);
  sink.deliveries.clear();
  data.objects = &objects[1];
  data.objectCount = 1;
  ASSERT_EQ(submit(handle, 0x1000, 1, &data), XR_SUCCESS);
  // Exactly one delivery means that no warning about an unnamed object came first: the instance's
  // name is still registered.
  ASSERT_EQ(sink.deliveries.size(), 1u);
  EXPECT_EQ(sink.deliveries[0].objectNames, std::vector<std::string>{"the instance"});
  command<PFN_xrDestroySession>("xrDestroySession")(session);
}

// A callback running on another thread while the application destroys its
// messenger finishes before the destroy returns; nothing reaches the
// messenger afterwards.
TEST_F(DebugUtils, DestroyingAMessengerWaitsForItsRunningCallback) {
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  // Shared between the test and the blocked callback: entered tells the test that the callback is
  // running, open lets it finish, and calls counts how often it was reached.
  struct Gate {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  } gate;
  XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverities = 0x1111;
  info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  info.userData = &gate;
  // A lambda without captures converts to the plain function pointer OpenXR needs, so the gate
  // arrives through the user data. It holds its thread until the test opens the gate.
  info.userCallback = [](XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                         const XrDebugUtilsMessengerCallbackDataEXT*, void* user) -> XrBool32 {
    auto* g = static_cast<Gate*>(user);
    g->calls++;
    g->entered = true;
    while (!g->open) std::this_thread::yield();
    return XR_FALSE;
  };
  XrDebugUtilsMessengerEXT messenger = XR_NULL_HANDLE;
  ASSERT_EQ(command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", handle)(handle, &info,
                                                                                                &messenger),
            XR_SUCCESS);
  auto submit = command<PFN_xrSubmitDebugUtilsMessageEXT>("xrSubmitDebugUtilsMessageEXT", handle);
  auto destroy = command<PFN_xrDestroyDebugUtilsMessengerEXT>("xrDestroyDebugUtilsMessengerEXT", handle);
  XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.message = "from another thread";

  // Submits from a thread of its own, because the call does not return while the callback is held.
  std::thread sender([&] { submit(handle, 0x1000, 1, &data); });
  while (!gate.entered) std::this_thread::yield();
  // Set only after the destroy has returned, so a false value means that it is still waiting.
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(destroy(messenger), XR_SUCCESS);
    destroyed = true;
  });
  // Give the destroyer every chance to return early; it must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed) << "the destroy returned while the callback still ran";
  // The gate must open before the joins: the sender cannot leave the callback otherwise, and the
  // destroyer waits for that same call.
  gate.open = true;
  sender.join();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  // With no messenger left a submit still succeeds. The gate is open by now, so a stray call would
  // not hang but would raise the count above 1.
  ASSERT_EQ(submit(handle, 0x1000, 1, &data), XR_SUCCESS);
  SIM_LOG(Error, "a runtime line after the destroy");
  EXPECT_EQ(gate.calls, 1);
}

// An application's callback that throws: the exception stops in the runtime.
// A runtime log line returns to the code that logged it (the report of the
// exception goes to the log, not to the callback again); the application's
// own submit answers XR_ERROR_RUNTIME_FAILURE, as a command does for any
// exception; and the call that threw is over, so that another thread can
// destroy the messenger afterwards.
TEST_F(DebugUtils, ACallbackThatThrowsStopsInTheRuntime) {
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  // Static so that the lambda can use it without capturing. It keeps its value if the test runs
  // again in the same process, hence the reset.
  static std::atomic<int> calls{0};
  calls = 0;
  XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverities = 0x1111;
  info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  info.userCallback = [](XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                         const XrDebugUtilsMessengerCallbackDataEXT* data, void*) -> XrBool32 {
    // Counted before the throw, so calls that end in an exception are included.
    ++calls;
    throw std::runtime_error(data->message != nullptr ? data->message : "");
  };
  XrDebugUtilsMessengerEXT messenger = XR_NULL_HANDLE;
  ASSERT_EQ(command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", handle)(handle, &info,
                                                                                                &messenger),
            XR_SUCCESS);
  EXPECT_NO_THROW(SIM_LOG(Warning, "a runtime line"));
  // A count of 2 here would mean that the report of the exception had been sent back into the
  // callback that threw it.
  EXPECT_EQ(calls, 1);

  auto submit = command<PFN_xrSubmitDebugUtilsMessageEXT>("xrSubmitDebugUtilsMessageEXT", handle);
  XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.message = "from the application";
  EXPECT_EQ(submit(handle, 0x1000, 1, &data), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(calls, 2);

  // The destroy runs on its own thread, so that a wait without end becomes a failure after ten
  // seconds and not a test that hangs.
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(command<PFN_xrDestroyDebugUtilsMessengerEXT>("xrDestroyDebugUtilsMessengerEXT", handle)(messenger),
              XR_SUCCESS);
    destroyed = true;
  });
  // The steady clock is not moved by changes to the system time, so the limit stays at ten
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!destroyed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!destroyed) {
    destroyer.detach();  // it waits for a call that ended long ago
    FAIL() << "destroying the messenger waits for the call that threw";
  }
  destroyer.join();
}

}  // namespace
}  // namespace tessaly::test
