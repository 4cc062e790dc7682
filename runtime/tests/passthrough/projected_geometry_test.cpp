// Projected passthrough layers: triangle meshes placed by geometry instances
// show the passthrough image only where they cover the eye's view, and
// (0, 0, 0, 0) elsewhere. Then the records behind them: mesh update states,
// geometry instances across layers and sessions, and the teardown order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "passthrough/sim_passthrough_data.h"
#include "passthrough/sim_vulkan_post_processor.h"
#include "styled_server.h"

namespace tessaly::test {
namespace {

// A square of half-side `half` in the z = 0 plane, two triangles.
struct Quad {
  // Corner order is bottom left, bottom right, top right, top left, so the two index triples share
  // the diagonal from corner 0 to corner 2.
  std::vector<XrVector3f> vertices;
  std::vector<std::uint32_t> indices = {0, 1, 2, 0, 2, 3};
  // dx slides the square sideways without resizing it: Quad(0.1f, -0.08f) spans x from -0.18 to
  // 0.02. The tests use it to place squares beside or across each other under one shared instance
  // pose.
  explicit Quad(float half, float dx = 0.0f)
      : vertices{{-half + dx, -half, 0.0f}, {half + dx, -half, 0.0f}, {half + dx, half, 0.0f}, {-half + dx, half, 0.0f}} {}
};

// The helpers work on session_ and layer_, so a test calls startPassthrough before any of them. A
// mesh gets its geometry at creation or through define, instance places it before the eyes, and
// covered measures what the layer then shows.
class ProjectedGeometry : public StyledPassthroughTest {
 protected:
  // Hands the geometry over at creation and leaves the flags zero, which is what makes the mesh
  // refuse later updates. The pointers refer to the caller's Quad, which is often a temporary that
  // lives until the end of the calling expression.
  XrTriangleMeshQV immutableMesh(const Quad& quad) {
    XrTriangleMeshCreateInfoQV info{XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV};
    info.vertexCount = static_cast<std::uint32_t>(quad.vertices.size());
    info.vertexBuffer = quad.vertices.data();
    // Three indices make one triangle, so the six indices of a Quad give a count of 2.
    info.triangleCount = static_cast<std::uint32_t>(quad.indices.size() / 3);
    info.indexBuffer = quad.indices.data();
    XrTriangleMeshQV mesh = XR_NULL_HANDLE;
    EXPECT_EQ(xr<PFN_xrCreateTriangleMeshQV>("xrCreateTriangleMeshQV")(session_, &info, &mesh), XR_SUCCESS);
    return mesh;
  }

  // The counts given here are upper limits, not the drawn size: an update may end with fewer
  // vertices or triangles, but not with more. No geometry is passed, so the mesh has no topology
  // until an update has completed.
  XrTriangleMeshQV mutableMesh(std::uint32_t vertices, std::uint32_t triangles) {
    XrTriangleMeshCreateInfoQV info{XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV};
    info.flags = XR_TRIANGLE_MESH_MUTABLE_BIT_QV;
    info.vertexCount = vertices;
    info.triangleCount = triangles;
    XrTriangleMeshQV mesh = XR_NULL_HANDLE;
    EXPECT_EQ(xr<PFN_xrCreateTriangleMeshQV>("xrCreateTriangleMeshQV")(session_, &info, &mesh), XR_SUCCESS);
    return mesh;
  }

