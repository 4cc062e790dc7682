// An OpenXR application of ours for the API-layer cases: it runs one scenario
// through the OpenXR loader (XR_RUNTIME_JSON names the runtime's manifest) and
// prints what each command answered, one fact per line.
//
//   tessaly_api_client extensions | create <major.minor.patch> [extension...] |
//                      system | paths | events | timespec | debug | refused | names | badinput
#define XR_USE_TIMESPEC
#include <time.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns XR_NULL_HANDLE when the loader or runtime refuses, so callers test the handle before
// going on. A failure is printed here only when resultOut is null. The create scenario passes
// resultOut and prints the code itself, which keeps the result from appearing twice.
XrInstance createInstance(const std::vector<const char*>& extensions, XrVersion version = XR_MAKE_VERSION(1, 0, 0),
                          XrResult* resultOut = nullptr) {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  // The braces above zero the whole structure, so copying at most size - 1 characters leaves a
  // terminating null in both name fields.
  std::strncpy(info.applicationInfo.applicationName, "tessaly-api-client", XR_MAX_APPLICATION_NAME_SIZE - 1);
  std::strncpy(info.applicationInfo.engineName, "none", XR_MAX_ENGINE_NAME_SIZE - 1);
  info.applicationInfo.apiVersion = version;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  // An empty vector's data() may be any pointer, so a count of 0 is paired with an explicit null.
  info.enabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
  XrInstance instance = XR_NULL_HANDLE;
  const XrResult result = xrCreateInstance(&info, &instance);
  if (resultOut != nullptr) {
    *resultOut = result;
  } else if (XR_FAILED(result)) {
    std::printf("xrCreateInstance: %d\n", result);
  }
  return instance;
}

// Looks a command up by name for one instance and casts it to its real type. Extension commands
// such as the messenger and timespec ones are reached this way because they become available only
// once the instance enables their extension. Returns null when the lookup leaves the pointer
// unset; resultOut, if given, receives the code.
template <class Pfn>
Pfn proc(XrInstance instance, const char* name, XrResult* resultOut = nullptr) {
  PFN_xrVoidFunction function = nullptr;
  const XrResult result = xrGetInstanceProcAddr(instance, name, &function);
  if (resultOut != nullptr) *resultOut = result;
  return reinterpret_cast<Pfn>(function);
}

// Runs before any instance exists. The first call, with capacity 0, only asks for the count; the
// second fills an array of that size. A null layer name asks for what the runtime itself offers,
// together with the loader's additions.
int extensions() {
  uint32_t count = 0;
  XrResult result = xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr);
  std::printf("extension count: %d %u\n", result, count);
  // Every element needs its type set before the call, since OpenXR checks it on output structures
  // too.
  std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
  result = xrEnumerateInstanceExtensionProperties(nullptr, count, &count, properties.data());
  std::vector<std::string> lines;
  for (const auto& property : properties) {
    lines.push_back(std::string("extension ") + property.extensionName + " " + std::to_string(property.extensionVersion));
  }
  // Sorting makes the output independent of the order in which the extensions were enumerated.
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}

// Takes the version from argv[2] and treats all later arguments as extension names. For example,
// "create 1.0.99 XR_EXT_debug_utils" requests API 1.0.99 with one extension. A refused instance
// still exits with 0, because the printed code is the answer; 2 means the arguments could not be
// read.
int create(int argc, char** argv) {
  unsigned major = 0, minor = 0, patch = 0;
  // The argc test must come first: it guards the read of argv[2] and also keeps argv + 3 from
  // passing argv + argc below.
  if (argc < 3 || std::sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) return 2;
  std::vector<const char*> names(argv + 3, argv + argc);
  XrResult result = XR_SUCCESS;
  XrInstance instance = createInstance(names, XR_MAKE_VERSION(major, minor, patch), &result);
  std::printf("xrCreateInstance: %d\n", result);
  if (instance != XR_NULL_HANDLE) xrDestroyInstance(instance);
  return 0;
}

