// Wrong calls of the instance, system, view-configuration and path commands.

#include <cstring>
#include <string>
#include <vector>

#include "wrong_calls_client.h"

namespace tessaly::wrong_calls {

namespace {

// Gives an OpenXR runtime broken calls on instances, systems, view configurations and paths, and
// states for each the result it must return. A row hands runGroup the command name, what is wrong
// with the call, the wanted XrResult, a callable that makes the call and, for some rows, a note
// with the reasoning. instanceRows makes and destroys instances of its own, while systemRows,
// viewRows and pathRows borrow the instance and system held by App, so these must exist before
// they run. Small helpers fill in the valid remainder of a call, so that the returned code points
// at the broken part.
XrInstanceCreateInfo validCreateInfo() {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  // The limit is one below the array size and the braces above zeroed the struct, so the last byte
  // stays NUL however long the text is. strncpy by itself adds no terminator when the text fills
  // its limit.
  std::strncpy(info.applicationInfo.applicationName, "tessaly-wrong-calls", XR_MAX_APPLICATION_NAME_SIZE - 1);
  std::strncpy(info.applicationInfo.engineName, "none", XR_MAX_ENGINE_NAME_SIZE - 1);
  // The version the rows take as accepted. Rows below change it to 2.0.0, 1.1.0 and 0.9.0 and want
  // each refused, so a higher minor version counts as unsupported just as a different major one
  // does.
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  return info;
}

// xrCreateInstance with a changed create info; an instance made by mistake is destroyed again.
template <class Change>
XrResult createWith(Change change) {
  // Built anew for each call, so a field changed by one row cannot carry over into the next.
  XrInstanceCreateInfo info = validCreateInfo();
  change(info);
  XrInstance instance = XR_NULL_HANDLE;
  const XrResult result = xrCreateInstance(&info, &instance);
  // The handle is tested, not the result: whatever code came back, an instance that was written
  // must go, or it would live on beside the rows that follow. The result is still returned, so the
  // row is judged by it.
  if (instance != XR_NULL_HANDLE) {
    xrDestroyInstance(instance);
  }
  return result;
}

// Returns the value of a handle that was live and is now destroyed. Unlike XR_NULL_HANDLE it was
// once good, so it shows whether the runtime forgets a handle on destruction. Use it only in calls
// that are expected to fail.
XrInstance destroyedInstance() {
  XrInstanceCreateInfo info = validCreateInfo();
  XrInstance instance = XR_NULL_HANDLE;
  xrCreateInstance(&info, &instance);
  xrDestroyInstance(instance);
  return instance;
}

// The text a to-string command wrote, checked beside its result.
template <class Call>
XrResult withText(Call call, const std::string& wanted) {
  // Zeroed, so that a command that writes nothing leaves an empty string, which the comparison
  // below reports as a mismatch instead of reading leftover bytes.
  char buffer[XR_MAX_STRUCTURE_NAME_SIZE] = {};
  const XrResult result = call(buffer);
  // The text is an expectation of its own, because the row can only judge the returned result: a
  // command may return XR_SUCCESS and still write the wrong name.
  expect("text " + wanted, wanted == buffer, buffer);
  return result;
}

}  // namespace

// Needs no App: each row makes what it needs and destroys it again, so these rows do not depend on
// an instance that is already open.
void instanceRows() {
  const char* unknownExtension[] = {"XR_ACME_no_such_extension"};
  const char* unknownLayer[] = {"XR_APILAYER_ACME_no_such_layer"};
  // Some callables capture the two arrays above by reference, so the rows rely on runGroup calling
  // them before this function returns.
  runGroup("instance", {
      {"xrCreateInstance", "API version 2.0.0", XR_ERROR_API_VERSION_UNSUPPORTED,
       [] { return createWith([](auto& i) { i.applicationInfo.apiVersion = XR_MAKE_VERSION(2, 0, 0); }); }},
      {"xrCreateInstance", "API version 1.1.0", XR_ERROR_API_VERSION_UNSUPPORTED,
       [] { return createWith([](auto& i) { i.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 1, 0); }); }},
      {"xrCreateInstance", "API version 0.9.0", XR_ERROR_API_VERSION_UNSUPPORTED,
       [] { return createWith([](auto& i) { i.applicationInfo.apiVersion = XR_MAKE_VERSION(0, 9, 0); }); }},
      {"xrCreateInstance", "an extension nobody offers", XR_ERROR_EXTENSION_NOT_PRESENT,
       [&] {
         // Count and array are set together; a count of 1 with a null array would be a different
         // mistake and could bring a different error code.
         return createWith([&](auto& i) {
           i.enabledExtensionCount = 1;
           i.enabledExtensionNames = unknownExtension;
         });
       }},
      {"xrCreateInstance", "an API layer that is not installed", XR_ERROR_API_LAYER_NOT_PRESENT,
       [&] {
         // The same shape as the extension row, but the layer name must be looked up among the
         // installed API layers, hence its own error code.
         return createWith([&](auto& i) {
           i.enabledApiLayerCount = 1;
           i.enabledApiLayerNames = unknownLayer;
         });
       }},
      {"xrCreateInstance", "empty application name", XR_ERROR_NAME_INVALID,
       [] { return createWith([](auto& i) { i.applicationInfo.applicationName[0] = '\0'; }); }},
      {"xrCreateInstance", "create flags set (none is defined)", XR_ERROR_VALIDATION_FAILURE,
       [] { return createWith([](auto& i) { i.createFlags = 1; }); }},
      {"xrCreateInstance", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       [] { return createWith([](auto& i) { i.type = XR_TYPE_SYSTEM_GET_INFO; }); }},
      {"xrCreateInstance", "null create info", XR_ERROR_VALIDATION_FAILURE,
       [] {
         // createWith always passes the address of a filled struct, so the null pointer needs a
         // direct call. The output is valid, which leaves the create info as the sole cause.
         XrInstance instance = XR_NULL_HANDLE;
         return xrCreateInstance(nullptr, &instance);
       }},
      {"xrCreateInstance", "null instance output", XR_ERROR_VALIDATION_FAILURE,
       [] {
         // With no output there is no handle to destroy afterwards, so the refusal has to come
         // before an instance is made.
         const XrInstanceCreateInfo info = validCreateInfo();
         return xrCreateInstance(&info, nullptr);
       }},
      {"xrDestroyInstance", "destroyed instance", XR_ERROR_HANDLE_INVALID,
       [] { return xrDestroyInstance(destroyedInstance()); }},
      {"xrDestroyInstance", "XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID, [] { return xrDestroyInstance(XR_NULL_HANDLE); }},
      {"xrCreateInstance", "an application name that fills its field with no terminator", XR_ERROR_NAME_INVALID,
       [] {
         return createWith([](auto& i) {
           // Overwrites the whole array, including the last byte that validCreateInfo leaves as
           // NUL. A runtime that measures the name with an unbounded strlen would read on into the
           // fields behind it.
           std::memset(i.applicationInfo.applicationName, 'a', XR_MAX_APPLICATION_NAME_SIZE);
         });
       },
       "a name without its terminating NUL is an invalid name"},
      {"xrCreateSession", "before xrGetVulkanGraphicsRequirements2KHR", XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING,
       [] {
         // The extension has to be enabled, or the session would be refused for its binding type
         // before the missing requirements call matters.
         const char* vulkan2[] = {"XR_KHR_vulkan_enable2"};
         XrInstanceCreateInfo info = validCreateInfo();
         info.enabledExtensionCount = 1;
         info.enabledExtensionNames = vulkan2;
         XrInstance instance = XR_NULL_HANDLE;
         // Setup failed, so the command under test was never reached. The returned code differs
         // from the wanted one, which makes the row fail instead of passing by chance.
         if (XR_FAILED(xrCreateInstance(&info, &instance))) {
           return XR_ERROR_RUNTIME_FAILURE;
         }
         XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
         systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
         XrSystemId system = XR_NULL_SYSTEM_ID;
         xrGetSystem(instance, &systemInfo, &system);
         // A binding of nothing: the missing requirements call is found first.
         XrGraphicsBindingVulkan2KHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR};
         XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
         sessionInfo.next = &binding;
         // A real system id from the xrGetSystem call above, so the system cannot be the reason
         // for the refusal.
         sessionInfo.systemId = system;
         XrSession session = XR_NULL_HANDLE;
         const XrResult result = xrCreateSession(instance, &sessionInfo, &session);
         // Only reached with a handle when the session was made against expectation; it goes
         // before its parent instance.
         if (session != XR_NULL_HANDLE) {
           xrDestroySession(session);
         }
         // The result was saved first, because this call returns one of its own that would say
         // nothing about xrCreateSession.
         xrDestroyInstance(instance);
         return result;
       }},
      {"xrEnumerateInstanceExtensionProperties", "capacity 1 for every extension", XR_ERROR_SIZE_INSUFFICIENT,
       [] {
         // Holds two elements although the call offers a capacity of 1, so a runtime that ignores
         // the capacity has some room before it writes past the end. Each element carries its
         // type, as output structs must. The row needs a runtime that offers at least two
         // extensions, or 1 would be enough.
         std::vector<XrExtensionProperties> properties(2, {XR_TYPE_EXTENSION_PROPERTIES});
         std::uint32_t count = 0;
         return xrEnumerateInstanceExtensionProperties(nullptr, 1, &count, properties.data());
       }},
  });
}