  // Defines a mutable mesh's geometry through one update bracket.
  void define(XrTriangleMeshQV mesh, const Quad& quad) {
    // The bracket moves the mesh from undefined topology to ready. An ASSERT that fails here
    // leaves this helper alone, and the calling test runs on.
    ASSERT_EQ(xr<PFN_xrTriangleMeshBeginUpdateQV>("xrTriangleMeshBeginUpdateQV")(mesh), XR_SUCCESS);
    XrVector3f* vertices = nullptr;
    std::uint32_t* indices = nullptr;
    ASSERT_EQ(xr<PFN_xrTriangleMeshGetVertexBufferQV>("xrTriangleMeshGetVertexBufferQV")(mesh, &vertices), XR_SUCCESS);
    ASSERT_EQ(xr<PFN_xrTriangleMeshGetIndexBufferQV>("xrTriangleMeshGetIndexBufferQV")(mesh, &indices), XR_SUCCESS);
    // The copies write four vertices and six indices into storage the runtime owns, so the mesh
    // must have been created for at least 4 vertices and 2 triangles.
    std::copy(quad.vertices.begin(), quad.vertices.end(), vertices);
    std::copy(quad.indices.begin(), quad.indices.end(), indices);
    // The counts passed at the end are the ones that become current, and they match the fixed
    // shape of a Quad.
    ASSERT_EQ(xr<PFN_xrTriangleMeshEndUpdateQV>("xrTriangleMeshEndUpdateQV")(mesh, 4, 2), XR_SUCCESS);
  }

  // Places the mesh one metre straight ahead in view space, so its position in the image does not
  // depend on where the head is. A null layer argument selects the fixture's own layer, read at
  // the time of the call.
  XrGeometryInstanceQV instance(XrTriangleMeshQV mesh, float scale = 1.0f, XrResult expect = XR_SUCCESS,
                                XrPassthroughLayerQV layer = XR_NULL_HANDLE) {
    // The space is made at the first use and shared by the later instances of the same test,
    // because it needs a running session that SetUp does not start.
    if (view_ == XR_NULL_HANDLE) view_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    XrGeometryInstanceCreateInfoQV info{XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV};
    info.layer = layer == XR_NULL_HANDLE ? layer_ : layer;
    info.mesh = mesh;
    info.baseSpace = view_;
    info.pose.orientation.w = 1.0f;
    info.pose.position = {0.0f, 0.0f, -1.0f};
    info.scale = {scale, scale, scale};
    // Starting from a value that is neither null nor a handle the runtime gave out lets a caller
    // tell a handle that was cleared from one that was not written.
    XrGeometryInstanceQV handle = reinterpret_cast<XrGeometryInstanceQV>(std::uintptr_t{1});
    EXPECT_EQ(xr<PFN_xrCreateGeometryInstanceQV>("xrCreateGeometryInstanceQV")(session_, &info, &handle), expect);
    return handle;
  }

  // Pixels of the styled image the geometry covers (alpha not zero); every
  // other pixel must be (0, 0, 0, 0) and every covered one the source's.
  int covered(const Pixels& image) {
    // An image without pixels gives 0 and checks nothing, so a test that relies on the pixel
    // checks also needs a lower bound on the result.
    int count = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const Rgba p = image.at(x, y);
        // Alpha alone decides between the two cases, and a pixel outside the geometry must then be
        // zero in its colour channels too, not merely transparent.
        if (p.a == 0) {
          EXPECT_EQ(p, (Rgba{0, 0, 0, 0})) << x << "," << y;
        } else {
          ++count;
          // Source and output are compared at the same coordinates, which works because SetUp
          // configures the passthrough resolution to the side length of the source image.
          EXPECT_PRED3(near, p, service_.image.at(x, y), 3) << x << "," << y;
        }
      }
    }
    return count;
  }

  // Gives null when the layer has no record, no post-processor or one of another type. The raw
  // pointer owns nothing, so it is good only while the layer keeps its processor.
  VulkanPostProcessor* processor() {
    auto record = layerRecord();
    return record ? dynamic_cast<VulkanPostProcessor*>(record->postProcessor().get()) : nullptr;
  }

  XrSpace view_ = XR_NULL_HANDLE;
};