// Walks from the instance to the system, its view configurations, views and blend modes. Each step
// uses the system id of the head-mounted query, so a failure there shows up in all the lines after
// it.
int system() {
  XrInstance instance = createInstance({});
  if (instance == XR_NULL_HANDLE) return 1;
  XrInstanceProperties instanceProperties{XR_TYPE_INSTANCE_PROPERTIES};
  XrResult result = xrGetInstanceProperties(instance, &instanceProperties);
  std::printf("xrGetInstanceProperties: %d %s %u.%u.%u\n", result, instanceProperties.runtimeName, XR_VERSION_MAJOR(instanceProperties.runtimeVersion),
              XR_VERSION_MINOR(instanceProperties.runtimeVersion), XR_VERSION_PATCH(instanceProperties.runtimeVersion));

  XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
  // The handheld query goes first, while systemId is still null, so the printed id shows whether a
  // refused query left it at 0.
  getInfo.formFactor = XR_FORM_FACTOR_HANDHELD_DISPLAY;
  XrSystemId systemId = XR_NULL_SYSTEM_ID;
  result = xrGetSystem(instance, &getInfo, &systemId);
  std::printf("xrGetSystem handheld: %d %llu\n", result, static_cast<unsigned long long>(systemId));
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  result = xrGetSystem(instance, &getInfo, &systemId);
  std::printf("xrGetSystem head-mounted: %d %llu\n", result, static_cast<unsigned long long>(systemId));

  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
  result = xrGetSystemProperties(instance, systemId, &properties);
  std::printf("xrGetSystemProperties: %d vendor %u name '%s' max %ux%u layers %u tracking %u %u\n", result,
              properties.vendorId, properties.systemName, properties.graphicsProperties.maxSwapchainImageWidth,
              properties.graphicsProperties.maxSwapchainImageHeight, properties.graphicsProperties.maxLayerCount,
              properties.trackingProperties.orientationTracking, properties.trackingProperties.positionTracking);

  // The same count variable serves as capacity and as output in the calls below, and each call
  // overwrites it.
  uint32_t count = 0;
  xrEnumerateViewConfigurations(instance, systemId, 0, &count, nullptr);
  std::vector<XrViewConfigurationType> types(count);
  result = xrEnumerateViewConfigurations(instance, systemId, count, &count, types.data());
  std::printf("view configurations: %d", result);
  for (auto type : types) std::printf(" %d", type);
  std::printf("\n");
  XrViewConfigurationProperties configuration{XR_TYPE_VIEW_CONFIGURATION_PROPERTIES};
  result = xrGetViewConfigurationProperties(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, &configuration);
  std::printf("view configuration properties: %d fovMutable %u\n", result, configuration.fovMutable);
  // Mono is a valid enum value that the test does not expect in the list printed above, so this
  // asks how an unsupported configuration is refused.
  std::printf("mono properties: %d\n",
              xrGetViewConfigurationProperties(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, &configuration));

  xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &count, nullptr);
  std::vector<XrViewConfigurationView> views(count, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
  // Capacity 1 is too small for the two stereo views, and the call should answer -11. OpenXR then
  // reports the required size in count, which the next call uses as its capacity: 2 again,
  // matching the size of views.
  std::printf("xrEnumerateViewConfigurationViews capacity 1: %d\n",
              xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 1,
                                                &count, views.data()));
  result = xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, count,
                                             &count, views.data());
  std::printf("views: %d %u\n", result, count);
  for (const auto& view : views) {
    std::printf("view %ux%u max %ux%u samples %u/%u\n", view.recommendedImageRectWidth, view.recommendedImageRectHeight,
                view.maxImageRectWidth, view.maxImageRectHeight, view.recommendedSwapchainSampleCount,
                view.maxSwapchainSampleCount);
  }

  // Uses a fixed capacity of 4 instead of asking for the size first.
  std::vector<XrEnvironmentBlendMode> modes(4);
  result = xrEnumerateEnvironmentBlendModes(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 4, &count,
                                            modes.data());
  std::printf("blend modes: %d", result);
  // The loop needs the success check because a failed call can report a required count larger than
  // the four entries held here.
  for (uint32_t i = 0; i < count && XR_SUCCEEDED(result); ++i) std::printf(" %d", modes[i]);
  std::printf("\n");
  std::printf("mono blend modes: %d\n",
              xrEnumerateEnvironmentBlendModes(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, 4, &count,
                                               modes.data()));
  xrDestroyInstance(instance);
  return 0;
}

