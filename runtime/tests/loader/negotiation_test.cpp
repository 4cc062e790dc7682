/*
 * Loads the built runtime library with dlopen and calls its negotiation entry point directly, with
 * no OpenXR loader in between. The suite's set-up makes the first negotiation of the process and
 * keeps its result and log, because the message about building the layer stack appears only then.
 * The tests repeat the call with good and with spoiled records, and compare the result code, the
 * request record and the captured standard error. The case where the very first negotiation is
 * refused needs a process that has not negotiated yet, so it runs in a death-test child and
 * reports through the exit status.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openxr/tessaly_openxr.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "child_process.h"

namespace {

using tessaly::test::TempHome;

// The record is zeroed first and then made valid, so a test changes only the field it is about.
// The API range 1.0.0 to 1.1.49 is matched literally against the first log, so a change here needs
// the same change in that pattern.
XrNegotiateLoaderInfo goodLoaderInfo() {
  XrNegotiateLoaderInfo info{};
  info.structType = XR_LOADER_INTERFACE_STRUCT_LOADER_INFO;
  info.structVersion = XR_LOADER_INFO_STRUCT_VERSION;
  info.structSize = sizeof(XrNegotiateLoaderInfo);
  info.minInterfaceVersion = 1;
  info.maxInterfaceVersion = 1;
  info.minApiVersion = XR_MAKE_VERSION(1, 0, 0);
  info.maxApiVersion = XR_MAKE_VERSION(1, 1, 49);
  return info;
}

// The answer fields stay zero and the function pointer null, so whatever a test finds in them
// after negotiating was put there by the runtime.
XrNegotiateRuntimeRequest goodRuntimeRequest() {
  XrNegotiateRuntimeRequest request{};
  request.structType = XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST;
  request.structVersion = XR_RUNTIME_INFO_STRUCT_VERSION;
  request.structSize = sizeof(XrNegotiateRuntimeRequest);
  return request;
}

// The built library, loaded once for the whole program as the loader loads it.
class Negotiation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The environment is prepared before dlopen, so that even code that runs while the library
    // loads sees the temporary home and no configuration override.
    home_.emplace("tessaly_negotiation");
    ASSERT_FALSE(home_->path().empty());
    setenv("HOME", home_->path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("VEXA_TESSALY_CONFIG_JSON");
    // RTLD_NOW resolves the library's symbols at once, so a missing one fails here with a dlerror
    // text and not in the middle of a test. RTLD_LOCAL keeps its symbols out of the global scope;
    // they are reached through the handle.
    library_ = dlopen(SIMULATOR_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    negotiate_ = reinterpret_cast<PFN_xrNegotiateLoaderRuntimeInterface>(
        dlsym(library_, "xrNegotiateLoaderRuntimeInterface"));
    ASSERT_NE(negotiate_, nullptr);

    // The first negotiation of the process builds the layer stack.
    XrNegotiateLoaderInfo info = goodLoaderInfo();
    XrNegotiateRuntimeRequest request = goodRuntimeRequest();
    testing::internal::CaptureStderr();
    // The result and the log are stored, not asserted, because this moment cannot be repeated in
    // the process; the first test examines them.
    firstResult_ = negotiate_(&info, &request);
    firstLog_ = testing::internal::GetCapturedStderr();
  }
  // Only the temporary home is released; the library stays loaded until the process ends.
  static void TearDownTestSuite() { home_.reset(); }

  // Negotiates and returns what the runtime wrote to standard error.
  static std::string negotiate(const XrNegotiateLoaderInfo& info, XrNegotiateRuntimeRequest& request,
                               XrResult& result) {
    // GoogleTest allows one capture of standard error at a time, so each capture must be closed
    // before the next negotiation opens its own.
    testing::internal::CaptureStderr();
    result = negotiate_(&info, &request);
    return testing::internal::GetCapturedStderr();
  }

  static inline void* library_ = nullptr;
  static inline PFN_xrNegotiateLoaderRuntimeInterface negotiate_ = nullptr;
  // The optional delays creating the directory until the suite starts, and lets the tear-down
  // destroy it before static destruction.
  static inline std::optional<TempHome> home_;
  // Starts as a failure, so a set-up that stops before negotiating cannot pass for a success.
  static inline XrResult firstResult_ = XR_ERROR_RUNTIME_FAILURE;
  static inline std::string firstLog_;
};

// The text goes into the pattern unescaped, so callers must escape characters such as parentheses
// themselves. With the text "Bad" it matches
// "[Tessaly][01234.567890][E][src/sim_loader_interface.cpp:42] Bad" and the line break after it.
std::string errorLine(const std::string& text) {
  return R"(\[Tessaly\]\[\d{5}\.\d{6}\]\[E\]\[[^\]]*sim_loader_interface\.cpp:\d+\] )" + text + "\n";
}

TEST_F(Negotiation, GoodRecordsGetInterfaceOneAndApi1_0_41) {
  ASSERT_EQ(firstResult_, XR_SUCCESS) << firstLog_;
  EXPECT_NE(firstLog_.find("Set up XrApiLayers (Product Flavor Public, Version 1.72.0, Batchmode 0)"),
            std::string::npos)
      << firstLog_;
  EXPECT_TRUE(std::regex_search(firstLog_, std::regex(R"(\[I\]\[[^\]]*:\d+\] xrNegotiateLoaderRuntimeInterface\(\): )"
                                                      R"(loaderInfo: minApiVer\(1\.0\.0\) maxApiVer\(1\.1\.49\)\n)")))
      << firstLog_;

  // Whatever range the loader offers, the answer is the same.
  XrNegotiateLoaderInfo info = goodLoaderInfo();
  // Neither range contains the answer: interfaces 2 to 3 leave out 1, and API 1.1.0 alone leaves
  // out 1.0.41. Success here shows that the offered range does not decide the outcome.
  info.minInterfaceVersion = 2;
  info.maxInterfaceVersion = 3;
  info.minApiVersion = XR_MAKE_VERSION(1, 1, 0);
  info.maxApiVersion = XR_MAKE_VERSION(1, 1, 0);
  XrNegotiateRuntimeRequest request = goodRuntimeRequest();
  XrResult result = XR_ERROR_RUNTIME_FAILURE;
  const std::string log = negotiate(info, request, result);
  EXPECT_EQ(result, XR_SUCCESS);
  EXPECT_EQ(request.runtimeInterfaceVersion, 1u);
  // An OpenXR version holds the major number in the top 16 bits, the minor in the next 16 and the
  // patch in the low 32: 1, 0 and 0x29, which is 41.
  EXPECT_EQ(request.runtimeApiVersion, 0x0001000000000029ULL);
  // This has to be a fatal assertion, because the pointer is called at the end of the test.
  ASSERT_NE(request.getInstanceProcAddr, nullptr);

  // A second negotiation keeps the stack it built and says telemetry is already running.
  EXPECT_EQ(log.find("Set up XrApiLayers"), std::string::npos) << log;
  EXPECT_NE(log.find("Telemetry is not properly initialized..."), std::string::npos) << log;
  EXPECT_NE(log.find("minApiVer(1.1.0) maxApiVer(1.1.0)"), std::string::npos) << log;

  // The handed-out lookup is the runtime's own.
  EXPECT_EQ(request.getInstanceProcAddr(XR_NULL_HANDLE, "xrCreateInstance", nullptr), XR_ERROR_VALIDATION_FAILURE);
}

// Each row spoils a good pair of records and names the complaint expected in the log. The last row
// spoils both and expects the loader's message, which fixes the order of the checks: loader info
// first, then the request.
TEST_F(Negotiation, BadRecordFieldsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(XrNegotiateLoaderInfo&, XrNegotiateRuntimeRequest&)> spoil;
    const char* message;
  } cases[] = {
      {"loader type 0", [](auto& i, auto&) { i.structType = XR_LOADER_INTERFACE_STRUCT_UNINTIALIZED; }, "Invalid loaderInfo"},
      {"loader type 3", [](auto& i, auto&) { i.structType = XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST; }, "Invalid loaderInfo"},
      {"loader version 0", [](auto& i, auto&) { i.structVersion = 0; }, "Invalid loaderInfo"},
      {"loader version 2", [](auto& i, auto&) { i.structVersion = 2; }, "Invalid loaderInfo"},
      {"loader size 48", [](auto& i, auto&) { i.structSize = 48; }, "Invalid loaderInfo"},
      {"loader size 32", [](auto& i, auto&) { i.structSize = 32; }, "Invalid loaderInfo"},
      {"request type 2", [](auto&, auto& r) { r.structType = XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST; }, "Invalid runtimeRequest"},
      {"request type 1", [](auto&, auto& r) { r.structType = XR_LOADER_INTERFACE_STRUCT_LOADER_INFO; }, "Invalid runtimeRequest"},
      {"request version 2", [](auto&, auto& r) { r.structVersion = 2; }, "Invalid runtimeRequest"},
      {"request size 48", [](auto&, auto& r) { r.structSize = 48; }, "Invalid runtimeRequest"},
      {"request size 0", [](auto&, auto& r) { r.structSize = 0; }, "Invalid runtimeRequest"},
      {"both wrong", [](auto& i, auto& r) { i.structSize = 48; r.structType = XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST; },
       "Invalid loaderInfo"},
  };
  for (const auto& c : cases) {
    XrNegotiateLoaderInfo info = goodLoaderInfo();
    XrNegotiateRuntimeRequest request = goodRuntimeRequest();
    // Marker values other than zero, so that clearing the answer fields would be noticed as well
    // as filling them.
    request.runtimeInterfaceVersion = 77;
    request.runtimeApiVersion = 88;
    c.spoil(info, request);
    // Copied after the row has spoiled the request, so the spoiled field itself does not count as
    // a change.
    const XrNegotiateRuntimeRequest before = request;
    // Starts as success, so the refusal has to come from the call.
    XrResult result = XR_SUCCESS;
    const std::string log = negotiate(info, request, result);
    EXPECT_EQ(result, -6) << c.what;
    EXPECT_EQ(std::memcmp(&before, &request, sizeof(request)), 0) << c.what << ": the request was written";
    EXPECT_TRUE(std::regex_search(log, std::regex(errorLine(std::string(R"(xrNegotiateLoaderRuntimeInterface\(\): )") + c.message))))
        << c.what << "\n" << log;
    // Only the first refusal is logged (besides telemetry's), and no answer is logged.
    EXPECT_EQ(log.find("Invalid"), log.rfind("Invalid")) << c.what << "\n" << log;
    EXPECT_EQ(log.find("minApiVer"), std::string::npos) << c.what;
  }
}

TEST_F(Negotiation, OnlyTheTwoEntryPointsAreExported) {
  // The other entry point, the negotiation function, was already resolved in the suite's set-up.
  EXPECT_NE(dlsym(library_, "registerWindowDelegateVulkan"), nullptr);
  for (const char* hidden : {"_ZN7tessaly9HandleLogENS_8LogLevelEPKciS3_z", "_ZN7tessaly14ServiceManager11getInstanceEv",
                             "xrlog_log", "_ZN7tessaly10XrApiStack25sim_xrGetInstanceProcAddrEP12XrInstance_TPKcPPFvvE"}) {
    // dlsym compares raw symbol names, so C++ functions have to be listed in their mangled form.
    EXPECT_EQ(dlsym(library_, hidden), nullptr) << hidden;
  }
}

// A fresh process whose first negotiation is refused: no layer is built then,
// but telemetry has started, so the good negotiation that follows builds the
// stack and reports telemetry as already running.
int refusedThenGood() {
  // The result is returned, not passed to exit in here, so this directory object is destroyed
  // before the process ends.
  const TempHome home("tessaly_negotiation");
  if (home.path().empty()) return 10;
  setenv("HOME", home.path().c_str(), 1);
  void* library = dlopen(SIMULATOR_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 11;
  auto negotiate = reinterpret_cast<PFN_xrNegotiateLoaderRuntimeInterface>(
      dlsym(library, "xrNegotiateLoaderRuntimeInterface"));
  XrNegotiateLoaderInfo info = goodLoaderInfo();
  XrNegotiateRuntimeRequest request = goodRuntimeRequest();
  request.structVersion = 9;
  testing::internal::CaptureStderr();
  const XrResult refused = negotiate(&info, &request);
  const std::string first = testing::internal::GetCapturedStderr();
  // Starts again from a fresh record, so nothing of the refused attempt reaches the second one.
  request = goodRuntimeRequest();
  testing::internal::CaptureStderr();
  const XrResult accepted = negotiate(&info, &request);
  const std::string second = testing::internal::GetCapturedStderr();
  // Each check that fails adds its own power of two, so the sum tells which ones failed: 24 is 8 +
  // 16, the second negotiation was refused and no stack was reported.
  int failures = 0;
  failures += refused == -6 ? 0 : 1;
  failures += first.find("Set up XrApiLayers") == std::string::npos ? 0 : 2;
  failures += first.find("Telemetry is not properly initialized") == std::string::npos ? 0 : 4;
  failures += accepted == XR_SUCCESS ? 0 : 8;
  failures += second.find("Set up XrApiLayers") != std::string::npos ? 0 : 16;
  failures += second.find("Telemetry is not properly initialized...") != std::string::npos ? 0 : 32;
  return failures;
}

TEST(NegotiationDeathTest, RefusedFirstNegotiationBuildsNoLayers) {
  // In this style the child runs the test program anew with only this test, so the library has not
  // negotiated there. A plain fork could inherit a library that the other suite had already used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(refusedThenGood()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
