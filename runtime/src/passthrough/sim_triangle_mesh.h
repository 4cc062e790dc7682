/*
 * Holds CPU copies of mesh geometry together with the state that says when they may be read, and
 * ties instances to them by weak pointers. Buffer capacity is fixed by create, while the live
 * counts come from create or endUpdate, so readers should size their copies by vertexCount and
 * indicesCount. An instance subscribes to its mesh in create and unsubscribes in onHandleDestroy;
 * in between, meshDirty tells a renderer that its own copy may be out of date.
 */
#pragma once

// Triangle meshes (XrTriangleMeshQV) and the geometry instances that place a
// mesh on a projected passthrough layer (XrGeometryInstanceQV). A mutable
// mesh moves through its update states by atomic compare-exchange, so of two
// racing begin calls exactly one wins; every successful transition tells the
// instances of the mesh that it changed.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sim_handle_data.h"

namespace tessaly {

class XrSessionData;
class XrPassthroughLayerQVData;

// The values are stored in an atomic int32, and the error logs of the begin and end calls repeat
// them as literals, so the two must stay in step. UndefinedTopology is 0 to match the initial
// value of state_.
enum class TriangleMeshState : std::int32_t {
  UndefinedTopology = 0,
  DefiningTopology = 1,
  Ready = 2,
  UpdatingMesh = 3,
  UpdatingVertices = 4,
};

class XrTriangleMeshQVData : public XrHandleData<XrTriangleMeshQV_T*, XrTriangleMeshQVData> {
 public:
  explicit XrTriangleMeshQVData(XrTriangleMeshQV handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrTriangleMeshCreateInfoQV* createInfo);
  void onHandleDestroy() override {}

  bool IsImmutable() const { return (flags_ & XR_TRIANGLE_MESH_MUTABLE_BIT_QV) == 0; }
  // A mutable mesh reports 0 here until its first endUpdate, although its capacity is already set.
  std::uint64_t vertexCount() const { return vertexCount_.load(); }
  std::uint64_t indicesCount() const { return triangleCount_.load() * 3; }
  std::size_t vertexCapacity() const { return vertices_.size(); }
  std::size_t indexCapacity() const { return indices_.size(); }
  // The vectors are resized in create and nowhere else in this class, so the pointer holds across
  // updates. Null stands for a mesh created with no vertices.
  XrVector3f* vertexData() { return vertices_.empty() ? nullptr : vertices_.data(); }
  std::uint32_t* indexData() { return indices_.empty() ? nullptr : indices_.data(); }
  std::shared_ptr<XrSessionData> sessionData() const { return session_.lock(); }
  TriangleMeshState state() const { return static_cast<TriangleMeshState>(state_.load()); }

  XrResult beginUpdate();
  XrResult endUpdate(std::uint32_t vertexCount, std::uint32_t triangleCount);
  XrResult beginVertexUpdate();
  XrResult endVertexUpdate();

  std::int32_t addChangedCallback(std::function<void()> callback);
  void removeChangedCallback(std::int32_t id);

 private:
  // Tries each (from, to) pair in order; the state seen by the first attempt
  // goes to `observed`.
  bool transition(std::initializer_list<std::pair<TriangleMeshState, TriangleMeshState>> steps,
                  std::int32_t& observed);
  void notifyChanged();

  std::weak_ptr<XrSessionData> session_;
  XrTriangleMeshFlagsQV flags_ = 0;
  std::int32_t windingOrder_ = 0;
  std::vector<XrVector3f> vertices_;
  std::vector<std::uint32_t> indices_;
  // Atomic because a renderer may read the counts while another thread ends an update.
  std::atomic<std::uint64_t> vertexCount_{0};
  std::atomic<std::uint64_t> triangleCount_{0};
  std::atomic<std::int32_t> state_{0};
  // Guards nextCallbackId_ and callbacks_.
  std::mutex callbackMutex_;
  std::int32_t nextCallbackId_ = 0;
  std::unordered_map<std::int32_t, std::function<void()>> callbacks_;
};

class XrGeometryInstanceQVData : public XrHandleData<XrGeometryInstanceQV_T*, XrGeometryInstanceQVData> {
 public:
  explicit XrGeometryInstanceQVData(XrGeometryInstanceQV handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrSessionData>& session,
                  const std::shared_ptr<XrPassthroughLayerQVData>& layer,
                  const std::shared_ptr<XrTriangleMeshQVData>& mesh, const XrGeometryInstanceCreateInfoQV* createInfo);
  XrResult setTransform(const XrGeometryInstanceTransformQV* transform);
  XrGeometryInstanceTransformQV getTransform() const;
  std::shared_ptr<XrPassthroughLayerQVData> layerData() const { return layer_.lock(); }
  std::shared_ptr<XrTriangleMeshQVData> meshData() const { return mesh_.lock(); }
  void onHandleDestroy() override;

  std::atomic<bool> transformDirty{true};
  // Set by the mesh's callback and cleared by the consumer that copies the mesh. It starts true so
  // that the first use builds buffers.
  std::atomic<bool> meshDirty{true};

 private:
  std::weak_ptr<XrPassthroughLayerQVData> layer_;
  std::weak_ptr<XrTriangleMeshQVData> mesh_;
  // Mutable so that the const getTransform can lock it.
  mutable std::mutex transformMutex_;
  XrGeometryInstanceTransformQV transform_{XR_TYPE_GEOMETRY_INSTANCE_TRANSFORM_QV};
  std::int32_t callbackId_ = 0;
  bool subscribed_ = false;
};

}  // namespace tessaly