// Valid paths go to an XrPath and back to text, so both directions are checked against the same
// string. Malformed ones need only the code of xrStringToPath.
int paths() {
  XrInstance instance = createInstance({});
  if (instance == XR_NULL_HANDLE) return 1;
  for (const char* text : {"/user/head", "/user/hand/left/input/trigger/value", "/interaction_profiles/a-b.c_d"}) {
    XrPath path = XR_NULL_PATH;
    XrResult result = xrStringToPath(instance, text, &path);
    uint32_t count = 0;
    char buffer[XR_MAX_PATH_LENGTH] = {};
    // The reported count includes the terminating null: "/user/head" has 10 characters and gives
    // 11.
    XrResult back = xrPathToString(instance, path, sizeof(buffer), &count, buffer);
    std::printf("path %s: %d %d '%s' count %u\n", text, result, back, buffer, count);
  }
  // These two sit on either side of XR_MAX_PATH_LENGTH, which is 256 with the terminating null.
  // The slash and 254 letters make 255 characters and just fit; one more letter makes 256 and
  // leaves no room for the null.
  const std::string longest = "/" + std::string(254, 'a');
  const std::string tooLong = "/" + std::string(255, 'a');
  for (const std::string& text : {std::string("/user/hand/left/"), std::string("user"), std::string("/a//b"),
                                  std::string("/A"), std::string("/a/../b"), longest, tooLong}) {
    XrPath path = XR_NULL_PATH;
    // Texts over 20 characters are printed as their length, so the boundary cases read "format
    // 255" and "format 256". The temporary string from to_string lives until printf returns.
    std::printf("format %s: %d\n", text.size() > 20 ? std::to_string(text.size()).c_str() : text.c_str(),
                xrStringToPath(instance, text.c_str(), &path));
  }
  uint32_t count = 0;
  // Capacity 0 with a null buffer is a legitimate size query, so the error can only come from the
  // null path.
  std::printf("null path: %d\n", xrPathToString(instance, XR_NULL_PATH, 0, &count, nullptr));
  xrDestroyInstance(instance);
  return 0;
}

// Polls an instance that has no session, first correctly and then with two unusable buffers.
int events() {
  XrInstance instance = createInstance({});
  if (instance == XR_NULL_HANDLE) return 1;
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  const XrResult polled = xrPollEvent(instance, &buffer);
  // The type is printed to show that a poll without an event leaves the buffer's own type in
  // place.
  std::printf("xrPollEvent: %d type %d\n", polled, buffer.type);
  XrEventDataBuffer wrong{XR_TYPE_EVENT_DATA_EVENTS_LOST};
  std::printf("xrPollEvent wrong type: %d\n", xrPollEvent(instance, &wrong));
  std::printf("xrPollEvent null buffer: %d\n", xrPollEvent(instance, nullptr));
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  // A real system id is filled in and next stays null, so the missing graphics binding is what
  // xrCreateSession has to refuse.
  xrGetSystem(instance, &getInfo, &sessionInfo.systemId);
  XrSession session = XR_NULL_HANDLE;
  std::printf("xrCreateSession without a graphics binding: %d\n", xrCreateSession(instance, &sessionInfo, &session));
  xrDestroyInstance(instance);
  return 0;
}