TEST_F(ProjectedGeometry, QuadInFrontShowsTheSourceInsideAndNothingOutside) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  // Frames are submitted before any instance exists, so that the null swapchain below is the
  // result of missing geometry and not of missing frames.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_EQ(layerRecord()->getSubImage(0).swapchain, XR_NULL_HANDLE) << "no geometry, no image";
  instance(immutableMesh(Quad(0.2f)));
  const Pixels image = styledImage(3);
  ASSERT_EQ(image.width, kSide);
  const int inside = covered(image);
  // The limits are deliberately wide: more than 16 pixels and fewer than 2048, half of the 64 x 64
  // image. They rule out an empty image and a full-screen one without fixing the exact field of
  // view.
  EXPECT_GT(inside, 16);
  EXPECT_LT(inside, static_cast<int>(kSide * kSide / 2));
  // Straight ahead of the head: centred vertically; the left eye sees it
  // right of its image centre (the eye sits left, its view is canted).
  int minX = 1000, maxX = -1, minY = 1000, maxY = -1;
  // Collects the bounding box of the covered pixels. The start values 1000 and -1 lie outside the
  // image, so the first covered pixel replaces all four.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.at(x, y).a == 0) continue;
      minX = std::min<int>(minX, static_cast<int>(x));
      maxX = std::max<int>(maxX, static_cast<int>(x));
      minY = std::min<int>(minY, static_cast<int>(y));
      maxY = std::max<int>(maxY, static_cast<int>(y));
    }
  }
  // With rows 20 to 43 covered, for example, the middle is 31.5, which is within two pixels of 32.
  EXPECT_NEAR((minY + maxY) / 2.0, kSide / 2.0, 2.0);
  EXPECT_GE((minX + maxX) / 2.0, kSide / 2.0 - 1.0);
}

// Doubling the scale doubles both sides of the square, from 0.2 to 0.4, so the area at the same
// distance grows fourfold.
TEST_F(ProjectedGeometry, ScaleTwoCoversFourTimesTheArea) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  const XrTriangleMeshQV mesh = immutableMesh(Quad(0.1f));
  const XrGeometryInstanceQV one = instance(mesh);
  const int small = covered(styledImage(3));
  // The small instance has to go first, since instances on one layer add up; here the large one
  // would hide it, but the measurement is meant to be of one instance at a time.
  ASSERT_EQ(xr<PFN_xrDestroyGeometryInstanceQV>("xrDestroyGeometryInstanceQV")(one), XR_SUCCESS);
  instance(mesh, 2.0f);
  const int large = covered(styledImage(3));
  // Stops the test before the division when the small square covered nothing.
  ASSERT_GT(small, 0);
  // Pixel counts are rough at the edges of so small a shape, so any ratio from 3 to 5 passes.
  EXPECT_NEAR(static_cast<double>(large) / small, 4.0, 1.0);
}

TEST_F(ProjectedGeometry, TwoInstancesCoverTheirUnionAndRemovingTheLastEmptiesTheLayer) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  // The left square spans x from -0.18 to 0.02 and the right one from -0.02 to 0.18. They share a
  // strip 0.04 wide, so the union is 0.36 wide against 0.2 for one, about 1.8 times the area. That
  // is why the count must lie between one and two times leftOnly.
  const XrGeometryInstanceQV left = instance(immutableMesh(Quad(0.1f, -0.08f)));
  const int leftOnly = covered(styledImage(3));
  const XrGeometryInstanceQV right = instance(immutableMesh(Quad(0.1f, 0.08f)));
  const int both = covered(styledImage(3));
  EXPECT_GT(both, leftOnly) << "the second instance adds its own area";
  EXPECT_LT(both, 2 * leftOnly) << "and overlaps the first";
  auto destroy = xr<PFN_xrDestroyGeometryInstanceQV>("xrDestroyGeometryInstanceQV");
  ASSERT_EQ(destroy(left), XR_SUCCESS);
  // The remaining square is the right one, seen at another angle than the left, so its count may
  // differ by a quarter plus two pixels: for 100 pixels the tolerance is 27.
  EXPECT_NEAR(covered(styledImage(3)), leftOnly, leftOnly / 4 + 2) << "the other stays where it was";
  ASSERT_EQ(destroy(right), XR_SUCCESS);
  // styledImage is of no use here, as it waits for an image that must not come. Plain frames give
  // the runtime the chance to drop the old one.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_EQ(layerRecord()->getSubImage(0).swapchain, XR_NULL_HANDLE) << "no instance left: nothing shown";
}

