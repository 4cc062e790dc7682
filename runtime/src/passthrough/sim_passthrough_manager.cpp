/*
 * Keeps tables of the passthroughs, layers, triangle meshes, geometry instances and depth
 * providers that belong to XR sessions. A create call makes a handle, fetches its record from the
 * ObjectRegistry and stores it; a destroy call finds the record, destroys the handle and drops the
 * entry. Destroyed passthroughs and layers that still hold graphics resources move to the
 * session's FrameState, which onBeginFrame works off. The recursive mutex_ guards the tables and
 * those retired lists, while frameMutex serialises a session's frame work and is taken before
 * mutex_. Session teardown arrives through onDestroyHandle, which clears what is left.
 */
#include "passthrough/sim_passthrough_manager.h"

#include <algorithm>

#include "kavren_client_library/kavren_client.h"
#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_impl.h"
#include "passthrough/sim_vulkan_post_processor.h"
#include "sim_configuration_registry.h"
#include "sim_handle_impl.h"
#include "sim_service_manager.h"

namespace tessaly {

using PassthroughHandles = XrHandleImpl<XrPassthroughQV_T*, XrPassthroughQVData>;
using LayerHandles = XrHandleImpl<XrPassthroughLayerQV_T*, XrPassthroughLayerQVData>;
using MeshHandles = XrHandleImpl<XrTriangleMeshQV_T*, XrTriangleMeshQVData>;
using InstanceHandles = XrHandleImpl<XrGeometryInstanceQV_T*, XrGeometryInstanceQVData>;
using DepthProviderHandles = XrHandleImpl<XrEnvironmentDepthProviderVEXA_T*, XrEnvironmentDepthProviderVEXAData>;

std::string PassthroughManager::kqzTextureFormat() {
  return ConfigurationRegistry::instance()->getStringValue("kqz_texture_format"_jp).value_or(std::string());
}

std::string PassthroughManager::kqzProtocolVersion() {
  return ConfigurationRegistry::instance()->getStringValue("kqz_protocol_version"_jp).value_or(std::string("v2"));
}

// Width and height are read separately; a missing key or a value outside the 32-bit range becomes
// 0. Without the range test, 3000000000 would be narrowed to -1294967296. Zero and negative values
// inside the range go on to setSize unchanged.
std::pair<std::int32_t, std::int32_t> PassthroughManager::kqzPassthroughResolution() {
  auto read = [](const JsonPointer& key) {
    const std::int64_t value = ConfigurationRegistry::instance()->getIntValue(key).value_or(0);
    if (value > INT32_MAX || value < INT32_MIN) {
      return std::int32_t{0};
    }
    return static_cast<std::int32_t>(value);
  };
  return {read("kqz_passthrough_resolution/width"_jp), read("kqz_passthrough_resolution/height"_jp)};
}

// Makes a new client on each call, so a passthrough and a spatial anchor query do not share one.
std::shared_ptr<kavren::Client> PassthroughManager::createClient() {
  return std::make_shared<kavren::Client>(kEnvironmentServerTarget);
}

std::optional<std::vector<kavren::SpatialAnchor>> PassthroughManager::getKavrenSpatialAnchors() {
  return createClient()->getSpatialAnchors();
}

// Gives nothing for an empty record, a record whose session is gone, or a compositor that does not
// use Vulkan. createPassthrough then keeps the record without a graphics side instead of failing.
std::unique_ptr<XrPassthroughQVDataImpl> PassthroughManager::createImplemention(
    const std::shared_ptr<XrPassthroughQVData>& record) {
  auto session = record ? record->sessionData() : nullptr;
  if (!session || session->getCompositorApi() != GraphicsApi::Vulkan) {
    return nullptr;
  }
  return std::make_unique<XrPassthroughQVDataImplVulkan>(record);
}

// Works from the session alone, without a passthrough. Callers must expect an empty result for the
// same sessions that createImplemention turns down.
std::shared_ptr<passthrough_style::PostProcessor> PassthroughManager::createPostProcessor(
    const std::shared_ptr<XrSessionData>& session) const {
  if (!session || session->getCompositorApi() != GraphicsApi::Vulkan) {
    return nullptr;
  }
  return VulkanPostProcessor::create(session);
}

// The shared pointer is copied under the lock, so the record stays alive for the caller even if
// another thread erases the entry meanwhile. Methods that already hold mutex_ may call this
// because the mutex is recursive.
std::shared_ptr<XrPassthroughQVData> PassthroughManager::getPassthrough(
    const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = passthroughs_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == passthroughs_.end() ? nullptr : it->second;
}

// Allows one passthrough per session. The table changes only after the handle was created, so a
// failure leaves no entry behind. The new passthrough is not configured here: that is left to the
// caller, as createEnvironmentDepth shows.
XrResult PassthroughManager::createPassthrough(const std::shared_ptr<XrSessionData>& session,
                                               XrPassthroughQV* passthrough) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const OrderedWeakPtr<XrSessionData> key(session);
  if (passthroughs_.find(key) != passthroughs_.end()) {
    SIM_LOG(Error, "Met Expectation: passthroughs_.find(session) != passthroughs_.end()");
    return XR_ERROR_LIMIT_REACHED;
  }
  std::shared_ptr<kavren::Client> client = createClient();
  XrPassthroughQV handle = XR_NULL_HANDLE;
  const XrResult result = PassthroughHandles::createHandle(handle, session, client);
  if (XR_FAILED(result)) {
    return result;
  }
  auto record = ObjectRegistry::getInstance()->getPtr(handle);
  // The settings must be applied before the move into the record, which leaves `impl` empty.
  if (auto impl = createImplemention(record)) {
    impl->setTextureFormat(kavren::fromTextureFormatString(kqzTextureFormat()));
    impl->setProtocolVersion(kqzProtocolVersion());
    const auto [width, height] = kqzPassthroughResolution();
    impl->setSize(width, height);
    record->setGraphicsImpl(std::move(impl));
  }
  passthroughs_[key] = record;
  // Without this registration onDestroyHandle would not run for the session, and its entries would
  // outlive it.
  session->addDestroyObserver(this);
  *passthrough = handle;
  return XR_SUCCESS;
}