// Runs two groups on the instance App holds. None of the rows changes that instance or the system,
// so their order is free.
void systemRows(App& app) {
  const XrInstance instance = app.instance_;
  runGroup("instance", {
      {"xrGetInstanceProperties", "null properties", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrGetInstanceProperties(instance, nullptr); }},
      {"xrGetInstanceProperties", "properties of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The struct is the right size and only its type tag is wrong, so this row checks that
         // the runtime reads the tag before it fills in an output.
         XrInstanceProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
         return xrGetInstanceProperties(instance, &properties);
       }},
      {"xrPollEvent", "null buffer", XR_ERROR_VALIDATION_FAILURE, [=] { return xrPollEvent(instance, nullptr); }},
      {"xrPollEvent", "buffer of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The tag names a real event type, but it is one that the runtime writes on return. On
         // the way in, the buffer has to say XR_TYPE_EVENT_DATA_BUFFER.
         XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED};
         return xrPollEvent(instance, &buffer);
       }},
      {"xrResultToString", "a value no result has (-9999): XR_UNKNOWN_FAILURE_-9999", XR_SUCCESS,
       [=] {
         // The sign picks the word: negative results are failures, so -9999 must read FAILURE with
         // the minus sign kept in the number, while 9999 in the next row reads SUCCESS. withText
         // checks this text and passes the result on.
         return withText([=](char* b) { return xrResultToString(instance, static_cast<XrResult>(-9999), b); },
                         "XR_UNKNOWN_FAILURE_-9999");
       }},
      {"xrResultToString", "a value no result has (9999): XR_UNKNOWN_SUCCESS_9999", XR_SUCCESS,
       [=] {
         return withText([=](char* b) { return xrResultToString(instance, static_cast<XrResult>(9999), b); },
                         "XR_UNKNOWN_SUCCESS_9999");
       }},
      {"xrStructureTypeToString", "a value no structure type has: XR_UNKNOWN_STRUCTURE_TYPE_999999", XR_SUCCESS,
       [=] {
         return withText(
             [=](char* b) { return xrStructureTypeToString(instance, static_cast<XrStructureType>(999999), b); },
             "XR_UNKNOWN_STRUCTURE_TYPE_999999");
       }},
      {"xrGetInstanceProcAddr", "a command of an extension not enabled", XR_ERROR_FUNCTION_UNSUPPORTED,
       [=] {
         // The command is a real one, but asking for it without its extension enabled must give
         // the same answer as a name that does not exist, as in the next row.
         PFN_xrVoidFunction function = nullptr;
         return xrGetInstanceProcAddr(instance, "xrSetInputDeviceActiveEXT", &function);
       }},
      {"xrGetInstanceProcAddr", "a name no command has", XR_ERROR_FUNCTION_UNSUPPORTED,
       [=] {
         PFN_xrVoidFunction function = nullptr;
         return xrGetInstanceProcAddr(instance, "xrNoSuchCommandACME", &function);
       }},
  });

  runGroup("system", {
      {"xrGetSystem", "form factor handheld display", XR_ERROR_FORM_FACTOR_UNSUPPORTED,
       [=] {
         XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
         // A form factor that the headers define, in contrast to the next row, where 0 names none;
         // both want the same code.
         info.formFactor = XR_FORM_FACTOR_HANDHELD_DISPLAY;
         XrSystemId id = XR_NULL_SYSTEM_ID;
         return xrGetSystem(instance, &info, &id);
       }},
      {"xrGetSystem", "form factor 0, no form factor at all", XR_ERROR_FORM_FACTOR_UNSUPPORTED,
       [=] {
         XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
         info.formFactor = static_cast<XrFormFactor>(0);
         XrSystemId id = XR_NULL_SYSTEM_ID;
         return xrGetSystem(instance, &info, &id);
       },
       "every form factor other than a head-mounted display is unsupported, also a value that names none"},
      {"xrGetSystem", "get info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrSystemGetInfo info{XR_TYPE_SYSTEM_PROPERTIES};
         // Valid on purpose: with an unsupported form factor here the row could not tell the type
         // check from the form factor check.
         info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
         XrSystemId id = XR_NULL_SYSTEM_ID;
         return xrGetSystem(instance, &info, &id);
       }},
      {"xrGetSystem", "null system id output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
         info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
         return xrGetSystem(instance, &info, nullptr);
       }},
      {"xrGetSystemProperties", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       [=] {
         XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
         // Relies on the runtime not giving out 1 as a system id. viewRows uses the same number as
         // kUnknownSystem.
         return xrGetSystemProperties(instance, 1, &properties);
       }},
      {"xrGetSystemProperties", "XR_NULL_SYSTEM_ID", XR_ERROR_SYSTEM_INVALID,
       [=] {
         XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
         return xrGetSystemProperties(instance, XR_NULL_SYSTEM_ID, &properties);
       }},
      {"xrGetSystemProperties", "properties of another type", XR_ERROR_VALIDATION_FAILURE,
       [=, &app] {
         XrSystemProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
         // The system id is the real one, read from App when the row runs, so only the type tag of
         // the output can be at fault.
         return xrGetSystemProperties(instance, app.system_, &properties);
       }},
      {"xrGetSystemProperties", "null properties", XR_ERROR_VALIDATION_FAILURE,
       [=, &app] { return xrGetSystemProperties(instance, app.system_, nullptr); }},
      {"xrGetSystem", "form factor 0x7FFFFFFF, no form factor at all", XR_ERROR_FORM_FACTOR_UNSUPPORTED,
       [=] {
         XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
         // The largest value the enum can hold. Together with 0 it covers both ends, so a runtime
         // that indexes a table by form factor is tried on either side.
         info.formFactor = XR_FORM_FACTOR_MAX_ENUM;
         XrSystemId id = XR_NULL_SYSTEM_ID;
         return xrGetSystem(instance, &info, &id);
       },
       "every form factor other than a head-mounted display is unsupported, also a value that names none"},
      {"xrGetSystem", "null get info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrSystemId id = XR_NULL_SYSTEM_ID;
         return xrGetSystem(instance, nullptr, &id);
       }},
  });
}