TEST_F(ProjectedGeometry, TransformTimes) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  const XrGeometryInstanceQV handle = instance(immutableMesh(Quad(0.2f)));
  auto setTransform = xr<PFN_xrGeometryInstanceSetTransformQV>("xrGeometryInstanceSetTransformQV");
  XrGeometryInstanceTransformQV transform{XR_TYPE_GEOMETRY_INSTANCE_TRANSFORM_QV};
  transform.baseSpace = view_;
  transform.pose.orientation.w = 1.0f;
  transform.pose.position = {0.0f, 0.0f, -1.0f};
  transform.scale = {1.0f, 1.0f, 1.0f};
  transform.time = 0;  // the current time
  // Setting the same pose again at time 0 must leave the square visible, which gives the negative
  // time below a working state to change.
  ASSERT_EQ(setTransform(handle, &transform), XR_SUCCESS);
  EXPECT_GT(covered(styledImage(3)), 16);
  transform.time = -5;
  // The call itself accepts the negative time. The failure shows later, when a frame has to locate
  // the views for this instance.
  ASSERT_EQ(setTransform(handle, &transform), XR_SUCCESS);
  // Cleared after the call, so that the message counted below comes from the three frames.
  logs_.clear();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_EQ(layerRecord()->getSubImage(0).swapchain, XR_NULL_HANDLE) << "a negative time gives no image";
  EXPECT_GT(logs_.countPrefix("Failed to locate views! res = -30"), 0);
}

TEST_F(ProjectedGeometry, UpdatingOneMeshRebuildsOnlyItsInstance) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  const XrTriangleMeshQV a = mutableMesh(4, 2);
  const XrTriangleMeshQV b = mutableMesh(4, 2);
  // The two squares meet at x = 0: a covers -0.2 to 0 and b covers 0 to 0.2.
  define(a, Quad(0.1f, -0.1f));
  define(b, Quad(0.1f, 0.1f));
  instance(a);
  instance(b);
  ASSERT_EQ(styledImage(3).width, kSide);
  // Taken once an image exists, so the first uploads of both meshes are already in the number and
  // later differences come from updates alone.
  const std::uint64_t before = processor()->meshUploads();
  std::uint32_t count = 0;
  ASSERT_EQ(xr<PFN_xrTriangleMeshBeginVertexBufferUpdateQV>("xrTriangleMeshBeginVertexBufferUpdateQV")(a, &count),
            XR_SUCCESS);
  // The count reported is that of the update which define completed.
  EXPECT_EQ(count, 4u);
  // While the mesh is being updated it is not uploaded.
  ASSERT_EQ(styledImage(2).width, kSide);
  // The layer goes on showing an image during the open update, and the unchanged counter shows
  // that neither mesh was uploaded for it.
  EXPECT_EQ(processor()->meshUploads(), before);
  XrVector3f* vertices = nullptr;
  ASSERT_EQ(xr<PFN_xrTriangleMeshGetVertexBufferQV>("xrTriangleMeshGetVertexBufferQV")(a, &vertices), XR_SUCCESS);
  // Writes straight into the mesh's storage between begin and end, moving the lower left corner
  // from x = -0.2 to -0.25.
  vertices[0].x -= 0.05f;
  ASSERT_EQ(xr<PFN_xrTriangleMeshEndVertexBufferUpdateQV>("xrTriangleMeshEndVertexBufferUpdateQV")(a), XR_SUCCESS);
  ASSERT_EQ(styledImage(3).width, kSide);
  // The counter covers the whole processor, so rebuilding b as well would have given before + 2.
  EXPECT_EQ(processor()->meshUploads(), before + 1) << "only the changed mesh";
}