// One hold of the lock spans the lookup and the creation, so two threads cannot both find nothing
// and both create. `created` tells the caller that the passthrough is new and still has to be
// configured; on failure it is false and `passthrough` is empty.
XrResult PassthroughManager::getOrCreatePassthrough(const std::shared_ptr<XrSessionData>& session,
                                                   std::shared_ptr<XrPassthroughQVData>& passthrough, bool& created) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  created = false;
  passthrough = getPassthrough(session);
  if (passthrough) {
    return XR_SUCCESS;
  }
  XrPassthroughQV handle = XR_NULL_HANDLE;
  const XrResult result = createPassthrough(session, &handle);
  if (XR_FAILED(result)) {
    return result;
  }
  passthrough = getPassthrough(session);
  created = true;
  return XR_SUCCESS;
}

// Works in three steps: check under the lock that the record is known, destroy the handle
// unlocked, then lock again to erase and retire. Callers must not hold mutex_, because a recursive
// mutex would stay locked through the middle step.
XrResult PassthroughManager::destroyPassthrough(const std::shared_ptr<XrPassthroughQVData>& passthrough) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = passthroughs_.begin();
    for (; it != passthroughs_.end(); ++it) {
      if (it->second == passthrough) {
        break;
      }
    }
    if (it == passthroughs_.end()) {
      SIM_LOG(Error, "Met Expectation: it == passthroughs_.end()");
      return XR_ERROR_HANDLE_INVALID;
    }
  }
  // Outside the tables' lock: the record closes its server connection here.
  PassthroughHandles::destroyHandle(passthrough->getHandle());
  // The table was open to other threads while the handle went, so the iterator found earlier may
  // be stale. The entry is searched again by record, and finding none is accepted.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = passthroughs_.begin(); it != passthroughs_.end(); ++it) {
    if (it->second == passthrough) {
      passthroughs_.erase(it);
      break;
    }
  }
  // Erasing and retiring share one hold of mutex_, so no other thread can see a record with live
  // graphics in neither the table nor the retired list.
  if (auto session = passthrough->sessionData()) {
    retire(session, passthrough);
  }
  return XR_SUCCESS;
}