// The helpers below each make one command's call with valid outputs, so a row only names the
// system, the type and the capacity it wants to get wrong. The wanted code for type 0 differs
// between commands: unsupported for properties and views, a validation failure for blend modes.
void viewRows(App& app) {
  const XrInstance instance = app.instance_;
  const XrSystemId system = app.system_;
  constexpr XrSystemId kUnknownSystem = 1;
  const auto mono = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO;
  const auto stereo = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  const auto noType = static_cast<XrViewConfigurationType>(0);
  // Returns just the result; the filled struct is dropped, since a failing call has nothing in it
  // worth checking.
  auto properties = [=](XrSystemId id, XrViewConfigurationType type) {
    XrViewConfigurationProperties out{XR_TYPE_VIEW_CONFIGURATION_PROPERTIES};
    return xrGetViewConfigurationProperties(instance, id, type, &out);
  };
  auto views = [=](XrSystemId id, XrViewConfigurationType type, std::uint32_t capacity,
                   XrStructureType elementType = XR_TYPE_VIEW_CONFIGURATION_VIEW) {
    // Two elements whatever the capacity, to match the two views of stereo. With capacity 1 the
    // call must report XR_ERROR_SIZE_INSUFFICIENT, and with 0 it only asks for the count and the
    // array is not needed.
    std::vector<XrViewConfigurationView> out(2, {elementType});
    std::uint32_t count = 0;
    return xrEnumerateViewConfigurationViews(instance, id, type, capacity, &count, out.data());
  };
  // Asks for the count only, with capacity 0 and no array, so the array cannot cause the failure
  // that a row looks for.
  auto blendModes = [=](XrSystemId id, XrViewConfigurationType type) {
    std::uint32_t count = 0;
    return xrEnumerateEnvironmentBlendModes(instance, id, type, 0, &count, nullptr);
  };
  runGroup("views", {
      {"xrEnumerateViewConfigurations", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       [=] {
         std::uint32_t count = 0;
         return xrEnumerateViewConfigurations(instance, kUnknownSystem, 0, &count, nullptr);
       }},
      {"xrEnumerateViewConfigurations", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrEnumerateViewConfigurations(instance, system, 0, nullptr, nullptr); }},
      {"xrGetViewConfigurationProperties", "PRIMARY_MONO, which the system lacks",
       XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, [=] { return properties(system, mono); }},
      {"xrGetViewConfigurationProperties", "type 0, no view configuration type",
       XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, [=] { return properties(system, noType); },
       "every type but stereo is unsupported, also a value that names none"},
      {"xrGetViewConfigurationProperties", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       [=] { return properties(kUnknownSystem, stereo); }},
      {"xrGetViewConfigurationProperties", "properties of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Built by hand because the properties helper always sets the right type tag.
         XrViewConfigurationProperties out{XR_TYPE_VIEW_CONFIGURATION_VIEW};
         return xrGetViewConfigurationProperties(instance, system, stereo, &out);
       }},
      {"xrEnumerateViewConfigurationViews", "PRIMARY_MONO, which the system lacks",
       XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, [=] { return views(system, mono, 2); }},
      {"xrEnumerateViewConfigurationViews", "PRIMARY_MONO, count only",
       XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, [=] { return views(system, mono, 0); }},
      {"xrEnumerateViewConfigurationViews", "type 0, no view configuration type",
       XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, [=] { return views(system, noType, 0); },
       "as xrGetViewConfigurationProperties: every type but stereo is unsupported"},
      {"xrEnumerateViewConfigurationViews", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       [=] { return views(kUnknownSystem, stereo, 2); }},
      {"xrEnumerateViewConfigurationViews", "capacity 1 for two views", XR_ERROR_SIZE_INSUFFICIENT,
       [=] { return views(system, stereo, 1); }},
      {"xrEnumerateViewConfigurationViews", "views of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return views(system, stereo, 2, XR_TYPE_VIEW); }},
      {"xrEnumerateViewConfigurationViews", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrEnumerateViewConfigurationViews(instance, system, stereo, 0, nullptr, nullptr); }},
      {"xrEnumerateEnvironmentBlendModes", "PRIMARY_MONO, which the system lacks",
       XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, [=] { return blendModes(system, mono); }},
      {"xrEnumerateEnvironmentBlendModes", "type 0, no view configuration type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return blendModes(system, noType); }, "a value that names no view configuration type is invalid"},
      {"xrEnumerateEnvironmentBlendModes", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       [=] { return blendModes(kUnknownSystem, stereo); }},
      {"xrEnumerateEnvironmentBlendModes", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrEnumerateEnvironmentBlendModes(instance, system, stereo, 0, nullptr, nullptr); }},
      {"xrEnumerateEnvironmentBlendModes", "type 0x7FFFFFFF, no view configuration type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return blendModes(system, XR_VIEW_CONFIGURATION_TYPE_MAX_ENUM); },
       "a value that names no view configuration type is invalid"},
      {"xrEnumerateEnvironmentBlendModes", "a capacity with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         std::uint32_t count = 0;
         // A null array is allowed only with capacity 0. A capacity of 4 promises four places to
         // write to, so the runtime must refuse before it writes through the null pointer.
         return xrEnumerateEnvironmentBlendModes(instance, system, stereo, 4, &count, nullptr);
       }},
      {"xrEnumerateViewConfigurations", "a capacity with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         std::uint32_t count = 0;
         return xrEnumerateViewConfigurations(instance, system, 4, &count, nullptr);
       }},
      {"xrEnumerateViewConfigurationViews", "a capacity with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         std::uint32_t count = 0;
         // Capacity 2 is exactly enough for stereo, so the size check passes and only the missing
         // array is left to object to.
         return xrEnumerateViewConfigurationViews(instance, system, stereo, 2, &count, nullptr);
       }},
      {"xrGetViewConfigurationProperties", "null properties", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrGetViewConfigurationProperties(instance, system, stereo, nullptr); }},
      {"xrGetViewConfigurationProperties", "type 0x7FFFFFFF, no view configuration type",
       XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
       [=] { return properties(system, XR_VIEW_CONFIGURATION_TYPE_MAX_ENUM); },
       "every type but stereo is unsupported, also a value that names none"},
  });
}

