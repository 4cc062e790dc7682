// The states the valid calls of some extension commands need beyond their
// arguments, entered afresh for every row of the command (its valid call and
// each wrong one), so that a row is refused for what it changed and not
// because the command could not have succeeded anyway:
//   - a destroy command destroys an object made for it alone (or the one a
//     session holds, made anew afterwards);
//   - a create command of an object a session holds one of finds none;
//   - the triangle-mesh commands get a mutable mesh of their own in the
//     update state each one needs;
//   - an asynchronous request is awaited until it completes;
//   - a retrieval of a query's or a discovery's results gets a finished
//     request of its own (results are handed out once);
//   - a Vulkan device or instance made through the runtime is destroyed;
//   - a stop of a colocation advertisement or discovery finds one started;
//   - the label regions and the environment-depth provider are left as the
//     call found them (a begin is ended, an end finds a region to end); an
//     acquired depth image is asked inside a frame of a running provider.
// The completion events of what a call started are awaited when the call
// goes, so that the next call finds the state as this one did.

#include <map>
#include <memory>
#include <set>

#include <vulkan/vulkan.h>

#include "extension_table.h"

namespace tessaly::wrong_calls {

namespace {

// Types of which a session holds one object at most, with the types of the
// objects made on it, which go with it.
const std::map<std::string, std::vector<std::string>> kOnePerSession = {
    {"XrPassthroughQV",
     {"XrPassthroughLayerQV", "XrGeometryInstanceQV", "XrPassthroughColorLutVEXA", "XrEnvironmentDepthProviderVEXA"}},
    {"XrEnvironmentDepthProviderVEXA", {}},
    {"XrVirtualKeyboardVEXA", {}},
    {"XrDynamicObjectTrackerVEXA", {}},
};

// An object of `type` made through its create command's valid call; 0 when that failed.
std::uint64_t make(const Fixture& f, const std::string& type) {
  const char* create = createCommandOf(type);
  auto call = create != nullptr ? baseline(f, create, false) : nullptr;
  if (!call || call->run() != XR_SUCCESS) {
    return 0;
  }
  return createdHandle(*call);
}

CommandState destroying(const std::string& type, const std::string& param) {
  return {[type, param](const Fixture& f, Call& c) -> std::string {
            auto only = kOnePerSession.find(type);
            if (only != kOnePerSession.end()) {
              // The call takes the session's own, which is made anew once it
              // is gone, and so is what was made on it.
              const std::vector<std::string> madeOn = only->second;
              c.undo.push_back([&f, &c, type, madeOn] {
                if (c.result != XR_SUCCESS) {
                  return;
                }
                f.live[type] = make(f, type);
                for (const std::string& other : madeOn) {
                  destroyHandle(f, other, f.live[other]);
                  f.live[other] = make(f, other);
                }
              });
              return "";
            }
            const std::uint64_t fresh = make(f, type);
            if (fresh == 0) {
              return "a " + type + " of its own to destroy";
            }
            c.set(param, fresh);
            c.undo.push_back([&f, &c, type, fresh] {
              if (c.result != XR_SUCCESS) {
                destroyHandle(f, type, fresh);
              }
            });
            return "";
          },
          nullptr};
}

CommandState creatingTheOnly(const std::string& type) {
  return {[type](const Fixture& f, Call& c) -> std::string {
            auto it = f.live.find(type);
            if (it != f.live.end()) {
              destroyHandle(f, type, it->second);
              f.live.erase(it);
            }
            // What the call made is destroyed with the row; the session gets its own again.
            c.undo.push_back([&f, type] {
              if (f.live.count(type) == 0) {
                f.live[type] = make(f, type);
              }
            });
            return "";
          },
          nullptr};
}

// A mutable mesh of the call's own (3 vertices, 1 triangle) taken through
// `steps` of its update states: "begin" (topology being defined), "end"
// (ready), "begin vertices" (vertices being updated).
CommandState mutableMesh(std::vector<std::string> steps) {
  return {[steps](const Fixture& f, Call& c) -> std::string {
            XrTriangleMeshCreateInfoQV info{XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV};
            info.flags = XR_TRIANGLE_MESH_MUTABLE_BIT_QV;
            info.windingOrder = XR_WINDING_ORDER_CW_QV;
            info.vertexCount = 3;
            info.triangleCount = 1;
            XrTriangleMeshQV mesh = XR_NULL_HANDLE;
            const XrResult made = f.get<PFN_xrCreateTriangleMeshQV>("xrCreateTriangleMeshQV")(f.session, &info, &mesh);
            if (made != XR_SUCCESS) {
              return "a mutable mesh: " + resultName(made);
            }
            c.undo.push_back([&f, mesh] { f.get<PFN_xrDestroyTriangleMeshQV>("xrDestroyTriangleMeshQV")(mesh); });
            c.setPointer("mesh", mesh);
            for (const std::string& step : steps) {
              XrResult result = XR_ERROR_RUNTIME_FAILURE;
              std::uint32_t vertices = 0;
              if (step == "begin") {
                result = f.get<PFN_xrTriangleMeshBeginUpdateQV>("xrTriangleMeshBeginUpdateQV")(mesh);
              } else if (step == "end") {
                result = f.get<PFN_xrTriangleMeshEndUpdateQV>("xrTriangleMeshEndUpdateQV")(mesh, 3, 1);
              } else if (step == "begin vertices") {
                result = f.get<PFN_xrTriangleMeshBeginVertexBufferUpdateQV>("xrTriangleMeshBeginVertexBufferUpdateQV")(
                    mesh, &vertices);
              }
              if (result != XR_SUCCESS) {
                return "a mutable mesh, " + step + ": " + resultName(result);
              }
            }
            return "";
          },
          nullptr};
}

using Events = std::vector<std::pair<XrStructureType, std::uint64_t>>;

// The label regions of the session are as the call found them once it
// went: what it began or inserted is ended, and an end it refused is done.
// `begin` opens a region for the call first (an end needs one to close).
CommandState labels(bool begin) {
  return {[begin](const Fixture& f, Call& c) -> std::string {
            const auto beginRegion =
                f.get<PFN_xrSessionBeginDebugUtilsLabelRegionEXT>("xrSessionBeginDebugUtilsLabelRegionEXT");
            const auto endRegion = f.get<PFN_xrSessionEndDebugUtilsLabelRegionEXT>("xrSessionEndDebugUtilsLabelRegionEXT");
            const std::string command(c.signature->name);
            if (begin) {
              XrDebugUtilsLabelEXT label{XR_TYPE_DEBUG_UTILS_LABEL_EXT};
              label.labelName = "region of the row";
              const XrResult result = beginRegion(f.session, &label);
              if (result != XR_SUCCESS) {
                return "a label region begun: " + resultName(result);
              }
            }
            c.undo.push_back([&f, &c, endRegion, begin, command] {
              const bool ended = command == "xrSessionEndDebugUtilsLabelRegionEXT" && c.result == XR_SUCCESS;
              const bool added = command != "xrSessionEndDebugUtilsLabelRegionEXT" && c.result == XR_SUCCESS;
              if ((begin && !ended) || added) {
                endRegion(f.session);
              }
            });
            return "";
          },
          nullptr};
}

// The environment-depth provider of the session running for the call
// (`start`), or stopped again after a start the call made; `inFrame` also
// begins a frame for the call, ended when it goes.
CommandState depthProvider(bool start, bool inFrame) {
  return {[start, inFrame](const Fixture& f, Call& c) -> std::string {
            const auto provider = reinterpret_cast<XrEnvironmentDepthProviderVEXA>(f.live.at("XrEnvironmentDepthProviderVEXA"));
            const auto startProvider =
                f.get<PFN_xrStartEnvironmentDepthProviderVEXA>("xrStartEnvironmentDepthProviderVEXA");
            const auto stopProvider = f.get<PFN_xrStopEnvironmentDepthProviderVEXA>("xrStopEnvironmentDepthProviderVEXA");
            const std::string command(c.signature->name);
            if (start) {
              const XrResult result = startProvider(provider);
              if (result != XR_SUCCESS) {
                return "the environment-depth provider started: " + resultName(result);
              }
            }
            c.undo.push_back([&c, provider, stopProvider, start, command] {
              const bool stopped = command == "xrStopEnvironmentDepthProviderVEXA" && c.result == XR_SUCCESS;
              const bool started = command == "xrStartEnvironmentDepthProviderVEXA" && c.result == XR_SUCCESS;
              if ((start && !stopped) || started) {
                stopProvider(provider);
              }
            });
            if (inFrame) {
              XrFrameState frame{XR_TYPE_FRAME_STATE};
              XrResult result = f.get<PFN_xrWaitFrame>("xrWaitFrame")(f.session, nullptr, &frame);
              if (XR_SUCCEEDED(result)) {
                result = f.get<PFN_xrBeginFrame>("xrBeginFrame")(f.session, nullptr);
              }
              if (result != XR_SUCCESS) {
                return "a frame begun: " + resultName(result);
              }
              const XrTime time = frame.predictedDisplayTime;
              c.undo.push_back([&f, time] {
                XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
                end.displayTime = time;
                end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
                f.get<PFN_xrEndFrame>("xrEndFrame")(f.session, &end);
              });
            }
            return "";
          },
          nullptr};
}

std::uint64_t requestId(const Call& c, const char* param) {
  const auto* id = reinterpret_cast<const XrAsyncRequestIdQV*>(static_cast<std::uintptr_t>(c.args[c.index(param)].bits));
  return id != nullptr ? *id : 0;
}

// Awaits, when the call goes, the completion events of what was started for
// it (`events`, which `enter` and `held` add to) and of its own request when
// it succeeded (`completion` of the id in `param`).
void awaitWhenDone(const Fixture& f, Call& c, std::shared_ptr<Events> events, XrStructureType completion,
                   const char* param) {
  c.undo.push_back([&f, &c, events, completion, param] {
    if (c.result == XR_SUCCESS) {
      events->push_back({completion, requestId(c, param)});
    }
    if (!awaitEvents(f, *events)) {
      expect(std::string(c.signature->name) + ": the requests of its row complete", false);
    }
  });
}

// An asynchronous request (an anchor made, saved, erased, shared, a query, a
// discovery, a colocation start): its completion is awaited, so that the
// next row finds nothing started and no request of the table is still at
// work on the session when it ends.
CommandState completing(XrStructureType completion, const char* param = "requestId") {
  return {[completion, param](const Fixture& f, Call& c) -> std::string {
            awaitWhenDone(f, c, std::make_shared<Events>(), completion, param);
            return "";
          },
          nullptr};
}

// A retrieval of results: the request (`start`, through its valid call) is
// made and awaited until it completes (`completion`), and the call retrieves
// its results. A filling retrieval hands results out once, so each row gets
// a request of its own.
CommandState finishedRequest(const char* start, XrStructureType completion) {
  return {[start, completion](const Fixture& f, Call& c) -> std::string {
            auto call = baseline(f, start, false);
            const XrResult result = call ? call->run() : XR_ERROR_FUNCTION_UNSUPPORTED;
            if (result != XR_SUCCESS) {
              return std::string(start) + ": " + resultName(result);
            }
            const std::uint64_t id = requestId(*call, "requestId");
            if (!awaitEvents(f, {{completion, id}})) {
              return std::string(start) + " completes";
            }
            c.set("requestId", id);
            return "";
          },
          nullptr};
}

// A stop of a colocation request: the request is started first. The sharing
// client refuses colocation, so the runtime ends what was started as soon as
// its task has asked the client: whether it was still running when the row's
// call was refused is asked with a valid stop afterwards.
CommandState stopping(const char* start, XrStructureType started, const char* startParam, const char* stop,
                      XrStructureType stopped, const char* stopParam) {
  // The rows of a command run one after another: the events of the one running.
  auto events = std::make_shared<std::shared_ptr<Events>>();
  return {[=](const Fixture& f, Call& c) -> std::string {
            *events = std::make_shared<Events>();
            awaitWhenDone(f, c, *events, stopped, stopParam);
            auto call = baseline(f, start, false);
            const XrResult result = call ? call->run() : XR_ERROR_FUNCTION_UNSUPPORTED;
            if (result != XR_SUCCESS) {
              return std::string(start) + ": " + resultName(result);
            }
            (*events)->push_back({started, requestId(*call, startParam)});
            return "";
          },
          [=](const Fixture& f, Call&) {
            auto call = baseline(f, stop, false);
            if (!call || call->run() != XR_SUCCESS) {
              return false;
            }
            (*events)->push_back({stopped, requestId(*call, stopParam)});
            return true;
          }};
}

// A Vulkan device or instance made through the runtime by a call that
// succeeded is destroyed when the call goes: the runtime hands it to the
// application, whose to destroy it is. The devices of the table are made
// through the fixture's Vulkan instance (the one its physical device was
// handed out for), never through an instance a row made, so an instance a
// row made has no device on it when it goes. It goes with the allocator it
// was made with.
template <class Info, class Object, void (*destroy)(Object, const VkAllocationCallbacks*)>
CommandState destroyingVulkan(const char* param) {
  return {[param](const Fixture&, Call& c) -> std::string {
            c.undo.push_back([&c, param] {
              const auto* result = c.pointer<VkResult>("vulkanResult");
              const auto* info = c.pointer<Info>("createInfo");
              const auto* made = c.pointer<Object>(param);
              if (c.result == XR_SUCCESS && result != nullptr && *result == VK_SUCCESS && info != nullptr &&
                  made != nullptr && *made != VK_NULL_HANDLE) {
                destroy(*made, info->vulkanAllocator);
              }
            });
            return "";
          },
          nullptr};
}

const std::map<std::string, CommandState>& namedStates() {
  static const std::map<std::string, CommandState> states = {
      {"xrCreateVulkanDeviceKHR",
       destroyingVulkan<XrVulkanDeviceCreateInfoKHR, VkDevice, &vkDestroyDevice>("vulkanDevice")},
      {"xrCreateVulkanInstanceKHR",
       destroyingVulkan<XrVulkanInstanceCreateInfoKHR, VkInstance, &vkDestroyInstance>("vulkanInstance")},
      {"xrSessionBeginDebugUtilsLabelRegionEXT", labels(false)},
      {"xrSessionEndDebugUtilsLabelRegionEXT", labels(true)},
      {"xrSessionInsertDebugUtilsLabelEXT", labels(true)},
      {"xrStartEnvironmentDepthProviderVEXA", depthProvider(false, false)},
      {"xrStopEnvironmentDepthProviderVEXA", depthProvider(true, false)},
      {"xrAcquireEnvironmentDepthImageVEXA", depthProvider(true, true)},
      {"xrCreateVirtualKeyboardVEXA", creatingTheOnly("XrVirtualKeyboardVEXA")},
      {"xrCreateDynamicObjectTrackerVEXA", creatingTheOnly("XrDynamicObjectTrackerVEXA")},
      {"xrTriangleMeshGetVertexBufferQV", mutableMesh({})},
      {"xrTriangleMeshGetIndexBufferQV", mutableMesh({})},
      {"xrTriangleMeshBeginUpdateQV", mutableMesh({})},
      {"xrTriangleMeshEndUpdateQV", mutableMesh({"begin"})},
      {"xrTriangleMeshBeginVertexBufferUpdateQV", mutableMesh({"begin", "end"})},
      {"xrTriangleMeshEndVertexBufferUpdateQV", mutableMesh({"begin", "end", "begin vertices"})},
      {"xrCreateSpatialAnchorQV", completing(XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV)},
      {"xrSetSpaceComponentStatusQV", completing(XR_TYPE_EVENT_DATA_SPACE_SET_STATUS_COMPLETE_QV)},
      {"xrQuerySpacesQV", completing(XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV)},
      {"xrSaveSpaceQV", completing(XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_QV)},
      {"xrEraseSpaceQV", completing(XR_TYPE_EVENT_DATA_SPACE_ERASE_COMPLETE_QV)},
      {"xrShareSpacesQV", completing(XR_TYPE_EVENT_DATA_SPACE_SHARE_COMPLETE_QV)},
      {"xrSaveSpaceListQV", completing(XR_TYPE_EVENT_DATA_SPACE_LIST_SAVE_COMPLETE_QV)},
      {"xrDiscoverSpacesVEXA", completing(XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_COMPLETE_VEXA)},
      {"xrRetrieveSpaceQueryResultsQV", finishedRequest("xrQuerySpacesQV", XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV)},
      {"xrRetrieveSpaceDiscoveryResultsVEXA",
       finishedRequest("xrDiscoverSpacesVEXA", XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_COMPLETE_VEXA)},
      {"xrSaveSpacesVEXA", completing(XR_TYPE_EVENT_DATA_SPACES_SAVE_RESULT_VEXA)},
      {"xrEraseSpacesVEXA", completing(XR_TYPE_EVENT_DATA_SPACES_ERASE_RESULT_VEXA)},
      {"xrShareSpacesVEXA", completing(XR_TYPE_EVENT_DATA_SHARE_SPACES_COMPLETE_VEXA)},
      {"xrStartColocationAdvertisementVEXA",
       completing(XR_TYPE_EVENT_DATA_START_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA, "advertisementRequestId")},
      {"xrStopColocationAdvertisementVEXA",
       stopping("xrStartColocationAdvertisementVEXA", XR_TYPE_EVENT_DATA_START_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA,
                "advertisementRequestId", "xrStopColocationAdvertisementVEXA",
                XR_TYPE_EVENT_DATA_STOP_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA, "requestId")},
      {"xrStartColocationDiscoveryVEXA",
       completing(XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_COMPLETE_VEXA, "discoveryRequestId")},
      {"xrStopColocationDiscoveryVEXA",
       stopping("xrStartColocationDiscoveryVEXA", XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_COMPLETE_VEXA,
                "discoveryRequestId", "xrStopColocationDiscoveryVEXA",
                XR_TYPE_EVENT_DATA_STOP_COLOCATION_DISCOVERY_COMPLETE_VEXA, "requestId")},
  };
  return states;
}

}  // namespace

const CommandState* commandState(const std::string& command) {
  auto it = namedStates().find(command);
  if (it != namedStates().end()) {
    return &it->second;
  }
  // A destroy command of a type the table can make: xrDestroy<type without Xr>(handle).
  static std::map<std::string, CommandState> destroys;
  const CommandSignature* signature = findSignature(command);
  if (command.rfind("xrDestroy", 0) != 0 || signature == nullptr || signature->params.size() != 1 ||
      signature->params[0].kind != ParamKind::Handle) {
    return nullptr;
  }
  const std::string type(signature->params[0].base);
  if (createCommandOf(type) == nullptr || "xrDestroy" + type.substr(2) != command) {
    return nullptr;
  }
  auto made = destroys.find(command);
  if (made == destroys.end()) {
    made = destroys.emplace(command, destroying(type, std::string(signature->params[0].name))).first;
  }
  return &made->second;
}

}  // namespace tessaly::wrong_calls