// A session can own several layers; they are kept in the order of their creation.
XrResult PassthroughManager::createLayer(const std::shared_ptr<XrSessionData>& session,
                                         const XrPassthroughLayerCreateInfoQV* createInfo, XrPassthroughLayerQV* layer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  XrPassthroughLayerQV handle = XR_NULL_HANDLE;
  const XrResult result = LayerHandles::createHandle(handle, session, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  layers_[OrderedWeakPtr<XrSessionData>(session)].push_back(ObjectRegistry::getInstance()->getPtr(handle));
  session->addDestroyObserver(this);
  *layer = handle;
  return XR_SUCCESS;
}

// Searches the lists of all sessions, so the caller need not know which one owns the layer.
XrResult PassthroughManager::destroyLayer(const std::shared_ptr<XrPassthroughLayerQVData>& layer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& [session, list] : layers_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == layer) {
        LayerHandles::destroyHandle(layer->getHandle());
        list.erase(it);
        // A layer with a post-processor is kept for the next onBeginFrame, so that its images are
        // released in a frame call and not on the thread that destroys the layer.
        if (auto owner = layer->sessionData()) {
          retire(owner, layer);
        }
        return XR_SUCCESS;
      }
    }
  }
  SIM_LOG(Error, "Met Expectation: it == layers_.end()");
  return XR_ERROR_HANDLE_INVALID;
}

// Returns a copy of the list, so the caller can walk it without the lock while layers are created
// or destroyed. The copy also keeps those records alive.
std::vector<std::shared_ptr<XrPassthroughLayerQVData>> PassthroughManager::getLayers(
    const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = layers_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == layers_.end() ? std::vector<std::shared_ptr<XrPassthroughLayerQVData>>{} : it->second;
}

// Returns the existing provider if the session has one; otherwise makes sure there is a
// passthrough and ties a new provider to it. The lock is dropped between the first check and the
// creation because configuring the passthrough connects to the server. A passthrough that already
// existed is not configured again.
XrResult PassthroughManager::createEnvironmentDepth(const std::shared_ptr<XrSessionData>& session,
                                                   XrEnvironmentDepthProviderVEXA* provider) {
  const OrderedWeakPtr<XrSessionData> key(session);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto it = depthProviders_.find(key); it != depthProviders_.end()) {
      *provider = it->second->getHandle();
      return XR_SUCCESS;
    }
  }
  std::shared_ptr<XrPassthroughQVData> passthrough;
  bool created = false;
  XrResult result = getOrCreatePassthrough(session, passthrough, created);
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
    return result;
  }
  if (created) {
    // Depth needs the stream: the new passthrough runs at once. Outside the
    // tables' lock: this connects to the server.
    XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
    info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
    result = passthrough->configurePassthrough(&info);
    if (XR_FAILED(result)) {
      SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
      return result;
    }
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Another thread may have added a provider while the lock was free. That late case is an error,
  // whereas a provider found by the first check is simply handed back.
  if (depthProviders_.find(key) != depthProviders_.end()) {
    SIM_LOG(Error, "Met Expectation: depthProviders_.find(session) != depthProviders_.end()");
    return XR_ERROR_LIMIT_REACHED;
  }
  XrEnvironmentDepthProviderVEXA handle = XR_NULL_HANDLE;
  result = DepthProviderHandles::createHandle(handle, session, passthrough);
  if (XR_FAILED(result)) {
    return result;
  }
  // No destroy observer is registered here, because createPassthrough already did so for the
  // session when it made the passthrough this provider uses.
  depthProviders_[key] = ObjectRegistry::getInstance()->getPtr(handle);
  *provider = handle;
  return XR_SUCCESS;
}

std::shared_ptr<XrEnvironmentDepthProviderVEXAData> PassthroughManager::getEnvironmentDepth(
    const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = depthProviders_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == depthProviders_.end() ? nullptr : it->second;
}

