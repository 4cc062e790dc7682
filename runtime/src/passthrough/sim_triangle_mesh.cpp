/*
 * Implements the state machine of triangle meshes and the geometry instances that subscribe to
 * their changes. A mesh's buffers get their full size in create; later updates move an atomic
 * state by compare-exchange, and endUpdate also publishes how much of the buffers is live. Each
 * successful step ends in notifyChanged, which runs the subscribed callbacks, and an instance's
 * callback sets its meshDirty flag. Begin and end calls must come in matching pairs: one made in
 * the wrong state logs an error and returns XR_ERROR_CALL_ORDER_INVALID without a notification.
 */
#include "passthrough/sim_triangle_mesh.h"

#include <cstring>
#include <new>

#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_data.h"

namespace tessaly {

using State = TriangleMeshState;

// Sizes both buffers for the most the mesh can hold, then takes one of two paths. An immutable
// mesh copies its data and is Ready at once; a mutable one keeps zeroed buffers and live counts of
// 0 until the first beginUpdate and endUpdate pair.
XrResult XrTriangleMeshQVData::create(const std::shared_ptr<XrSessionData>& session,
                                      const XrTriangleMeshCreateInfoQV* createInfo) {
  session_ = session;
  flags_ = createInfo->flags;
  windingOrder_ = static_cast<std::int32_t>(createInfo->windingOrder);
  try {
    vertices_.resize(createInfo->vertexCount);
    indices_.resize(static_cast<std::size_t>(createInfo->triangleCount) * 3);
  } catch (const std::bad_alloc&) {
    return XR_ERROR_OUT_OF_MEMORY;
  }
  if (IsImmutable()) {
    vertexCount_ = createInfo->vertexCount;
    triangleCount_ = createInfo->triangleCount;
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!vertices_.empty()) {
      std::memcpy(vertices_.data(), createInfo->vertexBuffer, vertices_.size() * sizeof(XrVector3f));
    }
    if (!indices_.empty()) {
      std::memcpy(indices_.data(), createInfo->indexBuffer, indices_.size() * sizeof(std::uint32_t));
    }
    state_ = static_cast<std::int32_t>(State::Ready);
  } else {
    state_ = static_cast<std::int32_t>(State::UndefinedTopology);
  }
  notifyChanged();
  return XR_SUCCESS;
}

// A failed compare-exchange writes the state it found into expected, which is where observed comes
// from. With beginUpdate on a Ready mesh (2), the first pair expects 0, fails and sets observed to
// 2; the second pair moves 2 to 3 and returns true. So observed may be set on success too.
bool XrTriangleMeshQVData::transition(std::initializer_list<std::pair<State, State>> steps, std::int32_t& observed) {
  bool first = true;
  for (const auto& [from, to] : steps) {
    std::int32_t expected = static_cast<std::int32_t>(from);
    if (state_.compare_exchange_strong(expected, static_cast<std::int32_t>(to))) {
      return true;
    }
    if (first) {
      observed = expected;
      first = false;
    }
  }
  return false;
}

