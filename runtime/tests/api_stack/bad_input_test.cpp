/*
 * Calls API commands with null, unregistered, mistyped and oversize arguments and checks both the
 * result code and the first validation message that was logged. One table holds the calls as
 * lambdas over the test's live handles and mistyped structures; a single loop clears the log, runs
 * a row and compares. Row order matters, because the last row destroys the instance that earlier
 * rows depend on. Several rows carry two bad arguments at once, so the expected message also fixes
 * which check runs first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api_test_support.h"

namespace tessaly::test {
namespace {

// The C library decides how %p is spelled, so the expected messages are built at run time instead
// of being written as literals. A 64-bit pointer printed as 0x and 16 digits takes 18 characters
// and fits the buffer.
std::string pointerText(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

struct BadInput {
  const char* label;
  // Deferred so that the call runs inside the loop, after the log has been cleared. The lambdas
  // capture locals by reference and must not outlive the test body.
  std::function<XrResult()> call;
  XrResult expected;
  std::string message;  // the one error line logged; empty: nothing logged
};

using BadInputs = ApiTest;

TEST_F(BadInputs, RefusedWithTheirCodesAndMessages) {
  // The extension has to be enabled here, or the messenger and label commands fetched with this
  // handle further down would be refused.
  const XrInstance handle = instance({"XR_EXT_debug_utils"});
  const XrSession session = createSession(handle);
  // Made-up non-null values: they pass the null check and then miss in the handle lookup, which
  // gives the "not registered" messages instead of the XR_NULL_HANDLE ones.
  const auto staleInstance = reinterpret_cast<XrInstance>(std::uintptr_t{0x7777});
  const auto staleSession = reinterpret_cast<XrSession>(std::uintptr_t{0x8888});
  const auto staleSpace = reinterpret_cast<XrSpace>(std::uintptr_t{0x9999});
  XrSpace space = XR_NULL_HANDLE;
  {
    XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
    // The braces leave the quaternion all zero, which is not a rotation; w = 1 turns it into the
    // identity.
    info.poseInReferenceSpace.orientation.w = 1;
    ASSERT_EQ(command<PFN_xrCreateReferenceSpace>("xrCreateReferenceSpace")(session, &info, &space), XR_SUCCESS);
  }

  auto properties = command<PFN_xrGetInstanceProperties>("xrGetInstanceProperties");
  auto getSystem = command<PFN_xrGetSystem>("xrGetSystem");
  auto systemProperties = command<PFN_xrGetSystemProperties>("xrGetSystemProperties");
  auto poll = command<PFN_xrPollEvent>("xrPollEvent");
  auto begin = command<PFN_xrBeginSession>("xrBeginSession");
  auto locate = command<PFN_xrLocateSpace>("xrLocateSpace");
  auto toPath = command<PFN_xrStringToPath>("xrStringToPath");
  auto createSpace = command<PFN_xrCreateReferenceSpace>("xrCreateReferenceSpace");
  auto bounds = command<PFN_xrGetReferenceSpaceBoundsRect>("xrGetReferenceSpaceBoundsRect");
  // Unlike the core commands above, which are fetched with a null instance, extension commands are
  // handed out only for an instance that enabled their extension.
  auto createMessenger = command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", handle);
  auto beginLabel = command<PFN_xrSessionBeginDebugUtilsLabelRegionEXT>("xrSessionBeginDebugUtilsLabelRegionEXT", handle);
  // This local hides the fixture's createInstance, so the last row calls the raw command with its
  // own create info.
  auto createInstance = command<PFN_xrCreateInstance>("xrCreateInstance");

  // The type tag belongs to another structure. Rows with a bad handle pass this structure too,
  // which shows that the handle is judged before the type.
  XrInstanceProperties wrongProperties{XR_TYPE_SYSTEM_PROPERTIES};
  XrSystemGetInfo wrongGetInfo{XR_TYPE_SYSTEM_PROPERTIES};
  XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrEventDataBuffer wrongBuffer{XR_TYPE_EVENT_DATA_EVENTS_LOST};
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  XrSpaceLocation wrongLocation{XR_TYPE_SPACE_VELOCITY};
  XrReferenceSpaceCreateInfo wrongSpaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
  // Filled in completely, callback included, so that the null output pointer is the only thing
  // wrong in its row.
  XrDebugUtilsMessengerCreateInfoEXT messengerInfo{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messengerInfo.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messengerInfo.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  messengerInfo.userCallback = [](XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                                  const XrDebugUtilsMessengerCallbackDataEXT*, void*) -> XrBool32 { return XR_FALSE; };
  XrDebugUtilsLabelEXT wrongLabel{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  XrSystemId systemId = 0;
  XrPath path = 0;
  // OpenXR limits extension names to XR_MAX_EXTENSION_NAME_SIZE, 128 with the terminator. The
  // string must stay alive until the last row, because the create info only points at its
  // characters.
  const std::string oversizeExtension(4096, 'X');
  const char* oversizeExtensions[] = {oversizeExtension.c_str()};
  XrInstanceCreateInfo oversizeInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  oversizeInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  oversizeInfo.enabledExtensionCount = 1;
  oversizeInfo.enabledExtensionNames = oversizeExtensions;
  XrInstance created = XR_NULL_HANDLE;
  // A slash and 70000 letters make 70001 characters, against an XR_MAX_PATH_LENGTH of 256. The
  // leading slash and lower-case letters are legal in a path, so the length is the reason for the
  // refusal.
  const std::string oversizePath = "/" + std::string(70000, 'p');

  // Most commands check the handle before the structures, but xrPollEvent checks its buffer first:
  // with both arguments null it reports eventData, and only with a valid buffer does it report the
  // instance.
  const BadInput cases[] = {
      {"null instance", [&] { return properties(XR_NULL_HANDLE, &wrongProperties); },
       XR_ERROR_HANDLE_INVALID, "instance should not be XR_NULL_HANDLE"},
      {"unregistered instance", [&] { return properties(staleInstance, &wrongProperties); }, XR_ERROR_HANDLE_INVALID,
       "XrInstance " + pointerText(staleInstance) + " not registered"},
      {"null output structure", [&] { return properties(handle, nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "instanceProperties should not be nullptr"},
      {"wrong structure type", [&] { return properties(handle, &wrongProperties); }, XR_ERROR_VALIDATION_FAILURE,
       "instanceProperties should have type 'XR_TYPE_INSTANCE_PROPERTIES'"},
      {"wrong input structure type", [&] { return getSystem(handle, &wrongGetInfo, &systemId); },
       XR_ERROR_VALIDATION_FAILURE, "getInfo should have type 'XR_TYPE_SYSTEM_GET_INFO'"},
      {"null plain output", [&] { return getSystem(handle, &getInfo, nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "systemId should not be nullptr"},
      {"handle before structure", [&] { return systemProperties(staleInstance, 35068, nullptr); },
       XR_ERROR_HANDLE_INVALID, "XrInstance " + pointerText(staleInstance) + " not registered"},
      {"poll checks the buffer first", [&] { return poll(XR_NULL_HANDLE, nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "eventData should not be nullptr"},
      {"poll buffer type", [&] { return poll(handle, &wrongBuffer); }, XR_ERROR_VALIDATION_FAILURE,
       "eventData should have type 'XR_TYPE_EVENT_DATA_BUFFER'"},
      {"poll null instance", [&] { return poll(XR_NULL_HANDLE, &buffer); }, XR_ERROR_HANDLE_INVALID,
       "instance should not be XR_NULL_HANDLE"},
      {"unregistered session", [&] { return begin(staleSession, &beginInfo); }, XR_ERROR_HANDLE_INVALID,
       "XrSession " + pointerText(staleSession) + " not registered"},
      {"null begin info", [&] { return begin(session, nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "beginInfo should not be nullptr"},
      {"null base space", [&] { return locate(space, XR_NULL_HANDLE, 1, &wrongLocation); }, XR_ERROR_HANDLE_INVALID,
       "baseSpace should not be XR_NULL_HANDLE"},
      {"unregistered space", [&] { return locate(staleSpace, space, 1, &wrongLocation); }, XR_ERROR_HANDLE_INVALID,
       "XrSpace " + pointerText(staleSpace) + " not registered"},
      {"location type", [&] { return locate(space, space, 1, &wrongLocation); }, XR_ERROR_VALIDATION_FAILURE,
       "location should have type 'XR_TYPE_SPACE_LOCATION'"},
      {"space create info type", [&] { return createSpace(session, &wrongSpaceInfo, &space); },
       XR_ERROR_VALIDATION_FAILURE, "createInfo should have type 'XR_TYPE_REFERENCE_SPACE_CREATE_INFO'"},
      {"null bounds", [&] { return bounds(session, XR_REFERENCE_SPACE_TYPE_STAGE, nullptr); },
       XR_ERROR_VALIDATION_FAILURE, "bounds should not be nullptr"},
      {"null path output", [&] { return toPath(handle, "/user/head", nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "path should not be nullptr"},
      {"oversize path", [&] { return toPath(handle, oversizePath.c_str(), &path); }, XR_ERROR_PATH_FORMAT_INVALID, ""},
      {"null messenger output", [&] { return createMessenger(handle, &messengerInfo, nullptr); },
       XR_ERROR_VALIDATION_FAILURE, "messenger should not be nullptr"},
      {"null label", [&] { return beginLabel(session, nullptr); }, XR_ERROR_VALIDATION_FAILURE,
       "labelInfo should not be nullptr"},
      {"label type", [&] { return beginLabel(session, &wrongLabel); }, XR_ERROR_VALIDATION_FAILURE,
       "labelInfo should have type 'XR_TYPE_DEBUG_UTILS_LABEL_EXT'"},
      // Last: the runtime serves one instance at a time, so the test's own goes first.
      {"oversize extension name",
       [&] {
         // From here on the captured handle names no live instance, so a row that uses it must not
         // follow.
         destroyInstances();
         return createInstance(&oversizeInfo, &created);
       },
       XR_ERROR_EXTENSION_NOT_PRESENT, "1 enabled extensions are not supported"},
  };
  for (const BadInput& c : cases) {
    // Drops what the setup and earlier rows logged, so a message found below comes from this call.
    logs_.clear();
    EXPECT_EQ(c.call(), c.expected) << c.label;
    std::vector<std::string> errors;
    for (const auto& line : logs_.messages()) {
      // Keeps the lines that have the wording of a refusal and ignores other logging. For a row
      // with an empty message this means that no such line appeared, not that the log stayed
      // empty.
      if (line.find("should") != std::string::npos || line.find("not registered") != std::string::npos ||
          line.find("not supported") != std::string::npos) {
        errors.push_back(line);
      }
    }
    if (c.message.empty()) {
      EXPECT_TRUE(errors.empty()) << c.label << ": " << (errors.empty() ? "" : errors.front());
    } else {
      // Stops the test here, because front() on an empty vector is undefined.
      ASSERT_FALSE(errors.empty()) << c.label;
      EXPECT_EQ(errors.front(), c.message) << c.label;
    }
  }
  // The refused xrCreateInstance must not have written a handle to its output.
  EXPECT_EQ(created, XR_NULL_HANDLE);

  // An oversize command name is simply not a command.
  PFN_xrVoidFunction function = nullptr;
  const std::string oversizeName = "xr" + std::string(100000, 'Q');
  // The last row has destroyed this instance, so both results here are expected without a live
  // one. An unknown name of 100002 characters counts as unsupported, while a null name is a
  // validation failure.
  EXPECT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(handle, oversizeName.c_str(), &function),
            XR_ERROR_FUNCTION_UNSUPPORTED);
  EXPECT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(handle, nullptr, &function), XR_ERROR_VALIDATION_FAILURE);
}

}  // namespace
}  // namespace tessaly::test