// Leaves the passthrough in its table, even one that createEnvironmentDepth made; it goes with
// destroyPassthrough or the session's teardown.
XrResult PassthroughManager::destroyEnvironmentDepth(
    const std::shared_ptr<XrEnvironmentDepthProviderVEXAData>& provider) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = depthProviders_.begin();
  for (; it != depthProviders_.end(); ++it) {
    if (it->second == provider) {
      break;
    }
  }
  if (it == depthProviders_.end()) {
    SIM_LOG(Error, "Met Expectation: it == depthProviders_.end()");
    return XR_ERROR_HANDLE_INVALID;
  }
  DepthProviderHandles::destroyHandle(provider->getHandle());
  depthProviders_.erase(it);
  return XR_SUCCESS;
}

XrResult PassthroughManager::createTriangleMesh(const std::shared_ptr<XrSessionData>& session,
                                                const XrTriangleMeshCreateInfoQV* createInfo, XrTriangleMeshQV* mesh) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  XrTriangleMeshQV handle = XR_NULL_HANDLE;
  const XrResult result = MeshHandles::createHandle(handle, session, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  meshes_[OrderedWeakPtr<XrSessionData>(session)].push_back(ObjectRegistry::getInstance()->getPtr(handle));
  session->addDestroyObserver(this);
  *mesh = handle;
  return XR_SUCCESS;
}

std::vector<std::shared_ptr<XrTriangleMeshQVData>> PassthroughManager::getTriangleMeshes(
    const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = meshes_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == meshes_.end() ? std::vector<std::shared_ptr<XrTriangleMeshQVData>>{} : it->second;
}

// Unlike passthroughs and layers, a mesh is not retired: the table's reference is dropped at once.
XrResult PassthroughManager::destroyMesh(const std::shared_ptr<XrTriangleMeshQVData>& mesh) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& [session, list] : meshes_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == mesh) {
        MeshHandles::destroyHandle(mesh->getHandle());
        list.erase(it);
        return XR_SUCCESS;
      }
    }
  }
  SIM_LOG(Error, "Met Expectation: it == meshes_.end()");
  return XR_ERROR_HANDLE_INVALID;
}

// Both the layer and the mesh must resolve to live records before a handle is made. Instances are
// filed under their layer, not their session, so that destroyGeometryInstances can remove a
// layer's instances together.
XrResult PassthroughManager::createGeometryInstance(const std::shared_ptr<XrSessionData>& session,
                                                    const XrGeometryInstanceCreateInfoQV* createInfo,
                                                    XrGeometryInstanceQV* instance) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto layer = ObjectRegistry::getInstance()->getPtr(createInfo->layer);
  if (!layer) {
    SIM_LOG(Error, "layer is not created");
    return XR_ERROR_HANDLE_INVALID;
  }
  auto mesh = ObjectRegistry::getInstance()->getPtr(createInfo->mesh);
  if (!mesh) {
    SIM_LOG(Error, "mesh is not created");
    return XR_ERROR_HANDLE_INVALID;
  }
  XrGeometryInstanceQV handle = XR_NULL_HANDLE;
  const XrResult result = InstanceHandles::createHandle(handle, session, layer, mesh, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  auto record = ObjectRegistry::getInstance()->getPtr(handle);
  if (layer->purpose() != XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV) {
    // Such an instance would never be drawn nor be destroyable: its handle
    // goes again at once.
    SIM_LOG(Error, "Creating a geometry instance on an unprojected layer won't be used");
    InstanceHandles::destroyHandle(handle);
    *instance = XR_NULL_HANDLE;
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // A refused projection is only logged. The instance is still filed below, since
  // destroyGeometryInstance can find it only in that table.
  if (XR_FAILED(layer->setProjection(record))) {
    SIM_LOG(Error, "Failed to set projection on passthrough layer");
  }
  geometries_[OrderedWeakPtr<XrPassthroughLayerQVData>(layer)].push_back(record);
  session->addDestroyObserver(this);
  *instance = handle;
  return XR_SUCCESS;
}

XrResult PassthroughManager::destroyGeometryInstance(const std::shared_ptr<XrGeometryInstanceQVData>& instance) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The projection is undone first, while the instance's handle still exists. If the layer is
  // already gone there is nothing to undo, and the search goes on.
  if (auto layer = instance->layerData()) {
    if (XR_FAILED(layer->unsetProjection(instance))) {
      SIM_LOG(Error, "Failed to unset projection on passthrough layer");
    }
  }
  for (auto& [layer, list] : geometries_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == instance) {
        InstanceHandles::destroyHandle(instance->getHandle());
        list.erase(it);
        return XR_SUCCESS;
      }
    }
  }
  SIM_LOG(Error, "Met Expectation: it == geometries_.end()");
  return XR_ERROR_HANDLE_INVALID;
}