XrResult XrTriangleMeshQVData::beginUpdate() {
  std::int32_t observed = -1;
  if (!transition({{State::UndefinedTopology, State::DefiningTopology}, {State::Ready, State::UpdatingMesh}},
                  observed)) {
    SIM_LOG(Error,
            "when beginUpdate, the mesh must be in UndefinedTopology (%d) or Ready (%d) state, it was in state (%d)",
            0, 2, observed);
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // Instances are marked dirty already here; a renderer that waits for Ready keeps the mark until
  // the update ends.
  notifyChanged();
  return XR_SUCCESS;
}

XrResult XrTriangleMeshQVData::endUpdate(std::uint32_t vertexCount, std::uint32_t triangleCount) {
  // The product is taken in 64 bits: 1,500,000,000 triangles need 4,500,000,000 indices, which
  // would wrap to 205,032,704 in 32 bits and could pass the check. Counts equal to the capacity
  // are accepted, and so are zeros.
  if (vertexCount > vertices_.size() || static_cast<std::uint64_t>(triangleCount) * 3 > indices_.size()) {
    SIM_LOG(Error,
            "vertexCount (%d) cannot be grather than maximum vertex count (%d), and triangleCount (%d) cannot be "
            "grather than maximum triangles count (%d)",
            static_cast<int>(vertexCount), static_cast<int>(vertices_.size()), static_cast<int>(triangleCount),
            static_cast<int>(indices_.size() / 3));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The counts are in place before the mesh reads as Ready again.
  const std::uint64_t previousVertices = vertexCount_.exchange(vertexCount);
  const std::uint64_t previousTriangles = triangleCount_.exchange(triangleCount);
  std::int32_t observed = -1;
  if (!transition({{State::DefiningTopology, State::Ready}, {State::UpdatingMesh, State::Ready}}, observed)) {
    // Puts back the counts replaced above, so a stray endUpdate does not change how much of the
    // mesh is drawn.
    vertexCount_ = previousVertices;
    triangleCount_ = previousTriangles;
    SIM_LOG(Error,
            "when endUpdate, the mesh must be in DefiningTopology (%d) or UpdatingMesh (%d) state, it was in state (%d)",
            1, 3, observed);
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  notifyChanged();
  return XR_SUCCESS;
}

// Vertex updates start from Ready alone. endVertexUpdate takes no counts, so the vertex and
// triangle counts stay as the last endUpdate or create left them.
XrResult XrTriangleMeshQVData::beginVertexUpdate() {
  std::int32_t observed = -1;
  if (!transition({{State::Ready, State::UpdatingVertices}}, observed)) {
    SIM_LOG(Error, "when beginVertexUpdate, the mesh must be in Ready (%d) state, it was in state (%d)", 2, observed);
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  notifyChanged();
  return XR_SUCCESS;
}

XrResult XrTriangleMeshQVData::endVertexUpdate() {
  std::int32_t observed = -1;
  if (!transition({{State::UpdatingVertices, State::Ready}}, observed)) {
    SIM_LOG(Error, "when endVertexUpdate, the mesh must be in UpdatingVertices (%d) state, it was in state (%d)", 4,
            observed);
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  notifyChanged();
  return XR_SUCCESS;
}

std::int32_t XrTriangleMeshQVData::addChangedCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  // Incremented first, so ids start at 1 and 0 is left as the instance's value for no
  // subscription.
  const std::int32_t id = ++nextCallbackId_;
  callbacks_[id] = std::move(callback);
  return id;
}

void XrTriangleMeshQVData::removeChangedCallback(std::int32_t id) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callbacks_.erase(id);
}

// Callbacks run with callbackMutex_ held, and std::mutex is not recursive, so a callback must not
// add or remove callbacks on the same mesh. In return, once removeChangedCallback has returned,
// the removed callback is no longer running on another thread.
void XrTriangleMeshQVData::notifyChanged() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  for (auto& [id, callback] : callbacks_) {
    callback();
  }
}

XrResult XrGeometryInstanceQVData::create(const std::shared_ptr<XrSessionData>& session,
                                          const std::shared_ptr<XrPassthroughLayerQVData>& layer,
                                          const std::shared_ptr<XrTriangleMeshQVData>& mesh,
                                          const XrGeometryInstanceCreateInfoQV* createInfo) {
  layer_ = layer;
  mesh_ = mesh;
  auto layerSession = layer ? layer->sessionData() : nullptr;
  auto meshSession = mesh ? mesh->sessionData() : nullptr;
  // The null test comes first: with session, layer and mesh all null, the comparisons alone would
  // pass. Past this point mesh is known to be non-null, which the subscription below relies on.
  if (!session || layerSession != session || meshSession != session) {
    SIM_LOG(Error, "Geometry instance, passthrough layer and triangle mesh must be created in the same session");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  {
    std::lock_guard<std::mutex> lock(transformMutex_);
    transform_ = {XR_TYPE_GEOMETRY_INSTANCE_TRANSFORM_QV};
    transform_.next = nullptr;
    transform_.baseSpace = createInfo->baseSpace;
    transform_.time = 0;
    transform_.pose = createInfo->pose;
    transform_.scale = createInfo->scale;
  }
  // The callback holds the instance weakly; the subscription also ends when
  // the handle is destroyed.
  std::weak_ptr<XrGeometryInstanceQVData> weakSelf = getDataSharedPtr();
  callbackId_ = mesh->addChangedCallback([weakSelf] {
    if (auto self = weakSelf.lock()) {
      self->meshDirty = true;
    }
  });
  subscribed_ = true;
  return XR_SUCCESS;
}

XrResult XrGeometryInstanceQVData::setTransform(const XrGeometryInstanceTransformQV* transform) {
  {
    // Keeps getTransform from copying a half-written struct on another thread.
    std::lock_guard<std::mutex> lock(transformMutex_);
    transform_ = *transform;
  }
  transformDirty = true;
  return XR_SUCCESS;
}

XrGeometryInstanceTransformQV XrGeometryInstanceQVData::getTransform() const {
  std::lock_guard<std::mutex> lock(transformMutex_);
  return transform_;
}

void XrGeometryInstanceQVData::onHandleDestroy() {
  if (subscribed_) {
    // A mesh that is already gone took its callbacks with it, so there is nothing to remove.
    if (auto mesh = mesh_.lock()) {
      mesh->removeChangedCallback(callbackId_);
    }
  }
  callbackId_ = 0;
  subscribed_ = false;
}

}  // namespace tessaly
