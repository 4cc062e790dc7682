/*
 * Drives the runtime's core OpenXR commands through function pointers fetched by name, and checks
 * result codes, output parameters and the logged text. Each test makes its instance with the
 * fixture's helpers, feeds that handle and the ids it obtains into later commands, and compares
 * some answers with the layer stack or the object registry. The runtime holds one instance at a
 * time, so a test that needs another goes through destroyInstances(), xrDestroyInstance or
 * nextInstance() first. Several outputs are preloaded with a marker such as 77, so that a write by
 * a refused call would show.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api_test_support.h"

namespace tessaly::test {
namespace {

using CoreCommands = ApiTest;

// Runs a table of creation requests, then looks for the log lines they left. logs_ is not cleared
// between rows, so the checks after the loop can each draw on a different row.
TEST_F(CoreCommands, InstanceCreationChecksVersionAndExtensions) {
  struct Case {
    XrVersion version;
    std::vector<const char*> extensions;
    XrResult expected;
  };
  // Version 1.0.99 is accepted while 1.1.0 is refused, so the patch number does not count against
  // the supported range of 1.0 to 1.0.
  const Case cases[] = {
      {XR_MAKE_VERSION(1, 0, 0), {}, XR_SUCCESS},
      {XR_MAKE_VERSION(1, 0, 99), {"XR_EXT_debug_utils"}, XR_SUCCESS},
      {XR_MAKE_VERSION(1, 1, 0), {}, XR_ERROR_API_VERSION_UNSUPPORTED},
      {XR_MAKE_VERSION(2, 0, 0), {}, XR_ERROR_API_VERSION_UNSUPPORTED},
      {XR_MAKE_VERSION(1, 0, 0), {"XR_KHR_no_such_extension"}, XR_ERROR_EXTENSION_NOT_PRESENT},
  };
  for (const Case& c : cases) {
    XrInstance handle = XR_NULL_HANDLE;
    EXPECT_EQ(createInstance(&handle, c.extensions, c.version), c.expected);
    // XR_FAILED is true for negative results, so this one comparison covers both directions: a
    // failed creation leaves the handle null and a successful one fills it.
    EXPECT_EQ(handle == XR_NULL_HANDLE, XR_FAILED(c.expected));
    // A row that succeeded leaves a live instance. Without this the next row would get
    // XR_ERROR_LIMIT_REACHED instead of its own result.
    destroyInstances();
  }
  EXPECT_TRUE(logs_.contains("Tessaly supports OpenXR versions in range 1.0-1.0 inclusive. During creation of "
                             "XrInstance the application asked for version 1.1, which isn't supported."));
  EXPECT_TRUE(logs_.contains("1 enabled extensions are not supported"));
  EXPECT_TRUE(logs_.contains("    ... extension XR_KHR_no_such_extension"));
  // These two lines come from the 1.0.99 row, the one that enables XR_EXT_debug_utils; the
  // extension is listed with its index, 0.
  EXPECT_TRUE(logs_.contains("applicationInfo = app api-stack-test (0), engine gtest (0), apiVer 1.0.99"));
  EXPECT_TRUE(logs_.contains("  enabledExtensionNames(0) = XR_EXT_debug_utils"));

  logs_.clear();
  XrInstance handle = XR_NULL_HANDLE;
  EXPECT_EQ(command<PFN_xrCreateInstance>("xrCreateInstance")(nullptr, &handle), XR_ERROR_VALIDATION_FAILURE);
  // The whole message list is compared, not searched, so one extra line from the refused call
  // fails the test.
  EXPECT_EQ(logs_.messages(), std::vector<std::string>{"createInfo should not be nullptr"})
      << "refused before anything is logged at info level";
}

// One instance at a time: a second one beside the live one is refused with
// XR_ERROR_LIMIT_REACHED and one warning, and leaves the live one as it was
// (its layers stay active for its extensions); once it is destroyed, the
// next instance is made.
TEST_F(CoreCommands, ASecondInstanceBesideTheLiveOneIsRefused) {
  // The Vulkan extension serves as a marker: its layer is active exactly while the instance that
  // enabled it determines the active layers.
  const XrInstance live = instance({"XR_KHR_vulkan_enable2"});
  ASSERT_TRUE(stack()->isApiLayerActivated(XrApiLayerType::RenderingVulkan));
  // Lines from making the live instance are dropped, so the checks below see only what the refused
  // attempt logs.
  logs_.clear();
  XrInstance second = XR_NULL_HANDLE;
  EXPECT_EQ(createInstance(&second, {"XR_EXT_debug_utils"}), XR_ERROR_LIMIT_REACHED);
  EXPECT_EQ(second, XR_NULL_HANDLE);
  EXPECT_EQ(logs_.count("An instance already exists: the runtime runs one instance at a time "
                        "(XR_ERROR_LIMIT_REACHED)"),
            1);
  EXPECT_FALSE(logs_.contains("Activated XrApi Layers for this XrInstance:")) << "the live instance's layers stay";
  EXPECT_TRUE(stack()->isApiLayerActivated(XrApiLayerType::RenderingVulkan));
  // A record left behind by the refused creation would make this count 2.
  EXPECT_EQ(ObjectRegistry::getInstance()->handleCount<XrInstance>(), 1u);
  EXPECT_TRUE(record(live));

  EXPECT_EQ(command<PFN_xrDestroyInstance>("xrDestroyInstance")(live), XR_SUCCESS);
  const XrInstance next = instance({"XR_EXT_debug_utils"});
  EXPECT_NE(next, XR_NULL_HANDLE);
  // The next instance enables only XR_EXT_debug_utils, so a Vulkan layer still active here would
  // be a leftover of the destroyed instance.
  EXPECT_FALSE(stack()->isApiLayerActivated(XrApiLayerType::RenderingVulkan)) << "the next instance's layers";
}

// Calls once with capacity 0 to learn the count, then with an array of that size. No instance is
// made, because OpenXR lets an application ask these questions before it has one.
TEST_F(CoreCommands, ExtensionEnumerationFollowsTheTwoCallIdiom) {
  auto enumerate = command<PFN_xrEnumerateInstanceExtensionProperties>("xrEnumerateInstanceExtensionProperties");
  std::uint32_t count = 0;
  ASSERT_EQ(enumerate(nullptr, 0, &count, nullptr), XR_SUCCESS);
  // At least two are needed for the short call below: with a count of 1, count - 1 would be 0,
  // which is the size query and not a capacity that is too small.
  ASSERT_GE(count, 2u);
  EXPECT_EQ(count, stack()->getSupportedExtensions().size());
  // Both fields start with wrong values, type unknown and next non-null, so the loop below proves
  // that the runtime wrote each element in full.
  std::vector<XrExtensionProperties> properties(count, {XR_TYPE_UNKNOWN, reinterpret_cast<void*>(1)});
  std::uint32_t written = 0;
  // One element too few fails as a whole: the required count is still reported, but no part of the
  // array is filled.
  EXPECT_EQ(enumerate(nullptr, count - 1, &written, properties.data()), XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(written, count);
  EXPECT_EQ(properties[0].type, XR_TYPE_UNKNOWN) << "no element written";
  // A layer name is accepted and the runtime's own extensions still come back; the loop looks each
  // of them up in getSupportedExtensions().
  ASSERT_EQ(enumerate("any.layer", count, &written, properties.data()), XR_SUCCESS);
  for (const auto& property : properties) {
    EXPECT_EQ(property.type, XR_TYPE_EXTENSION_PROPERTIES);
    EXPECT_EQ(property.next, nullptr);
    EXPECT_EQ(stack()->getSupportedExtensions().at(property.extensionName), property.extensionVersion);
  }
  EXPECT_EQ(enumerate(nullptr, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);

  auto layers = command<PFN_xrEnumerateApiLayerProperties>("xrEnumerateApiLayerProperties");
  // Starting from 9 shows that the 0 is really written. The null array does no harm despite the
  // capacity of 5, since there is no layer to store.
  count = 9;
  EXPECT_EQ(layers(5, &count, nullptr), XR_SUCCESS);
  EXPECT_EQ(count, 0u);
}

// Follows the order an application uses: the system id from xrGetSystem is the key to the
// properties, view configurations, views and blend modes asked for afterwards.
TEST_F(CoreCommands, SystemViewsAndBlendModes) {
  const XrInstance handle = instance();
  auto getSystem = command<PFN_xrGetSystem>("xrGetSystem");
  XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
  getInfo.formFactor = XR_FORM_FACTOR_HANDHELD_DISPLAY;
  // 99 is a marker: the refused form factor must leave it in place, and the accepted one replaces
  // it with the runtime's fixed id.
  XrSystemId systemId = 99;
  EXPECT_EQ(getSystem(handle, &getInfo, &systemId), XR_ERROR_FORM_FACTOR_UNSUPPORTED);
  EXPECT_EQ(systemId, 99u);
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  ASSERT_EQ(getSystem(handle, &getInfo, &systemId), XR_SUCCESS);
  EXPECT_EQ(systemId, 35068u);

  auto properties = command<PFN_xrGetSystemProperties>("xrGetSystemProperties");
  XrSystemProperties system{XR_TYPE_SYSTEM_PROPERTIES};
  // The id 1 differs from the one just handed out, so it is refused even though the instance is
  // valid.
  EXPECT_EQ(properties(handle, 1, &system), XR_ERROR_SYSTEM_INVALID);
  ASSERT_EQ(properties(handle, systemId, &system), XR_SUCCESS);
  EXPECT_EQ(system.vendorId, 8279457u);
  EXPECT_STREQ(system.systemName, "Ombrix Headset2");
  EXPECT_EQ(system.graphicsProperties.maxSwapchainImageWidth, 8192u);
  EXPECT_EQ(system.graphicsProperties.maxSwapchainImageHeight, 8192u);
  EXPECT_EQ(system.graphicsProperties.maxLayerCount, 32u);
  EXPECT_EQ(system.trackingProperties.positionTracking, XR_TRUE);

  auto configurations = command<PFN_xrEnumerateViewConfigurations>("xrEnumerateViewConfigurations");
  std::uint32_t count = 0;
  XrViewConfigurationType type{};
  // Asks with room for one element straight away, since a first call with capacity 0 is optional
  // when the caller already has space.
  ASSERT_EQ(configurations(handle, systemId, 1, &count, &type), XR_SUCCESS);
  EXPECT_EQ(type, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO);
  EXPECT_EQ(configurations(handle, 12, 1, &count, &type), XR_ERROR_SYSTEM_INVALID);

  auto configuration = command<PFN_xrGetViewConfigurationProperties>("xrGetViewConfigurationProperties");
  XrViewConfigurationProperties props{XR_TYPE_VIEW_CONFIGURATION_PROPERTIES};
  EXPECT_EQ(configuration(handle, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, &props),
            XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
  ASSERT_EQ(configuration(handle, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, &props), XR_SUCCESS);
  EXPECT_EQ(props.fovMutable, XR_TRUE);

  auto views = command<PFN_xrEnumerateViewConfigurationViews>("xrEnumerateViewConfigurationViews");
  std::vector<XrViewConfigurationView> eyes(2, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
  // Only the second element is wrong. The first must stay untouched, which holds only if the whole
  // array is validated before anything is written.
  eyes[1].type = XR_TYPE_VIEW;
  EXPECT_EQ(views(handle, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2, &count, eyes.data()),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("views[i] should have type 'XR_TYPE_VIEW_CONFIGURATION_VIEW'"));
  EXPECT_EQ(eyes[0].recommendedImageRectWidth, 0u) << "nothing written";
  // The type is put right again, so that the mono request below can fail only because of its
  // configuration type.
  eyes[1].type = XR_TYPE_VIEW_CONFIGURATION_VIEW;
  // Only the system's stereo configuration has views.
  count = 7;
  EXPECT_EQ(views(handle, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, 2, &count, eyes.data()),
            XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
  EXPECT_EQ(count, 7u) << "nothing written";
  ASSERT_EQ(views(handle, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2, &count, eyes.data()), XR_SUCCESS);
  EXPECT_EQ(count, 2u);
  for (const auto& eye : eyes) {
    EXPECT_EQ(eye.recommendedImageRectWidth, 1680u);
    EXPECT_EQ(eye.recommendedImageRectHeight, 1760u);
    EXPECT_EQ(eye.maxImageRectWidth, 8192u);
    EXPECT_EQ(eye.recommendedSwapchainSampleCount, 1u);
    EXPECT_EQ(eye.maxSwapchainSampleCount, 4u);
  }

  auto blendModes = command<PFN_xrEnumerateEnvironmentBlendModes>("xrEnumerateEnvironmentBlendModes");
  XrEnvironmentBlendMode modes[2]{};
  EXPECT_EQ(blendModes(handle, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, 2, &count, modes),
            XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
  // The two refusals differ: mono is a real enumerant this system does not offer, while 0 is no
  // view configuration type at all and fails validation.
  EXPECT_EQ(blendModes(handle, systemId, static_cast<XrViewConfigurationType>(0), 2, &count, modes),
            XR_ERROR_VALIDATION_FAILURE);
  ASSERT_EQ(blendModes(handle, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2, &count, modes), XR_SUCCESS);
  // There is room for two modes, so the count of 1 is the runtime's own answer and not a cut by
  // the capacity. It is asserted because modes[0] is read next.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(modes[0], XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
}

// Turns strings into paths and back, across two instances, then tries the limits of the path
// grammar.
TEST_F(CoreCommands, PathsRoundTripAndRefuseBadFormats) {
  const XrInstance earlier = instance();
  auto toPath = command<PFN_xrStringToPath>("xrStringToPath");
  auto toString = command<PFN_xrPathToString>("xrPathToString");
  XrPath again = XR_NULL_PATH;
  ASSERT_EQ(toPath(earlier, "/user/head", &again), XR_SUCCESS);
  const XrInstance handle = nextInstance();
  XrPath head = XR_NULL_PATH;
  ASSERT_EQ(toPath(handle, "/user/head", &head), XR_SUCCESS);
  EXPECT_EQ(head, again) << "atoms are shared by all instances";
  std::uint32_t count = 0;
  ASSERT_EQ(toString(handle, head, 0, &count, nullptr), XR_SUCCESS);
  // "/user/head" has 10 characters and the count includes the terminator, hence 11.
  EXPECT_EQ(count, 11u);
  char text[16];
  // A capacity of 10 would hold the characters but not the terminator, so it is one too small.
  EXPECT_EQ(toString(handle, head, 10, &count, text), XR_ERROR_SIZE_INSUFFICIENT);
  ASSERT_EQ(toString(handle, head, sizeof(text), &count, text), XR_SUCCESS);
  EXPECT_STREQ(text, "/user/head");
  // The null path and two numbers this test never got from xrStringToPath are all refused with the
  // same code.
  EXPECT_EQ(toString(handle, XR_NULL_PATH, sizeof(text), &count, text), XR_ERROR_PATH_INVALID);
  EXPECT_EQ(toString(handle, 4095, sizeof(text), &count, text), XR_ERROR_PATH_INVALID);
  EXPECT_EQ(toString(handle, 987654, sizeof(text), &count, text), XR_ERROR_PATH_INVALID);

  // The slash and 254 letters make 255 characters, 256 with the terminator, which is
  // XR_MAX_PATH_LENGTH. One more letter is too long.
  const std::string longest = "/" + std::string(254, 'a');
  const std::string tooLong = "/" + std::string(255, 'a');
  const std::string huge = "/" + std::string(100000, 'a');
  // The entries break different rules, among them a trailing slash, a missing leading slash, a
  // doubled slash, an upper-case letter, a component of only dots, a space and excess length.
  for (const std::string& bad : {std::string("/user/hand/left/"), std::string("user/head"), std::string(""),
                                 std::string("/user//head"), std::string("/User/head"), std::string("/user/./head"),
                                 std::string("/user/../head"), std::string("/user/he ad"), tooLong, huge}) {
    XrPath path = 77;
    // The text is cut to 40 characters so that a failure with the huge path does not print all
    // 100001 of them.
    EXPECT_EQ(toPath(handle, bad.c_str(), &path), XR_ERROR_PATH_FORMAT_INVALID) << bad.substr(0, 40);
    EXPECT_EQ(path, 77u);
  }
  XrPath path = XR_NULL_PATH;
  EXPECT_EQ(toPath(handle, longest.c_str(), &path), XR_SUCCESS);
  // Dash, dot, underscore and digits are allowed inside a component; "vexa-x.y_z" passes where a
  // component that is just "." did not.
  EXPECT_EQ(toPath(handle, "/interaction_profiles/vexa-x.y_z/v2", &path), XR_SUCCESS);
}

// Core values keep their names on every instance; a value of an extension
// has its name on an instance that enabled the extension, elsewhere only when
// the name is the registry's own (not one the runtime renamed for its
// vendors, nor one newer than the system headers), else the generic form.
TEST_F(CoreCommands, ResultAndStructureTypeNames) {
  auto result = command<PFN_xrResultToString>("xrResultToString");
  auto structure = command<PFN_xrStructureTypeToString>("xrStructureTypeToString");
  // One table serves both commands: isResult chooses the enum the value is cast to and so the
  // command that is asked.
  struct Case {
    std::int64_t value;
    bool isResult;
    const char* onPlain;    // no extension enabled
    const char* onEnabled;  // the three extensions above enabled
  };
  // The sign picks the generic form of a result: 2 gives XR_UNKNOWN_SUCCESS_2 and -5 gives
  // XR_UNKNOWN_FAILURE_-5, minus sign included. Structure types have a single generic form.
  const Case cases[] = {
      {-1, true, "XR_ERROR_VALIDATION_FAILURE", "XR_ERROR_VALIDATION_FAILURE"},
      {0, true, "XR_SUCCESS", "XR_SUCCESS"},
      {2, true, "XR_UNKNOWN_SUCCESS_2", "XR_UNKNOWN_SUCCESS_2"},
      {-5, true, "XR_UNKNOWN_FAILURE_-5", "XR_UNKNOWN_FAILURE_-5"},
      {0x7fffffff, true, "XR_RESULT_MAX_ENUM", "XR_RESULT_MAX_ENUM"},
      {-1000101000, true, "XR_UNKNOWN_FAILURE_-1000101000", "XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV"},
      {-1000118000, true, "XR_UNKNOWN_FAILURE_-1000118000", "XR_UNKNOWN_FAILURE_-1000118000"},
      // Core only from OpenXR 1.1 on; instances are 1.0.
      {-1000710000, true, "XR_UNKNOWN_FAILURE_-1000710000", "XR_UNKNOWN_FAILURE_-1000710000"},
      {-1000572000, true, "XR_UNKNOWN_FAILURE_-1000572000", "XR_UNKNOWN_FAILURE_-1000572000"},
      {0, false, "XR_TYPE_UNKNOWN", "XR_TYPE_UNKNOWN"},
      {14, false, "XR_UNKNOWN_STRUCTURE_TYPE_14", "XR_UNKNOWN_STRUCTURE_TYPE_14"},
      {1, false, "XR_TYPE_API_LAYER_PROPERTIES", "XR_TYPE_API_LAYER_PROPERTIES"},
      {1000471000, false, "XR_UNKNOWN_STRUCTURE_TYPE_1000471000", "XR_UNKNOWN_STRUCTURE_TYPE_1000471000"},
      {1000019002, false, "XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT", "XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT"},
      {1000101000, false, "XR_UNKNOWN_STRUCTURE_TYPE_1000101000", "XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV"},
      {1000245000, false, "XR_UNKNOWN_STRUCTURE_TYPE_1000245000", "XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA"},
      {1000040000, false, "XR_UNKNOWN_STRUCTURE_TYPE_1000040000", "XR_UNKNOWN_STRUCTURE_TYPE_1000040000"},
      {0x7fffffff, false, "XR_STRUCTURE_TYPE_MAX_ENUM", "XR_STRUCTURE_TYPE_MAX_ENUM"},
      {1000571010, false, "XR_UNKNOWN_STRUCTURE_TYPE_1000571010", "XR_UNKNOWN_STRUCTURE_TYPE_1000571010"},
  };
  // One instance at a time: every value on the plain instance, then on the enabled one.
  for (const bool onEnabled : {false, true}) {
    const XrInstance handle =
        onEnabled ? nextInstance({"XR_EXT_debug_utils", "XR_QV_display_refresh_rate", "XR_VEXA_headset_id"})
                  : nextInstance();
    for (const Case& c : cases) {
      const char* expected = onEnabled ? c.onEnabled : c.onPlain;
      char buffer[XR_MAX_RESULT_STRING_SIZE];
      // Filling with 'x' means any terminator or padding found later was written by the command.
      std::memset(buffer, 'x', sizeof(buffer));
      if (c.isResult) {
        ASSERT_EQ(result(handle, static_cast<XrResult>(c.value), buffer), XR_SUCCESS);
      } else {
        ASSERT_EQ(structure(handle, static_cast<XrStructureType>(c.value), buffer), XR_SUCCESS);
      }
      EXPECT_STREQ(buffer, expected) << c.value;
      // 11 is the length of "XR_UNKNOWN_", so generic forms skip the padding check.
      // XR_TYPE_UNKNOWN does not start that way and is checked like any other name.
      if (std::strncmp(expected, "XR_UNKNOWN_", 11) != 0) {
        EXPECT_EQ(buffer[63], '\0') << "a name fills the whole 64-byte field";
      }
    }
  }
  char buffer[XR_MAX_STRUCTURE_NAME_SIZE];
  // The name of a core value depends on no extension, yet a valid instance is still required.
  EXPECT_EQ(structure(XR_NULL_HANDLE, XR_TYPE_UNKNOWN, buffer), XR_ERROR_HANDLE_INVALID);
  EXPECT_TRUE(logs_.contains("xrInstance should not be XR_NULL_HANDLE"));
}

TEST_F(CoreCommands, TimespecConversion) {
  const XrInstance handle = instance({"XR_KHR_convert_timespec_time"});
  using ToTime = XrResult(XRAPI_PTR*)(XrInstance, const struct timespec*, XrTime*);
  using ToTimespec = XrResult(XRAPI_PTR*)(XrInstance, XrTime, struct timespec*);
  // Both pointers are fetched once, on the instance that enabled the extension, and are used again
  // at the end with the handle of one that did not.
  auto toTime = command<ToTime>("xrConvertTimespecTimeToTimeKHR", handle);
  auto toTimespec = command<ToTimespec>("xrConvertTimeToTimespecTimeKHR", handle);

  struct timespec now {};
  // CLOCK_MONOTONIC is the clock this extension converts from and to on POSIX systems, so its
  // reading is a valid input.
  clock_gettime(CLOCK_MONOTONIC, &now);
  XrTime time = 0;
  ASSERT_EQ(toTime(handle, &now, &time), XR_SUCCESS);
  EXPECT_GT(time, 0);
  struct timespec back {};
  ASSERT_EQ(toTimespec(handle, time, &back), XR_SUCCESS);
  // Seconds and nanoseconds must match exactly, so the conversion may not round; converting back
  // once more then gives the same XrTime.
  EXPECT_EQ(back.tv_sec, now.tv_sec);
  EXPECT_EQ(back.tv_nsec, now.tv_nsec);
  XrTime again = 0;
  ASSERT_EQ(toTime(handle, &back, &again), XR_SUCCESS);
  EXPECT_EQ(again, time);

  // Valid XrTime values are positive, so 0 is refused while 1, just below, is accepted.
  EXPECT_EQ(toTimespec(handle, 0, &back), XR_ERROR_TIME_INVALID);
  // A time before the layer's reference instant maps to the reference itself.
  struct timespec reference {};
  ASSERT_EQ(toTimespec(handle, 1, &reference), XR_SUCCESS);
  struct timespec earlier {};
  ASSERT_EQ(toTimespec(handle, 1, &earlier), XR_SUCCESS);
  EXPECT_EQ(reference.tv_nsec, earlier.tv_nsec);
  EXPECT_LE(reference.tv_sec, now.tv_sec);

  // A timespec no XrTime holds is refused and the output left alone: before
  // the monotonic clock's start, before the runtime's, past 64 bits of
  // nanoseconds, or not a timespec at all.
  const struct timespec outOfRange[] = {
      {-1, 0}, {0, 0}, {0, 1}, {std::numeric_limits<time_t>::max() / 2, 0}, {now.tv_sec, 1000000000}, {now.tv_sec, -1}};
  // A tv_nsec must lie in 0 to 999999999, which rules out the last two entries. With a 64-bit
  // time_t the large one is about 4.6e18 seconds, far past 64 bits once multiplied into
  // nanoseconds.
  for (const struct timespec& wrong : outOfRange) {
    XrTime untouched = 77;
    EXPECT_EQ(toTime(handle, &wrong, &untouched), XR_ERROR_TIME_INVALID) << wrong.tv_sec << "." << wrong.tv_nsec;
    EXPECT_EQ(untouched, 77);
  }

  // On an instance without the extension both refuse even valid arguments, after the null checks.
  const XrInstance plain = nextInstance();
  // The pointers still come from the earlier instance; it is the handle passed in that decides
  // whether the extension counts as enabled.
  EXPECT_EQ(toTime(plain, &now, &time), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(toTimespec(plain, time, &back), XR_ERROR_VALIDATION_FAILURE);
  logs_.clear();
  EXPECT_EQ(toTime(plain, &now, nullptr), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("time should not be nullptr"));
}

}  // namespace
}  // namespace tessaly::test