// Removes the layer's instances together, without calling unsetProjection for each one. A layer
// with no instances counts as success.
XrResult PassthroughManager::destroyGeometryInstances(const std::shared_ptr<XrPassthroughLayerQVData>& layer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = geometries_.find(OrderedWeakPtr<XrPassthroughLayerQVData>(layer));
  if (it == geometries_.end()) {
    return XR_SUCCESS;
  }
  // The list is taken out of the table before any handle is destroyed, so the loop does not depend
  // on the table staying unchanged.
  auto list = std::move(it->second);
  geometries_.erase(it);
  for (const auto& instance : list) {
    if (ObjectRegistry::getInstance()->isHandleRegistered(instance->getHandle())) {
      InstanceHandles::destroyHandle(instance->getHandle());
    }
  }
  return XR_SUCCESS;
}

// Clears the session's remaining objects, dependents first: geometry instances before their layer,
// and the depth provider before the passthrough it was created with. The frame state comes last,
// because destroyPassthrough may still retire a record into it.
void PassthroughManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  const OrderedWeakPtr<XrSessionData> key(session);
  std::shared_ptr<XrPassthroughQVData> passthrough;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto layers = layers_.find(key);
    if (layers != layers_.end()) {
      auto list = std::move(layers->second);
      layers_.erase(layers);
      for (const auto& layer : list) {
        // The handle is cut to its low 32 bits to fit %x: on a 64-bit build 0x123456789 is logged
        // as 23456789.
        SIM_LOG(Warning, "Cleaning up XrPassthroughLayerQV: %x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(layer->getHandle())));
        destroyGeometryInstances(layer);
        // Handles that have already left the registry are skipped, so none is destroyed twice.
        if (ObjectRegistry::getInstance()->isHandleRegistered(layer->getHandle())) {
          LayerHandles::destroyHandle(layer->getHandle());
        }
      }
    }
    auto meshes = meshes_.find(key);
    if (meshes != meshes_.end()) {
      auto list = std::move(meshes->second);
      meshes_.erase(meshes);
      for (const auto& mesh : list) {
        SIM_LOG(Warning, "Cleaning up XrTriangleMeshQV: %x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mesh->getHandle())));
        if (ObjectRegistry::getInstance()->isHandleRegistered(mesh->getHandle())) {
          MeshHandles::destroyHandle(mesh->getHandle());
        }
      }
    }
    auto depth = depthProviders_.find(key);
    if (depth != depthProviders_.end()) {
      // Must be a copy, not a reference: destroyEnvironmentDepth takes its argument by reference
      // and erases the table entry.
      auto record = depth->second;
      SIM_LOG(Warning, "Cleaning up XrEnvironmentDepthProviderVEXA: %x",
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record->getHandle())));
      destroyEnvironmentDepth(record);
    }
    auto found = passthroughs_.find(key);
    if (found != passthroughs_.end()) {
      passthrough = found->second;
      SIM_LOG(Warning, "Cleaning up XrPassthroughQV: %x",
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(passthrough->getHandle())));
    }
  }
  // Called after the block has released mutex_, as destroyPassthrough closes the server connection
  // and must not do so under the tables' lock.
  if (passthrough) {
    destroyPassthrough(passthrough);
  }
  // No frame call follows: what the frame calls would have released goes now.
  std::shared_ptr<FrameState> state;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto it = frameStates_.find(key); it != frameStates_.end()) {
      state = it->second;
      frameStates_.erase(it);
    }
  }
  if (state) {
    // Waits for a frame call still running on this session. `state` is declared outside this
    // block, so the mutex outlives the guard even though the map entry is gone.
    std::lock_guard<std::mutex> frame(state->frameMutex);
    std::vector<std::shared_ptr<XrPassthroughQVData>> passthroughs;
    std::vector<std::shared_ptr<XrPassthroughLayerQVData>> layers;
    {
      // The lists are swapped out under mutex_, but the graphics are released without it, so other
      // sessions are not held up. The swapped-out layers are dropped at the end of this block,
      // still under frameMutex.
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      passthroughs.swap(state->passthroughs);
      layers.swap(state->layers);
    }
    for (const auto& record : passthroughs) {
      record->releaseGraphics();
    }
  }
}