TEST_F(ProjectedGeometry, InstanceOnAReconstructionLayerLeavesNoHandle) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV);
  logs_.clear();
  // This refusal overwrites the out handle with null, unlike the refusal of objects from different
  // sessions, which leaves the handle as it was.
  const XrGeometryInstanceQV handle = instance(immutableMesh(Quad(0.2f)), 1.0f, XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(handle, XR_NULL_HANDLE);
  EXPECT_TRUE(logs_.contains("Creating a geometry instance on an unprojected layer won't be used"));
}

TEST_F(ProjectedGeometry, AMeshOrLayerOfAnotherSessionIsRefusedWithoutAHandle) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  const XrTriangleMeshQV ownMesh = immutableMesh(Quad(0.2f));
  // A second session of the same instance with its own passthrough, projected
  // layer and mesh.
  const XrGraphicsBindingVulkan2KHR bound = vulkan_.binding();
  XrSession other = XR_NULL_HANDLE;
  // Either outcome is accepted. A refused second session ends the test early with a check of the
  // first, and a granted one leads on to the table of mixed handles.
  const XrResult second = createSession(&bound, &other);
  if (second == XR_ERROR_LIMIT_REACHED) {
    // The runtime runs one session at a time, so no object of another live
    // session can reach this one. The refused session must leave nothing in
    // the first one's way: its own mesh still goes on its layer and is shown.
    EXPECT_EQ(other, XR_NULL_HANDLE);
    instance(ownMesh);
    EXPECT_GT(covered(styledImage(3)), 16);
    return;
  }
  ASSERT_EQ(second, XR_SUCCESS);
  XrPassthroughCreateInfoQV passthroughInfo{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  XrPassthroughQV otherPassthrough = XR_NULL_HANDLE;
  ASSERT_EQ(xr<PFN_xrCreatePassthroughQV>("xrCreatePassthroughQV")(other, &passthroughInfo, &otherPassthrough),
            XR_SUCCESS);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = otherPassthrough;
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV;
  XrPassthroughLayerQV otherLayer = XR_NULL_HANDLE;
  ASSERT_EQ(xr<PFN_xrCreatePassthroughLayerQV>("xrCreatePassthroughLayerQV")(other, &layerInfo, &otherLayer),
            XR_SUCCESS);
  const Quad quad(0.2f);
  XrTriangleMeshCreateInfoQV meshInfo{XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV};
  meshInfo.vertexCount = 4;
  meshInfo.vertexBuffer = quad.vertices.data();
  meshInfo.triangleCount = 2;
  meshInfo.indexBuffer = quad.indices.data();
  XrTriangleMeshQV otherMesh = XR_NULL_HANDLE;
  ASSERT_EQ(xr<PFN_xrCreateTriangleMeshQV>("xrCreateTriangleMeshQV")(other, &meshInfo, &otherMesh), XR_SUCCESS);
  const XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);

  // One creation call: the session it is asked in, the layer and mesh it names, and the result
  // expected. The name appears in failure messages.
  struct Case {
    const char* name;
    XrSession session;
    XrPassthroughLayerQV layer;
    XrTriangleMeshQV mesh;
    XrResult result;
  };
  // The first four rows each mix handles of the two sessions in a different way. The last takes
  // session, layer and mesh from the same one and must succeed, which shows that the mixing causes
  // the refusals and not the other parameters.
  const Case cases[] = {
      {"the other session's mesh", session_, layer_, otherMesh, XR_ERROR_VALIDATION_FAILURE},
      {"the other session's layer", session_, otherLayer, ownMesh, XR_ERROR_VALIDATION_FAILURE},
      {"asked in the other session", other, layer_, ownMesh, XR_ERROR_VALIDATION_FAILURE},
      {"the other session's mesh on its layer, asked here", session_, otherLayer, otherMesh,
       XR_ERROR_VALIDATION_FAILURE},
      {"everything of the other session", other, otherLayer, otherMesh, XR_SUCCESS},
  };
  auto create = xr<PFN_xrCreateGeometryInstanceQV>("xrCreateGeometryInstanceQV");
  for (const Case& c : cases) {
    XrGeometryInstanceCreateInfoQV info{XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV};
    info.layer = c.layer;
    info.mesh = c.mesh;
    info.baseSpace = view;
    info.pose.orientation.w = 1.0f;
    info.pose.position = {0.0f, 0.0f, -1.0f};
    info.scale = {1.0f, 1.0f, 1.0f};
    const XrGeometryInstanceQV untouched = reinterpret_cast<XrGeometryInstanceQV>(std::uintptr_t{1});
    XrGeometryInstanceQV handle = untouched;
    // The registry's count exposes a handle that was registered and then not returned, which the
    // out parameter alone would not show.
    const std::size_t before = ObjectRegistry::getInstance()->handleCount<XrGeometryInstanceQV>();
    // Cleared for each row, since every refusal logs the same text and an earlier row's message
    // would otherwise satisfy a later one.
    logs_.clear();
    EXPECT_EQ(create(c.session, &info, &handle), c.result) << c.name;
    if (c.result == XR_SUCCESS) {
      EXPECT_NE(handle, untouched) << c.name;
      EXPECT_EQ(ObjectRegistry::getInstance()->handleCount<XrGeometryInstanceQV>(), before + 1) << c.name;
      continue;
    }
    EXPECT_TRUE(logs_.contains("Geometry instance, passthrough layer and triangle mesh must be created in the same "
                               "session"))
        << c.name;
    EXPECT_EQ(handle, untouched) << c.name << ": the out handle is written only on success";
    EXPECT_EQ(ObjectRegistry::getInstance()->handleCount<XrGeometryInstanceQV>(), before) << c.name;
  }
  // Neither layer of the refused calls took a projection: this session's
  // layer still shows nothing.
  EXPECT_EQ(layerRecord()->postProcessor(), nullptr);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_EQ(layerRecord()->getSubImage(0).swapchain, XR_NULL_HANDLE);
  EXPECT_EQ(xr<PFN_xrDestroySession>("xrDestroySession")(other), XR_SUCCESS);
  // The layer was never destroyed by a call of its own, so its disappearance comes from the
  // session's destruction.
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(otherLayer), nullptr) << "gone with its session";
}

