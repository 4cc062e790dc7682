/*
 * Checks the process-wide stack of API layers, from the printed layer names through one-time
 * set-up to command lookup and the function table of a single layer. The stack is a singleton
 * shared by the tests of this process, so each test that needs its layers calls setupXrApiLayers
 * itself and may find the work already done. The lookup test also borrows the shared log, whose
 * filter it puts back before comparing the entries.
 */
#include <gtest/gtest.h>

#include <openxr/tessaly_openxr.h>

#include <string>
#include <vector>

#include "logs/sim_logs_manager.h"
#include "sim_api_stack.h"
#include "test_support.h"

namespace tessaly {
namespace {

TEST(XrApiLayerType, PrintedNames) {
  EXPECT_STREQ(toString(XrApiLayerType::Unspecified), "Unspecified");
  EXPECT_STREQ(toString(XrApiLayerType::EXTDebugUtils), "EXTDebugUtils");
  EXPECT_STREQ(toString(XrApiLayerType::Telemetry), "Telemetry");
  EXPECT_STREQ(toString(XrApiLayerType::Template), "Template");
  EXPECT_STREQ(toString(XrApiLayerType::Plugins), "Plugins");
  EXPECT_STREQ(toString(static_cast<XrApiLayerType>(12)), "XrApiLayerType(Unknown)");
  // A declared enumerator can print the fallback text too, so the printed name doesn't tell
  // unnamed values apart.
  EXPECT_STREQ(toString(XrApiLayerType::QVSpaceWarp), "XrApiLayerType(Unknown)");
  EXPECT_STREQ(toString(static_cast<XrApiLayerType>(60)), "XrApiLayerType(Unknown)");
}

TEST(XrApiStack, SetUpOnceWithTheFallbackAndTemplateLayers) {
  XrApiStack* stack = XrApiStack::getInstance();
  EXPECT_EQ(stack, XrApiStack::getInstance());
  {
    test::StderrCapture capture;
    stack->setupXrApiLayers();
    stack->setupXrApiLayers();
    const std::string err = capture.take();
    // Zero is as valid as one, since a test that ran earlier in the same process may have done the
    // set-up before the capture began.
    std::size_t setups = 0;
    for (auto at = err.find("Set up XrApiLayers (Product Flavor Public, Version 1.72.0, Batchmode 0)");
         at != std::string::npos; at = err.find("Set up XrApiLayers", at + 1)) {
      ++setups;
    }
    EXPECT_LE(setups, 1u);  // a second set-up writes nothing
  }
  ASSERT_TRUE(stack->getXrApiLayer(XrApiLayerType::Unspecified));
  ASSERT_TRUE(stack->getXrApiLayer(XrApiLayerType::Template));
  EXPECT_FALSE(stack->getXrApiLayer(XrApiLayerType::Core));
  for (std::int32_t slot = 0; slot < kXrApiLayerTypeCount; ++slot) {
    EXPECT_TRUE(stack->isApiLayerActivated(static_cast<XrApiLayerType>(slot)));
  }
  // Nothing lies before the Unspecified layer, so a lookup there ends with a null function, while
  // Template finds the command in a layer before it.
  EXPECT_EQ(stack->getPrevLayerXrApiFunctionEntry(XrApiLayerType::Unspecified, "xrCreateInstance").function, nullptr);
  EXPECT_NE(stack->getPrevLayerXrApiFunctionEntry(XrApiLayerType::Template, "xrEnumerateInstanceExtensionProperties")
                .function,
            nullptr);
}

TEST(XrApiStack, LookupHandsOutCommandsThatFailCleanly) {
  XrApiStack::getInstance()->setupXrApiLayers();
  // An unrelated non-null address, never called, so that the null check below proves that a failed
  // lookup clears the output.
  PFN_xrVoidFunction function = reinterpret_cast<PFN_xrVoidFunction>(&XrApiStack::getInstance);
  EXPECT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(XR_NULL_HANDLE, "xrCreateInstance", nullptr),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(XR_NULL_HANDLE, "xrNoSuchCommand", &function),
            XR_ERROR_FUNCTION_UNSUPPORTED);
  EXPECT_EQ(function, nullptr);