// Checks first that the conversion commands are refused without their extension, then converts a
// time there and back on a second instance that enables it.
int timeConversion() {
  XrResult result = XR_SUCCESS;
  XrInstance plain = createInstance({});
  // Only the result matters here, so the returned pointer is dropped.
  proc<PFN_xrConvertTimeToTimespecTimeKHR>(plain, "xrConvertTimeToTimespecTimeKHR", &result);
  std::printf("not enabled: %d\n", result);
  xrDestroyInstance(plain);

  XrInstance instance = createInstance({"XR_KHR_convert_timespec_time"});
  auto toTime = proc<PFN_xrConvertTimespecTimeToTimeKHR>(instance, "xrConvertTimespecTimeToTimeKHR", &result);
  auto toTimespec = proc<PFN_xrConvertTimeToTimespecTimeKHR>(instance, "xrConvertTimeToTimespecTimeKHR");
  if (toTime == nullptr || toTimespec == nullptr) return 1;
  struct timespec now {};
  // The extension defines its conversions against CLOCK_MONOTONIC; a reading of another clock
  // would not be a meaningful input.
  clock_gettime(CLOCK_MONOTONIC, &now);
  XrTime time = 0;
  result = toTime(instance, &now, &time);
  struct timespec back {};
  XrResult backResult = toTimespec(instance, time, &back);
  XrTime again = 0;
  // A second conversion shows that the XrTime survives the trip as well as the timespec.
  toTime(instance, &back, &again);
  std::printf("timespec to time: %d positive %d\n", result, time > 0 ? 1 : 0);
  std::printf("round trip: %d same %d time same %d\n", backResult,
              back.tv_sec == now.tv_sec && back.tv_nsec == now.tv_nsec ? 1 : 0, again == time ? 1 : 0);
  // Zero is not a valid XrTime. This call reuses back as its output, so it has to follow the
  // round-trip comparison above.
  std::printf("time 0: %d\n", toTimespec(instance, 0, &back));
  xrDestroyInstance(instance);
  return 0;
}

// What one messenger heard. Its address travels as userData, so it must stay in place for as long
// as the messenger can call back.
struct Received {
  const char* label;
  std::vector<std::string> lines;
};

// Collects messages instead of printing them, which lets debug() group the output by messenger.
// The text is copied because the callback data is valid only during the call.
XrBool32 XRAPI_CALL onMessage(XrDebugUtilsMessageSeverityFlagsEXT severity, XrDebugUtilsMessageTypeFlagsEXT,
                              const XrDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto* received = static_cast<Received*>(user);
  char line[1024];
  // Longer messages are cut at 1023 characters plus the null. Severity is printed as raw bits:
  // 0x1111 has the verbose, info, warning and error bits set, 0x11 only verbose and info.
  std::snprintf(line, sizeof(line), "%s 0x%llx [%s] %s", received->label, static_cast<unsigned long long>(severity),
                data->functionName, data->message);
  received->lines.push_back(line);
  // OpenXR asks applications to return XR_FALSE here.
  return XR_FALSE;
}