TEST_F(ProjectedGeometry, LayerDestroyedBeforeItsInstanceThenTeardownOrder) {
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  const XrTriangleMeshQV mesh = immutableMesh(Quad(0.2f));
  const XrGeometryInstanceQV first = instance(mesh);
  // The layer goes while an instance still refers to it. The instance's handle must stay valid, so
  // that the destroy call after it still succeeds.
  ASSERT_EQ(xr<PFN_xrDestroyPassthroughLayerQV>("xrDestroyPassthroughLayerQV")(layer_), XR_SUCCESS);
  EXPECT_EQ(xr<PFN_xrDestroyGeometryInstanceQV>("xrDestroyGeometryInstanceQV")(first), XR_SUCCESS);
  // A new projected layer with an instance, and a second mesh, for the teardown.
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough_;
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV;
  ASSERT_EQ(xr<PFN_xrCreatePassthroughLayerQV>("xrCreatePassthroughLayerQV")(session_, &layerInfo, &layer_),
            XR_SUCCESS);
  // Uses the new layer, because instance reads layer_ when it is called. The mesh outlived the
  // first layer and is placed a second time.
  const XrGeometryInstanceQV second = instance(mesh);
  // The first layer was destroyed before this point, so its messages stay out of the order
  // examined below.
  logs_.clear();
  endSession();
  std::vector<std::string> order;
  for (const auto& message : logs_.messages()) {
    // The prefix has 12 characters, and the type name runs from there to the colon. With the colon
    // at 28, substr(12, 16) yields XrTriangleMeshQV.
    if (message.rfind("Cleaning up ", 0) == 0) order.push_back(message.substr(12, message.find(':') - 12));
  }
  // Compares the whole list, so an extra or repeated entry fails as well as a wrong order. The
  // instance has no entry in it and is checked through its handle instead.
  EXPECT_EQ(order, (std::vector<std::string>{"XrPassthroughLayerQV", "XrTriangleMeshQV", "XrPassthroughQV"}));
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(second));
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(mesh));
}