// Creates the state on first use, so callers need no setup step. The map slot is tested and filled
// under mutex_, so threads asking for the same session share one state and hence one frameMutex.
std::shared_ptr<PassthroughManager::FrameState> PassthroughManager::frameState(
    const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto& state = frameStates_[OrderedWeakPtr<XrSessionData>(session)];
  if (!state) {
    state = std::make_shared<FrameState>();
    // The session's teardown drops it.
    session->addDestroyObserver(this);
  }
  return state;
}

// Keeps a destroyed record alive until its graphics are gone; one that holds none is not kept.
// Only mutex_ is taken, not frameMutex: destroyPassthrough calls this with mutex_ held, and taking
// frameMutex then would reverse the lock order of onBeginFrame and risk a deadlock.
void PassthroughManager::retire(const std::shared_ptr<XrSessionData>& session,
                                const std::shared_ptr<XrPassthroughQVData>& passthrough) {
  if (!passthrough->holdsGraphics()) {
    return;
  }
  auto state = frameState(session);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  state->passthroughs.push_back(passthrough);
}

void PassthroughManager::retire(const std::shared_ptr<XrSessionData>& session,
                                const std::shared_ptr<XrPassthroughLayerQVData>& layer) {
  // Only a post-processor holds graphics resources of a layer.
  if (!layer->postProcessor()) {
    return;
  }
  auto state = frameState(session);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  state->layers.push_back(layer);
}

// Lets a caller keep other frame work of the session out for as long as it holds the returned
// lock. It must not be called by a thread that holds mutex_, nor again by one that already has the
// lock, since frameMutex is not recursive.
std::unique_lock<std::mutex> PassthroughManager::lockFrame(const std::shared_ptr<XrSessionData>& session) {
  auto state = frameState(session);
  // The state lives as long as the session; the session outlives its frame calls.
  return std::unique_lock<std::mutex>(state->frameMutex);
}

// Checks the stream of the live passthrough, then of the retired ones, and drops what has
// finished. The whole call runs under frameMutex, while mutex_ is held only for short steps on the
// lists, so stream checks do not block the tables.
void PassthroughManager::onBeginFrame(const std::shared_ptr<XrSessionData>& session) {
  auto state = frameState(session);
  std::lock_guard<std::mutex> frame(state->frameMutex);
  if (auto passthrough = getPassthrough(session)) {
    passthrough->checkStream();
  }
  std::vector<std::shared_ptr<XrPassthroughQVData>> passthroughs;
  std::vector<std::shared_ptr<XrPassthroughLayerQVData>> layers;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Passthroughs are copied because they stay retired until holdsGraphics() turns false, which
    // may take several frames. Layers are swapped out because they are released in this very call.
    passthroughs = state->passthroughs;
    layers.swap(state->layers);
  }
  for (const auto& record : passthroughs) {
    record->checkStream();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Works on the list as it is now, not on the copy, so a passthrough retired during the checks
    // is kept for the next frame. The copy still refers to the erased records, so they are not
    // destroyed while mutex_ is held.
    auto& kept = state->passthroughs;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [](const std::shared_ptr<XrPassthroughQVData>& record) { return !record->holdsGraphics(); }),
               kept.end());
  }
  // The destroyed layers go here, in the frame call: their post-processors
  // release their images after the work already on the queue.
  layers.clear();
}

// Counts both lists, so one passthrough and two layers give 3. Unlike frameState it creates
// nothing: a session without a state gives 0.
std::size_t PassthroughManager::retiredCount(const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = frameStates_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == frameStates_.end() ? 0 : it->second->passthroughs.size() + it->second->layers.size();
}

// The raw pointer carries no ownership, so callers must not delete it.
PassthroughManager* PassthroughService::instance() {
  return ServiceManager::getInstance().getService<PassthroughService>().get();
}

}  // namespace tessaly