// Most of these rows go through the path grammar of xrStringToPath; the later ones ask
// xrPathToString for text with bad atoms, short buffers or missing outputs.
void pathRows(App& app) {
  const XrInstance instance = app.instance_;
  // Returns a callable that owns its copy of the text. The rows pass temporaries such as "/" +
  // std::string(255, 'a'), which are gone by the time the row runs, so keeping a pointer or
  // reference would dangle.
  auto format = [=](std::string text) {
    return [=] {
      XrPath path = XR_NULL_PATH;
      return xrStringToPath(instance, text.c_str(), &path);
    };
  };
  // Made once, up front, so that the xrPathToString rows start from an atom that this instance
  // really knows.
  const XrPath head = app.path("/user/head");
  // The length rows sit on both sides of the limit. A path may take 256 bytes with its terminator:
  // "/" and 254 letters are 255 characters, which fit, while "/" and 255 letters are 256 and leave
  // no room for the NUL.
  runGroup("paths", {
      {"xrStringToPath", "empty text", XR_ERROR_PATH_FORMAT_INVALID, format("")},
      {"xrStringToPath", "no leading slash", XR_ERROR_PATH_FORMAT_INVALID, format("user/hand/left")},
      {"xrStringToPath", "a trailing slash", XR_ERROR_PATH_FORMAT_INVALID, format("/user/hand/left/")},
      {"xrStringToPath", "two slashes in a row", XR_ERROR_PATH_FORMAT_INVALID, format("/user//hand")},
      {"xrStringToPath", "upper-case letters", XR_ERROR_PATH_FORMAT_INVALID, format("/User/Hand/Left")},
      {"xrStringToPath", "a blank", XR_ERROR_PATH_FORMAT_INVALID, format("/user/hand left")},
      {"xrStringToPath", "a '.' component", XR_ERROR_PATH_FORMAT_INVALID, format("/user/./hand")},
      {"xrStringToPath", "a '..' component", XR_ERROR_PATH_FORMAT_INVALID, format("/user/../hand")},
      {"xrStringToPath", "256 characters", XR_ERROR_PATH_FORMAT_INVALID, format("/" + std::string(255, 'a'))},
      {"xrStringToPath", "255 characters, the longest a path may have", XR_SUCCESS,
       format("/" + std::string(254, 'a'))},
      {"xrStringToPath", "the root alone", XR_ERROR_PATH_FORMAT_INVALID, format("/")},
      {"xrStringToPath", "a '...' component", XR_ERROR_PATH_FORMAT_INVALID, format("/user/.../hand")},
      {"xrStringToPath", "a '#'", XR_ERROR_PATH_FORMAT_INVALID, format("/user/hand#left")},
      {"xrStringToPath", "a letter outside ASCII", XR_ERROR_PATH_FORMAT_INVALID, format("/user/h\xc3\xa4nd")},
      {"xrStringToPath", "null path text", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrPath path = XR_NULL_PATH;
         return xrStringToPath(instance, nullptr, &path);
       }},
      {"xrStringToPath", "null path output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrStringToPath(instance, "/user/head", nullptr); }},
      {"xrPathToString", "XR_NULL_PATH", XR_ERROR_PATH_INVALID,
       [=] {
         std::uint32_t count = 0;
         // Capacity 0 would normally be a plain size query that succeeds, so this shows that the
         // atom is checked even when no text is to be written.
         return xrPathToString(instance, XR_NULL_PATH, 0, &count, nullptr);
       }},
      {"xrPathToString", "an atom never made", XR_ERROR_PATH_INVALID,
       [=] {
         std::uint32_t count = 0;
         return xrPathToString(instance, kNeverMadePath, 0, &count, nullptr);
       }},
      {"xrPathToString", "capacity 3 for /user/head", XR_ERROR_SIZE_INSUFFICIENT,
       [=] {
         // Far too short for the 11 bytes that /user/head needs with its terminator. The next row
         // tries the tighter case.
         char text[3];
         std::uint32_t count = 0;
         return xrPathToString(instance, head, sizeof(text), &count, text);
       }},
      {"xrPathToString", "capacity 10 for /user/head, its length without the terminator", XR_ERROR_SIZE_INSUFFICIENT,
       [=] {
         // "/user/head" has 10 characters and needs 11 bytes. A runtime that forgets to count the
         // NUL would accept this buffer and either write past it or leave the text unterminated.
         char text[10];
         std::uint32_t count = 0;
         return xrPathToString(instance, head, sizeof(text), &count, text);
       }},
      {"xrPathToString", "a capacity with no buffer", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         std::uint32_t count = 0;
         // 64 would be plenty for the text, so the size check passes and the null buffer is the
         // only thing wrong.
         return xrPathToString(instance, head, 64, &count, nullptr);
       }},
      {"xrPathToString", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrPathToString(instance, head, 0, nullptr, nullptr); }},
  });
}

}  // namespace tessaly::wrong_calls