// Mesh update states through the commands.
TEST_F(ProjectedGeometry, MeshStateMachine) {
  // The default reconstruction layer will do here, since the meshes belong to the session and
  // nothing is drawn.
  startPassthrough();
  auto begin = xr<PFN_xrTriangleMeshBeginUpdateQV>("xrTriangleMeshBeginUpdateQV");
  auto end = xr<PFN_xrTriangleMeshEndUpdateQV>("xrTriangleMeshEndUpdateQV");
  auto beginVertices = xr<PFN_xrTriangleMeshBeginVertexBufferUpdateQV>("xrTriangleMeshBeginVertexBufferUpdateQV");
  auto endVertices = xr<PFN_xrTriangleMeshEndVertexBufferUpdateQV>("xrTriangleMeshEndVertexBufferUpdateQV");
  const XrTriangleMeshQV mesh = mutableMesh(4, 2);
  std::uint32_t count = 0;
  // The call is wrapped in a function so that it runs inside the loop, after the logs are cleared,
  // and not while the table is being built.
  struct Step {
    std::function<XrResult()> call;
    XrResult result;
    const char* message;  // logged (prefix), or null
  };
  // The steps share one mesh and depend on their order. The state goes 0, then 1 at begin, 2 at
  // end(3, 1), 4 at beginVertices and back to 2 at endVertices. Refused calls do not move it:
  // after end fails with 5 and with 0 vertices, the mesh is still in state 1 and end(3, 1)
  // succeeds. Ending a vertex update gives a different error in state 0 than in state 2.
  const std::vector<Step> steps = {
      {[&] { return endVertices(mesh); }, XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV, nullptr},
      {[&] { return beginVertices(mesh, &count); }, XR_ERROR_CALL_ORDER_INVALID,
       "when beginVertexUpdate, the mesh must be in Ready (2) state, it was in state (0)"},
      {[&] { return end(mesh, 4, 2); }, XR_ERROR_CALL_ORDER_INVALID,
       "when endUpdate, the mesh must be in DefiningTopology (1) or UpdatingMesh (3) state, it was in state (0)"},
      {[&] { return begin(mesh); }, XR_SUCCESS, nullptr},
      {[&] { return begin(mesh); }, XR_ERROR_CALL_ORDER_INVALID,
       "when beginUpdate, the mesh must be in UndefinedTopology (0) or Ready (2) state, it was in state (1)"},
      {[&] { return end(mesh, 5, 2); }, XR_ERROR_VALIDATION_FAILURE,
       "vertexCount (5) cannot be grather than maximum vertex count (4), and triangleCount (2) cannot be grather "
       "than maximum triangles count (2)"},
      {[&] { return end(mesh, 0, 2); }, XR_ERROR_VALIDATION_FAILURE,
       "vertexCount and triangleCount must not be zero, cannot update mesh"},
      {[&] { return end(mesh, 3, 1); }, XR_SUCCESS, nullptr},
      {[&] { return beginVertices(mesh, &count); }, XR_SUCCESS, nullptr},
      {[&] { return begin(mesh); }, XR_ERROR_CALL_ORDER_INVALID,
       "when beginUpdate, the mesh must be in UndefinedTopology (0) or Ready (2) state, it was in state (4)"},
      {[&] { return endVertices(mesh); }, XR_SUCCESS, nullptr},
      {[&] { return endVertices(mesh); }, XR_ERROR_CALL_ORDER_INVALID,
       "when endVertexUpdate, the mesh must be in UpdatingVertices (4) state, it was in state (2)"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    logs_.clear();
    EXPECT_EQ(steps[i].call(), steps[i].result) << "step " << i;
    if (steps[i].message) {
      EXPECT_TRUE(logs_.contains(steps[i].message)) << "step " << i;
    }
  }
  // The mesh was created for 4 vertices but its update ended with 3, so the reported count is the
  // current size and not the capacity.
  EXPECT_EQ(count, 3u) << "the count of the last completed update";
  // An immutable mesh refuses all six update and buffer commands.
  Quad quad(0.1f);
  const XrTriangleMeshQV fixed = immutableMesh(quad);
  XrVector3f* vertices = nullptr;
  std::uint32_t* indices = nullptr;
  logs_.clear();
  EXPECT_EQ(xr<PFN_xrTriangleMeshGetVertexBufferQV>("xrTriangleMeshGetVertexBufferQV")(fixed, &vertices),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(xr<PFN_xrTriangleMeshGetIndexBufferQV>("xrTriangleMeshGetIndexBufferQV")(fixed, &indices),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(begin(fixed), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(end(fixed, 4, 2), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(beginVertices(fixed, &count), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(endVertices(fixed), XR_ERROR_VALIDATION_FAILURE);
  // Each refused command logs one message that starts with the command's name, so six calls give
  // six messages.
  EXPECT_EQ(logs_.countPrefix("xrTriangleMesh"), 6);
  // A mutable mesh of no vertices hands out no storage.
  const XrTriangleMeshQV empty = mutableMesh(0, 0);
  // A non-null start value shows that the successful call writes null itself.
  vertices = reinterpret_cast<XrVector3f*>(std::uintptr_t{8});
  EXPECT_EQ(xr<PFN_xrTriangleMeshGetVertexBufferQV>("xrTriangleMeshGetVertexBufferQV")(empty, &vertices), XR_SUCCESS);
  EXPECT_EQ(vertices, nullptr);
}

TEST_F(ProjectedGeometry, TwoThreadsBeginAnUpdateAndExactlyOneWins) {
  startPassthrough();
  auto begin = xr<PFN_xrTriangleMeshBeginUpdateQV>("xrTriangleMeshBeginUpdateQV");
  // Each round needs a new mesh, because the winner leaves the old one in the middle of an update.
  // Repeating raises the chance that the two calls really overlap.
  for (int round = 0; round < 20; ++round) {
    const XrTriangleMeshQV mesh = mutableMesh(4, 2);
    std::atomic<int> go{0};
    XrResult results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      // The index is captured by value, since the loop changes t while the thread runs. Everything
      // captured by reference outlives the threads, which are joined in the same round.
      threads[t] = std::thread([&, t] {
        go.fetch_add(1);
        // Both threads spin until the other has arrived, so that neither begins merely because it
        // was started first.
        while (go.load() < 2) {
        }
        results[t] = begin(mesh);
      });
    }
    // Joining comes before the results are read, which makes both writes visible here without a
    // lock.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ((results[0] == XR_SUCCESS) + (results[1] == XR_SUCCESS), 1);
    // The loser must see the order error of a mesh already being updated. Together with the line
    // above, this rules out two winners, two losers and any other error.
    EXPECT_EQ((results[0] == XR_ERROR_CALL_ORDER_INVALID) + (results[1] == XR_ERROR_CALL_ORDER_INVALID), 1);
  }
}

}  // namespace
}  // namespace tessaly::test