  LogsManager* logs = LogsService::instance();
  // Emptying the log here keeps the failed lookups above out of the list compared at the end.
  logs->clear();
  const std::uint64_t filter = logs->logLevelFilter_;
  logs->logLevelFilter_ = 0x1;  // keep verbose entries

  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(XR_NULL_HANDLE, "xrCreateInstance", &function), XR_SUCCESS);
  XrInstance instance = XR_NULL_HANDLE;
  // A successful lookup only means that the name is known: the fallback's command itself answers
  // unsupported.
  EXPECT_EQ(reinterpret_cast<PFN_xrCreateInstance>(function)(nullptr, &instance), XR_ERROR_FUNCTION_UNSUPPORTED);
  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(XR_NULL_HANDLE, "xrEnumerateInstanceExtensionProperties", &function),
            XR_SUCCESS);
  std::uint32_t count = 7;
  EXPECT_EQ(reinterpret_cast<PFN_xrEnumerateInstanceExtensionProperties>(function)(nullptr, 0, &count, nullptr),
            XR_ERROR_FUNCTION_UNSUPPORTED);
  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(XR_NULL_HANDLE, "xrLocateSpaces", &function), XR_SUCCESS);
  EXPECT_EQ(reinterpret_cast<PFN_xrLocateSpaces>(function)(XR_NULL_HANDLE, nullptr, nullptr),
            XR_ERROR_FUNCTION_UNSUPPORTED);

  std::vector<std::string> lines;
  logs->forEach([&](const LogEntry& entry, std::int32_t) { lines.push_back(entry.message); });
  logs->logLevelFilter_ = filter;
  // One entry per command call, in call order, and none for the lookups between them. The text
  // carries the full signature, so renaming the class or changing a parameter type alters it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "static XrResult tessaly::XrApiLayerUnspecified::impl_xrCreateInstance(const "
                       "XrInstanceCreateInfo *, XrInstance *)",
                       "static XrResult tessaly::XrApiLayerUnspecified::impl_xrEnumerateInstanceExtensionProperties("
                       "const char *, uint32_t, uint32_t *, XrExtensionProperties *)",
                       "static XrResult tessaly::XrApiLayerUnspecified::impl_xrLocateSpaces(XrSession, const "
                       "XrSpacesLocateInfo *, XrSpaceLocations *)",
                   }));
}

// Two distinct addresses to tell registrations apart; neither is called.
void XRAPI_CALL fakeCommand() {}
void XRAPI_CALL otherCommand() {}

TEST(XrApiLayerBase, RegistrationReplacesAndNullMeansAbsent) {
  XrApiStack::getInstance()->setupXrApiLayers();  // lookups walk the stack's slots
  XrApiLayerBase layer(XrApiStack::getInstance(), XrApiLayerType::Template);
  layer.registerXrApiFunction("xrFake", reinterpret_cast<PFN_xrVoidFunction>(&fakeCommand), 0);
  // The second registration under one name replaces function and kind together, so the entry reads
  // back otherCommand with 2, not 0.
  layer.registerXrApiFunction("xrFake", reinterpret_cast<PFN_xrVoidFunction>(&otherCommand), 2);
  XrApiLayerFunctionEntry entry = layer.getXrApiFunctionEntryCombined("xrFake");
  EXPECT_EQ(entry.function, reinterpret_cast<PFN_xrVoidFunction>(&otherCommand));
  EXPECT_EQ(entry.kind, 2u);
  layer.registerXrApiFunction("xrNull", nullptr, 2);
  EXPECT_EQ(layer.getXrApiFunctionEntryCombined("xrNull").function, nullptr);
  EXPECT_TRUE(layer.getSupportedExtensions().empty());
  EXPECT_TRUE(layer.getRequiredExtensions().empty());
}

}  // namespace
}  // namespace tessaly