// Registers three messengers with different severities, provokes one error, and destroys the
// instance to get info lines too.
int debug() {
  XrInstance instance = createInstance({"XR_EXT_debug_utils"});
  if (instance == XR_NULL_HANDLE) return 1;
  auto create = proc<PFN_xrCreateDebugUtilsMessengerEXT>(instance, "xrCreateDebugUtilsMessengerEXT");
  // Declared in this function's scope because messages still arrive through these pointers during
  // xrDestroyInstance.
  Received errors{"errors"}, verbose{"verbose"}, info{"info+warning"};
  auto add = [&](Received* target, XrDebugUtilsMessageSeverityFlagsEXT severities) {
    XrDebugUtilsMessengerCreateInfoEXT createInfo{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    createInfo.messageSeverities = severities;
    createInfo.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    createInfo.userCallback = &onMessage;
    createInfo.userData = target;
    XrDebugUtilsMessengerEXT messenger = XR_NULL_HANDLE;
    std::printf("xrCreateDebugUtilsMessengerEXT %s: %d\n", target->label, create(instance, &createInfo, &messenger));
  };
  // The severity bits decide who hears what. The test expects an error line to carry 0x1111 and so
  // reach all three, while an info line with 0x11 reaches info and verbose but not errors.
  add(&errors, XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT);
  add(&info, XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT);
  add(&verbose, XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT);
  // An error the runtime logs: a structure of the wrong type.
  XrSystemProperties wrong{XR_TYPE_INSTANCE_PROPERTIES};
  // The id is the one the system scenario is expected to get from xrGetSystem, so the structure
  // type is the only wrong input.
  std::printf("xrGetSystemProperties wrong type: %d\n", xrGetSystemProperties(instance, 35068, &wrong));
  // The runtime's info lines of xrDestroyInstance reach the messengers before they go.
  xrDestroyInstance(instance);
  // Printed only after the instance is gone, when no further line can arrive.
  for (const Received* received : {&errors, &info, &verbose}) {
    for (const auto& line : received->lines) std::printf("%s\n", line.c_str());
  }
  return 0;
}

// Asks for commands whose extension is not enabled, for a name that does not exist, and for the
// core command xrLocateSpace as the one that must be found.
int refused() {
  XrInstance instance = createInstance({});
  if (instance == XR_NULL_HANDLE) return 1;
  for (const char* name : {"xrCreateDebugUtilsMessengerEXT", "xrGetDisplayRefreshRateQV", "xrGetVisibilityMaskKHR",
                           "xrNoSuchCommandAtAll", "xrLocateSpace"}) {
    XrResult result = XR_SUCCESS;
    // Starts from a non-null pointer, so "null 1" proves that the refused lookup cleared it. It is
    // only compared, not called.
    PFN_xrVoidFunction function = reinterpret_cast<PFN_xrVoidFunction>(&refused);
    result = xrGetInstanceProcAddr(instance, name, &function);
    std::printf("xrGetInstanceProcAddr %s: %d null %d\n", name, result, function == nullptr ? 1 : 0);
  }
  xrDestroyInstance(instance);
  return 0;
}

int names() {
  XrInstance instance = createInstance({});
  if (instance == XR_NULL_HANDLE) return 1;
  // The values mix defined codes (0, -1), numbers without a name (2, -5) and a code of an
  // extension this instance did not enable. The last two kinds should come back as generated names
  // carrying the number.
  for (int value : {0, -1, 2, -5, -1000101000}) {
    // The API writes into a caller's array of exactly this size; zeroing it makes a failed call
    // print an empty name.
    char buffer[XR_MAX_RESULT_STRING_SIZE] = {};
    xrResultToString(instance, static_cast<XrResult>(value), buffer);
    std::printf("result %d: %s\n", value, buffer);
  }
  for (int value : {0, 14, 1000471000, 1000245000}) {
    char buffer[XR_MAX_STRUCTURE_NAME_SIZE] = {};
    xrStructureTypeToString(instance, static_cast<XrStructureType>(value), buffer);
    std::printf("structure %d: %s\n", value, buffer);
  }
  xrDestroyInstance(instance);
  return 0;
}

// Gives each command one unusable argument and otherwise valid ones, so that the code can be
// traced to that argument.
int badinput() {
  XrInstance instance = createInstance({});
  if (instance == XR_NULL_HANDLE) return 1;
  std::printf("null properties: %d\n", xrGetInstanceProperties(instance, nullptr));
  XrSystemGetInfo wrongInfo{XR_TYPE_SYSTEM_PROPERTIES};
  XrSystemId systemId = 0;
  std::printf("wrong get info: %d\n", xrGetSystem(instance, &wrongInfo, &systemId));
  XrPath path = 0;
  std::printf("null path output: %d\n", xrStringToPath(instance, "/user/head", nullptr));
  // At 20001 characters this is far beyond the path limit, unlike the paths scenario, which probes
  // the limit itself.
  const std::string huge = "/" + std::string(20000, 'x');
  std::printf("oversize path: %d\n", xrStringToPath(instance, huge.c_str(), &path));
  xrDestroyInstance(instance);
  return 0;
}

}  // namespace

// Runs one scenario per process. Exit code 0 means the scenario ran to its end, whatever the
// commands answered; 1 means it could not get its instance or commands; 2 means wrong usage. The
// unknown-scenario text goes to standard error, so standard output holds only facts.
int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "extensions") return extensions();
  if (scenario == "create") return create(argc, argv);
  if (scenario == "system") return system();
  if (scenario == "paths") return paths();
  if (scenario == "events") return events();
  if (scenario == "timespec") return timeConversion();
  if (scenario == "debug") return debug();
  if (scenario == "refused") return refused();
  if (scenario == "names") return names();
  if (scenario == "badinput") return badinput();
  std::fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
  return 2;
}
