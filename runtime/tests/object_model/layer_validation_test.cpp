// Layer validation of xrEndFrame: the table of layer checks with their exact
// results and messages, blend modes, and alpha-blended frames with passthrough.

#include <cmath>
#include <functional>

#include "compositor/sim_compositor_manager.h"
#include "om_test_support.h"
#include "passthrough/sim_passthrough_manager.h"
#include "rendering/sim_api_layer_rendering.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "sim_space_data.h"
#include "sim_swapchain_data.h"

namespace tessaly::test {
namespace {

// Each test starts from one running session with a stage space and two 64x32 swapchains, one with
// a released image and one without. The validate helpers call the layer check directly and need no
// frame. endFrame goes through wait, begin and end, so it also covers the checks made on the frame
// itself. Every helper works on session_ as it is at the time of the call.
class LayerValidationTest : public ObjectModelTest {
 protected:
  // The base set-up comes first because it makes instance_. The session follows, since the space
  // and both swapchains are created on it.
  void SetUp() override {
    ObjectModelTest::SetUp();
    session_ = runningSession(instance_);
    ASSERT_EQ((SpaceHandles::createHandle(space_, session_, XR_REFERENCE_SPACE_TYPE_STAGE,
                                                                    XrPosefImpl::identity())),
              XR_SUCCESS);
    released_ = makeSwapchain(true);
    neverReleased_ = makeSwapchain(false);
  }

  // The swapchain belongs to whatever session_ is at the time of the call, so a test that changes
  // sessions must assign session_ first. With releaseOne, one image goes through acquire, wait and
  // release, which gives validation a last released image to find.
  XrSwapchain makeSwapchain(bool releaseOne) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.width = 64;
    info.height = 32;
    // One array layer means that imageArrayIndex 0 is the sole valid index; the index cases below
    // rely on it.
    info.arraySize = info.faceCount = info.mipCount = info.sampleCount = 1;
    XrSwapchain handle = XR_NULL_HANDLE;
    EXPECT_EQ((SwapchainHandles::createHandle(handle, session_, &info, false)), XR_SUCCESS);
    if (releaseOne) {
      auto swapchain = ObjectRegistry::getInstance()->getPtr(handle);
      std::uint32_t index = 0;
      EXPECT_EQ(swapchain->acquireImage(nullptr, &index, true), XR_SUCCESS);
      EXPECT_EQ(swapchain->waitImage(nullptr), XR_SUCCESS);
      EXPECT_EQ(swapchain->releaseImage(nullptr, false), XR_SUCCESS);
    }
    return handle;
  }

  // The default rectangle covers the whole 64x32 image and the default index is the only array
  // layer, so a test passes just the part it wants to get wrong.
  XrSwapchainSubImage subImage(XrSwapchain swapchain, XrRect2Di rect = {{0, 0}, {64, 32}}, std::uint32_t index = 0) {
    XrSwapchainSubImage sub{};
    sub.swapchain = swapchain;
    sub.imageRect = rect;
    sub.imageArrayIndex = index;
    return sub;
  }

  // With the defaults this is a valid layer: an identity orientation, a position at the origin, a
  // size of 1 by 1 and zero for the fields not set. Starting from it, a test case has a single
  // fault to be refused for.
  XrCompositionLayerQuad quad(XrSwapchainSubImage sub, XrQuaternionf orientation = {0, 0, 0, 1}) {
    XrCompositionLayerQuad layer{XR_TYPE_COMPOSITION_LAYER_QUAD};
    layer.space = space_;
    layer.pose.orientation = orientation;
    layer.subImage = sub;
    layer.size = {1, 1};
    return layer;
  }

  XrResult validate(std::vector<const XrCompositionLayerBaseHeader*> layers) {
    return session_->validateLayers(layers.data(), static_cast<std::uint32_t>(layers.size()));
  }
  // The cast relies on OpenXR layer structures beginning with the fields of the base header. Only
  // the address is passed on, so the layer has to live until the call returns, which a temporary
  // argument does.
  template <class L>
  XrResult validateOne(const L& layer) {
    return validate({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)});
  }

  // Runs one whole frame on session_ and returns the result of the end alone; a failed wait or
  // begin is reported as a test failure and does not stop the frame. The caller passes in desc and
  // can read afterwards what the end put there.
  XrResult endFrame(XrEnvironmentBlendMode mode, std::vector<const XrCompositionLayerBaseHeader*> layers,
                    XrSessionData::FrameDesc& desc) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    EXPECT_EQ(session_->waitFrame(nullptr, &state), XR_SUCCESS);
    // A frame left begun by a refused end is discarded by this begin.
    EXPECT_TRUE(XR_SUCCEEDED(session_->beginFrame(nullptr)));
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    // The predicted time of this same wait is used, so the display time is not the reason for a
    // refusal.
    end.displayTime = state.predictedDisplayTime;
    end.environmentBlendMode = mode;
    end.layerCount = static_cast<std::uint32_t>(layers.size());
    end.layers = layers.data();
    return session_->endFrame(&end, desc);
  }

  // Tests assign another session here to point the helpers at it. The space and swapchains below
  // stay with the session made in SetUp.
  std::shared_ptr<XrSessionData> session_;
  XrSpace space_ = XR_NULL_HANDLE;
  XrSwapchain released_ = XR_NULL_HANDLE;
  XrSwapchain neverReleased_ = XR_NULL_HANDLE;
};

TEST_F(LayerValidationTest, QuadAndCylinderChecks) {
  struct Case {
    const char* name;
    XrCompositionLayerQuad layer;
    XrResult expected;
  };
  const XrSpace unknownSpace = handleFromValue<XrSpace>(0xDEAD);
  // A valid quad with only its space replaced, so the refusal can come from nothing else.
  XrCompositionLayerQuad unknown = quad(subImage(released_));
  unknown.space = unknownSpace;
  // A rectangle passes when offset plus extent stays within 64x32 and both extents are above zero:
  // {10, 4} with {54, 28} ends exactly at 64 and 32, and {63, 31} with {1, 1} does too, while
  // offset 1 with height 32 ends at 33 and is refused. A registered handle of another type counts
  // as an invalid swapchain handle. The array index case keeps its rectangle inside the image so
  // that the index is its only fault.
  const Case cases[] = {
      {"valid", quad(subImage(released_)), XR_SUCCESS},
      {"sub-rectangle", quad(subImage(released_, {{10, 4}, {54, 28}})), XR_SUCCESS},
      {"unregistered space", unknown, XR_ERROR_HANDLE_INVALID},
      {"half-length orientation", quad(subImage(released_), {0, 0, 0, 0.5f}), XR_ERROR_POSE_INVALID},
      {"NaN orientation", quad(subImage(released_), {0, 0, 0, std::nanf("")}), XR_ERROR_POSE_INVALID},
      {"one pixel too wide", quad(subImage(released_, {{0, 0}, {65, 32}})), XR_ERROR_SWAPCHAIN_RECT_INVALID},
      {"offset past the bottom", quad(subImage(released_, {{0, 1}, {64, 32}})), XR_ERROR_SWAPCHAIN_RECT_INVALID},
      {"negative offset", quad(subImage(released_, {{-1, 0}, {8, 8}})), XR_ERROR_SWAPCHAIN_RECT_INVALID},
      {"negative width", quad(subImage(released_, {{0, 0}, {-8, 8}})), XR_ERROR_SWAPCHAIN_RECT_INVALID},
      {"no width", quad(subImage(released_, {{0, 0}, {0, 8}})), XR_ERROR_SWAPCHAIN_RECT_INVALID},
      {"no height", quad(subImage(released_, {{8, 8}, {8, 0}})), XR_ERROR_SWAPCHAIN_RECT_INVALID},
      {"one pixel in the last corner", quad(subImage(released_, {{63, 31}, {1, 1}})), XR_SUCCESS},
      {"the session's space handle value as a swapchain",
       quad(subImage(handleFromValue<XrSwapchain>(handleValue(space_)))), XR_ERROR_HANDLE_INVALID},
      {"array index past the array", quad(subImage(released_, {{0, 0}, {8, 8}}, 1)), XR_ERROR_VALIDATION_FAILURE},
      {"never released swapchain", quad(subImage(neverReleased_)), XR_ERROR_LAYER_INVALID},
      {"unregistered swapchain", quad(subImage(handleFromValue<XrSwapchain>(0xBEEF))), XR_ERROR_HANDLE_INVALID},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(validateOne(c.layer), c.expected) << c.name;
  }
  // The log is not cleared between cases, so this looks for the line among everything the table
  // logged.
  EXPECT_TRUE(logs_.contains(formatString("%s %p not registered", "XrSpace", static_cast<void*>(unknownSpace))));

  // A cylinder is a layer of its extension: refused where the instance did not
  // enable it (this stack offers no rendering layer, so none can; the loader
  // tests composite cylinders of instances that enabled it).
  XrCompositionLayerCylinderKHR cylinder{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
  // Space, orientation and sub-image are all valid, which leaves the layer type as the thing to
  // refuse.
  cylinder.space = space_;
  cylinder.pose.orientation = {0, 0, 0, 1};
  cylinder.subImage = subImage(released_);
  // Drops the lines of the table above, so the count of 1 belongs to the cylinder alone.
  logs_.clear();
  EXPECT_EQ(validateOne(cylinder), XR_ERROR_LAYER_INVALID);
  EXPECT_EQ(logs_.count("layer 0 is of type XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR, whose extension "
                        "XR_KHR_composition_layer_cylinder the instance did not enable"),
            1);

  // The last released image must still be the newest free one.
  auto swapchain = ObjectRegistry::getInstance()->getPtr(released_);
  // makeSwapchain used image 0 and put it back behind 1 and 2, so this acquire takes image 1 while
  // image 0 stays the last one released.
  std::uint32_t index = 0;
  ASSERT_EQ(swapchain->acquireImage(nullptr, &index, true), XR_SUCCESS);
  ASSERT_EQ(swapchain->waitImage(nullptr), XR_SUCCESS);
  EXPECT_EQ(validateOne(quad(subImage(released_))), XR_SUCCESS) << "acquiring another image keeps the released one";
  // From here image 1 is the last released image, and image 0 no longer matters to validation.
  ASSERT_EQ(swapchain->releaseImage(nullptr, false), XR_SUCCESS);
  // Free images are now 2, 0, 1 with 1 released last; acquiring all three takes it again.
  for (int i = 0; i < 3; ++i) {
    // Each pass overwrites index, so after the loop it holds the image of the third acquire.
    ASSERT_EQ(swapchain->acquireImage(nullptr, &index, true), XR_SUCCESS);
  }
  // Confirms the order of the free images on which the next check rests: without image 1 in hand,
  // the refusal would show nothing about acquiring the released image.
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(validateOne(quad(subImage(released_))), XR_ERROR_LAYER_INVALID) << "the released image was acquired again";
}

// Starts from a layer that passes, breaks one field at a time and restores it before the next
// step, so each expected result has a single cause. A new step has to restore its field as well.
TEST_F(LayerValidationTest, ProjectionChecks) {
  XrCompositionLayerProjectionView views[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                               {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
  for (auto& view : views) {
    view.pose.orientation = {0, 0, 0, 1};
    // Both views may show the same swapchain; the test needs no second one.
    view.subImage = subImage(released_);
  }
  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.space = space_;
  projection.viewCount = 2;
  projection.views = views;
  EXPECT_EQ(validateOne(projection), XR_SUCCESS);

  projection.viewCount = 1;
  EXPECT_EQ(validateOne(projection), XR_ERROR_VALIDATION_FAILURE) << "one view on a two-view headset";
  // The count is put back to 2 before the array is taken away, so that the null pointer is what
  // gets refused.
  projection.viewCount = 2;
  projection.views = nullptr;
  EXPECT_EQ(validateOne(projection), XR_ERROR_VALIDATION_FAILURE) << "no views";
  projection.views = views;

  // The fault sits in the second view while the first stays valid, so a check that looked at view
  // 0 alone would not pass this test.
  views[1].pose.orientation = {0, 0, 0, 0.5f};
  EXPECT_EQ(validateOne(projection), XR_ERROR_POSE_INVALID);
  views[1].pose.orientation = {0, 0, 0, 1};
  // The images are 64 wide, so a width of 65 from offset 0 reaches one pixel too far.
  views[1].subImage.imageRect.extent.width = 65;
  EXPECT_EQ(validateOne(projection), XR_ERROR_SWAPCHAIN_RECT_INVALID);
  views[1].subImage.imageRect.extent.width = 64;

  logs_.clear();
  // The views are whole again by now, so the unregistered space is the only fault. It is not
  // restored because this is the last step.
  projection.space = handleFromValue<XrSpace>(0x1234);
  EXPECT_EQ(validateOne(projection), XR_ERROR_HANDLE_INVALID);
  // The whole list is compared, so a second line about the same refusal would fail the test too.
  EXPECT_EQ(logs_.messages(),
            std::vector<std::string>{formatString("%s %p not registered", "XrSpace", static_cast<void*>(projection.space))});
}

TEST_F(LayerValidationTest, LayerCountsArraysAndTypesOfNoEnabledExtension) {
  const XrCompositionLayerQuad valid = quad(subImage(released_));
  // All 33 entries point to the same valid quad: the count is what gets refused, and a layer may
  // appear more than once in a frame, as the accepted 32 show.
  std::vector<const XrCompositionLayerBaseHeader*> many(33, reinterpret_cast<const XrCompositionLayerBaseHeader*>(&valid));
  EXPECT_EQ(validate(many), XR_ERROR_LAYER_LIMIT_EXCEEDED);
  // Shrinks the list to exactly the limit, which is still allowed.
  many.resize(32);
  EXPECT_EQ(validate(many), XR_SUCCESS);
  // A null array is an error only when the count promises layers; with a count of 0 it is a frame
  // without layers.
  EXPECT_EQ(session_->validateLayers(nullptr, 1), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(session_->validateLayers(nullptr, 0), XR_SUCCESS);

  // Cube and equirect layers belong to extensions the runtime does not offer, so
  // no instance has them: they are refused as any other structure is, with a
  // message logged once per process.
  XrCompositionLayerCubeKHR cube{XR_TYPE_COMPOSITION_LAYER_CUBE_KHR};
  XrCompositionLayerEquirectKHR equirect{XR_TYPE_COMPOSITION_LAYER_EQUIRECT_KHR};
  // XR_TYPE_VIEW is a real structure type but not a layer, so it stands for any other structure in
  // the layer list.
  XrCompositionLayerBaseHeader other{XR_TYPE_VIEW};
  logs_.clear();
  // The valid quad comes first so that the message has to name index 1, the position of the cube,
  // and not just the start of the list.
  EXPECT_EQ(validate({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&valid),
                      reinterpret_cast<const XrCompositionLayerBaseHeader*>(&cube)}),
            XR_ERROR_LAYER_INVALID);
  EXPECT_EQ(validateOne(equirect), XR_ERROR_LAYER_INVALID);
  EXPECT_EQ(validateOne(other), XR_ERROR_LAYER_INVALID);
  // Three refusals leave one message and its notice. The equirect layer and the view structure are
  // refused with the same result but add no line.
  EXPECT_EQ(logs_.messages(),
            (std::vector<std::string>{"layer 1 is invalid type XR_TYPE_COMPOSITION_LAYER_CUBE_KHR",
                                      "The above trace will only be logged once. Repeats will not be logged"}));
}

// A passthrough layer must have no space, must have flags set and must name a registered layer of
// the same session. Each row breaks one of these rules.
TEST_F(LayerValidationTest, PassthroughLayerChecks) {
  auto* passthroughs = PassthroughService::instance();
  XrPassthroughQV passthrough = XR_NULL_HANDLE;
  ASSERT_EQ(passthroughs->createPassthrough(session_, &passthrough), XR_SUCCESS);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough;
  XrPassthroughLayerQV ownLayer = XR_NULL_HANDLE;
  ASSERT_EQ(passthroughs->createLayer(session_, &layerInfo, &ownLayer), XR_SUCCESS);

  // The second session runs on the same instance, and its layer is a registered handle. Looking up
  // the handle therefore succeeds, and only the comparison of sessions can refuse it.
  auto otherSession = runningSession(instance_);
  XrPassthroughQV otherPassthrough = XR_NULL_HANDLE;
  ASSERT_EQ(passthroughs->createPassthrough(otherSession, &otherPassthrough), XR_SUCCESS);
  // The create info is reused, so its passthrough has to be changed to the other session's before
  // the foreign layer is made.
  layerInfo.passthrough = otherPassthrough;
  XrPassthroughLayerQV foreignLayer = XR_NULL_HANDLE;
  ASSERT_EQ(passthroughs->createLayer(otherSession, &layerInfo, &foreignLayer), XR_SUCCESS);

  // An empty message means that the row must log nothing at all.
  struct Case {
    const char* name;
    XrSpace space;
    XrCompositionLayerFlags flags;
    XrPassthroughLayerQV layer;
    XrResult expected;
    std::string message;
  };
  const XrPassthroughLayerQV unknown = handleFromValue<XrPassthroughLayerQV>(0x777);
  // The text after "Met Expectation:" is the condition that led to the refusal, not the one a
  // layer must satisfy: "layer->flags == 0" is logged when the flags are zero.
  const Case cases[] = {
      {"valid", XR_NULL_HANDLE, 1, ownLayer, XR_SUCCESS, ""},
      {"with a space", space_, 1, ownLayer, XR_ERROR_VALIDATION_FAILURE, "Met Expectation: baseLayer->space != XR_NULL_HANDLE"},
      {"without flags", XR_NULL_HANDLE, 0, ownLayer, XR_ERROR_VALIDATION_FAILURE, "Met Expectation: layer->flags == 0"},
      {"unregistered layer", XR_NULL_HANDLE, 1, unknown, XR_ERROR_HANDLE_INVALID,
       formatString("%s %p not registered", "XrPassthroughLayerQV", static_cast<void*>(unknown))},
      {"another session's layer", XR_NULL_HANDLE, 1, foreignLayer, XR_ERROR_VALIDATION_FAILURE,
       "Met Expectation: passthroughLayerData->sessionData() != getDataSharedPtr()"},
  };
  for (const auto& c : cases) {
    XrCompositionLayerPassthroughQV layer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
    layer.space = c.space;
    layer.flags = c.flags;
    layer.layerHandle = c.layer;
    // Cleared for each row, since the whole list of messages is compared below.
    logs_.clear();
    EXPECT_EQ(validateOne(layer), c.expected) << c.name;
    EXPECT_EQ(logs_.messages(), c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
        << c.name;
  }
}

TEST_F(LayerValidationTest, InvertedAlphaNeedsItsExtension) {
  XrCompositionLayerQuad layer = quad(subImage(released_));
  // The message expected further down names the flag behind 0x8; the source alpha bit beside it is
  // not what gets refused.
  layer.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT | 0x8;
  XrSessionData::FrameDesc desc;
  // The braces make a list of one null pointer, so layerCount is 1 and validation does meet the
  // null entry.
  EXPECT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_OPAQUE, {nullptr}, desc), XR_ERROR_LAYER_INVALID)
      << "a null layer pointer is refused, not dereferenced";
  logs_.clear();
  EXPECT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_OPAQUE, {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)}, desc),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("Layer 0 has XR_COMPOSITION_LAYER_INVERTED_ALPHA_BIT_EXT flag, but the extension is not enabled"));

  // A failed end leaves the begun frame queued; the next begin discards it.
  XrFrameState state{XR_TYPE_FRAME_STATE};
  // Calls wait and begin directly because the endFrame helper accepts any success code, while this
  // step is about XR_FRAME_DISCARDED itself.
  ASSERT_EQ(session_->waitFrame(nullptr, &state), XR_SUCCESS);
  EXPECT_EQ(session_->beginFrame(nullptr), XR_FRAME_DISCARDED);

  auto instance = createInstance({"XR_EXT_composition_layer_inverted_alpha"});
  auto session = runningSession(instance);
  // makeSwapchain and endFrame work on session_, so it has to change before the swapchain below is
  // made and the frame is ended.
  session_ = session;
  XrSpace space = XR_NULL_HANDLE;
  ASSERT_EQ((SpaceHandles::createHandle(space, session, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                                  XrPosefImpl::identity())),
            XR_SUCCESS);
  // Space and swapchain are replaced by ones of the new session while the flags stay as they were,
  // so the same flags now pass because of the extension.
  layer.space = space;
  layer.subImage = subImage(makeSwapchain(true));
  EXPECT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_OPAQUE, {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)}, desc),
            XR_SUCCESS);
}

// Every refusal of xrEndFrame tells its cause in one error line naming the
// argument and the rule; the same refusal again (an application repeats a
// wrong frame every frame) is not logged again.
TEST_F(LayerValidationTest, EveryRefusalOfAnEndNamesItsCauseInOneLineLoggedOnce) {
  // The setting is on while the compositor is made anew and the extension's session is created,
  // then goes off again. That session can then be refused for its extension, not for a system that
  // lacks alpha blend.
  ASSERT_TRUE(ConfigurationRegistry::instance()->setValue("composition/alpha_blend_enabled"_jp, true));
  freshService<CompositorService>();
  auto withLayerExtension = runningSession(createInstance({"XR_QV_composition_layer_alpha_blend"}));
  ConfigurationRegistry::instance()->setValue("composition/alpha_blend_enabled"_jp, false);
  // Created but never begun, for the row about a session that is not running.
  auto notRunning = createSession(instance_);

  XrCompositionLayerProjectionView views[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                               {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
  for (auto& view : views) {
    view.pose.orientation = {0, 0, 0, 1};
    view.subImage = subImage(released_);
  }
  // Returns the layer by value but keeps the caller's view pointer, so the view arrays must
  // outlive the call that uses the layer.
  auto projection = [&](std::uint32_t viewCount, const XrCompositionLayerProjectionView* with) {
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = space_;
    layer.viewCount = viewCount;
    layer.views = with;
    return layer;
  };
  auto end = [&](const auto& layer, XrEnvironmentBlendMode mode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE) {
    XrSessionData::FrameDesc desc;
    return endFrame(mode, {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)}, desc);
  };
  // Through the rendering layer, which checks the end info before the session does.
  auto endThroughLayer = [&](XrTime displayTime, std::uint32_t layerCount) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    EXPECT_EQ(session_->waitFrame(nullptr, &state), XR_SUCCESS);
    EXPECT_TRUE(XR_SUCCEEDED(session_->beginFrame(nullptr)));
    XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
    info.displayTime = displayTime;
    info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    // The layers pointer stays null, so a count of 1 gives the case of a count without an array.
    // That row passes display time 1, which is above 0, to get past the time check.
    info.layerCount = layerCount;
    return XrApiLayerRendering::impl_xrEndFrame(session_->getHandle(), &info);
  };
  const void* releasedHandle = static_cast<void*>(released_);
  // Copies of the valid views with only the second one changed, so the message has to name view 1.
  XrCompositionLayerProjectionView halfLength[2] = {views[0], views[1]};
  halfLength[1].pose.orientation = {0, 0, 0, 0.5f};
  XrCompositionLayerProjectionView tooWide[2] = {views[0], views[1]};
  tooWide[1].subImage.imageRect.extent.width = 65;
  XrCompositionLayerQuad eyes = quad(subImage(released_));
  eyes.eyeVisibility = static_cast<XrEyeVisibility>(7);
  const XrCompositionLayerQuad valid = quad(subImage(released_));
  // Holds pointers to the local quad above, which must stay alive while the rows run.
  const std::vector<const XrCompositionLayerBaseHeader*> tooMany(
      33, reinterpret_cast<const XrCompositionLayerBaseHeader*>(&valid));

  // One refusal: how to cause it, the result it returns and the single error line it must log.
  struct Row {
    const char* name;
    // Kept as a function because each row is run twice. The lambdas capture locals by reference,
    // so these have to be declared before the table and outlive it.
    std::function<XrResult()> call;
    XrResult expected;
    std::string line;
    // Refusals of other kinds that come first, their lines not looked at.
    std::function<void()> before = nullptr;
  };
  // An application refused frame after frame for an orientation it keeps
  // changing: each refusal has a text of its own.
  auto orientationsRefused = [&](int frames) {
    // The steps of 1/1024 are exact in a float, so no two frames share an orientation. 300 frames
    // go from 0.25 to about 0.542. Frame 768 would reach 1, a unit quaternion that is not refused,
    // so the count has to stay well below that.
    for (int i = 0; i < frames; ++i) {
      EXPECT_EQ(validateOne(quad(subImage(released_), {0, 0, 0, 0.25f + static_cast<float>(i) / 1024.0f})),
                XR_ERROR_POSE_INVALID);
    }
  };
  // Each row needs an error line of its own, since a text logged by an earlier row would not be
  // logged again.
  const std::vector<Row> rows = {
      {"display time 0", [&] { return endThroughLayer(0, 0); }, XR_ERROR_TIME_INVALID,
       "xrEndFrame: frameEndInfo->displayTime 0 is not a display time: it must be above 0"},
      {"a layer count without layers", [&] { return endThroughLayer(1, 1); }, XR_ERROR_VALIDATION_FAILURE,
       "frameEndInfo->layers should not be nullptr"},
      {"blend mode 99",
       [&] {
         XrSessionData::FrameDesc desc;
         return endFrame(static_cast<XrEnvironmentBlendMode>(99), {}, desc);
       },
       XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED,
       "xrEndFrame: frameEndInfo->environmentBlendMode 99 is not a blend mode the system offers"},
      {"alpha blend with the alpha-blend layer extension",
       [&] {
         // The endFrame helper works on session_, so the extension's session is swapped in for one
         // call. It must be swapped back before returning, because this row runs again and later
         // rows need the first session.
         std::swap(session_, withLayerExtension);
         XrSessionData::FrameDesc desc;
         const XrResult result = endFrame(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND, {}, desc);
         std::swap(session_, withLayerExtension);
         return result;
       },
       XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED,
       "xrEndFrame: frameEndInfo->environmentBlendMode XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND is not offered while "
       "XR_QV_composition_layer_alpha_blend is enabled"},
      {"a session not running",
       [&] {
         // The end is called directly because the helper would first wait for and begin a frame,
         // which it expects to succeed.
         XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
         info.displayTime = 1;
         info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
         XrSessionData::FrameDesc desc;
         return notRunning->endFrame(&info, desc);
       },
       XR_ERROR_SESSION_NOT_RUNNING,
       formatString("xrEndFrame: session %p is not running", static_cast<void*>(notRunning->getHandle()))},
      {"33 layers",
       [&] {
         XrSessionData::FrameDesc desc;
         return endFrame(XR_ENVIRONMENT_BLEND_MODE_OPAQUE, tooMany, desc);
       },
       XR_ERROR_LAYER_LIMIT_EXCEEDED, "xrEndFrame: frameEndInfo->layerCount 33 is above the system's maxLayerCount 32"},
      {"one view for a stereo projection", [&] { return end(projection(1, views)); }, XR_ERROR_VALIDATION_FAILURE,
       "layer 0: viewCount 1 of a projection layer is not the 2 views of the view configuration"},
      {"a projection without views", [&] { return end(projection(2, nullptr)); }, XR_ERROR_VALIDATION_FAILURE,
       "layer->views should not be nullptr"},
      {"a view's orientation of half length", [&] { return end(projection(2, halfLength)); }, XR_ERROR_POSE_INVALID,
       "layer 0 view 1: pose orientation (0, 0, 0, 0.5) is not a unit quaternion"},
      {"a view's rectangle one pixel too wide", [&] { return end(projection(2, tooWide)); },
       XR_ERROR_SWAPCHAIN_RECT_INVALID,
       formatString("layer 0 view 1: imageRect offset (0, 0) extent 65x32 does not lie within the 64x32 images of "
                    "swapchain %p, with at least one pixel",
                    releasedHandle)},
      {"a quad's rectangle with a negative offset", [&] { return end(quad(subImage(released_, {{-1, 0}, {8, 8}}))); },
       XR_ERROR_SWAPCHAIN_RECT_INVALID,
       formatString("layer 0: imageRect offset (-1, 0) extent 8x8 does not lie within the 64x32 images of swapchain "
                    "%p, with at least one pixel",
                    releasedHandle)},
      {"a quad's rectangle without height", [&] { return end(quad(subImage(released_, {{8, 8}, {8, 0}}))); },
       XR_ERROR_SWAPCHAIN_RECT_INVALID,
       formatString("layer 0: imageRect offset (8, 8) extent 8x0 does not lie within the 64x32 images of swapchain "
                    "%p, with at least one pixel",
                    releasedHandle)},
      {"a quad on a swapchain with no released image", [&] { return end(quad(subImage(neverReleased_))); },
       XR_ERROR_LAYER_INVALID,
       formatString("layer 0: swapchain %p has no released image to show (none was released since it was made or "
                    "last acquired)",
                    static_cast<void*>(neverReleased_))},
      {"a quad on array layer 1 of one", [&] { return end(quad(subImage(released_, {{0, 0}, {8, 8}}, 1))); },
       XR_ERROR_VALIDATION_FAILURE,
       formatString("layer 0: imageArrayIndex 1 is beyond the 1 array layers of swapchain %p", releasedHandle)},
      {"a quad with eye visibility 7", [&] { return end(eyes); }, XR_ERROR_VALIDATION_FAILURE,
       "layer 0: eyeVisibility 7 is not an XrEyeVisibility"},
      {"a quad with a zero orientation", [&] { return end(quad(subImage(released_), {0, 0, 0, 0})); },
       XR_ERROR_POSE_INVALID, "layer 0: pose orientation (0, 0, 0, 0) is not a unit quaternion"},
      // Last: the orientations refused before it are more than the runtime remembers of one kind.
      {"a quad on array layer -1 after 300 frames of other orientations",
       [&] { return end(quad(subImage(released_, {{0, 0}, {8, 8}}, static_cast<std::uint32_t>(-1)))); },
       XR_ERROR_VALIDATION_FAILURE,
       formatString("layer 0: imageArrayIndex 4294967295 is beyond the 1 array layers of swapchain %p", releasedHandle),
       [&] { orientationsRefused(300); }},
  };
  const std::string once = "The above trace will only be logged once. Repeats will not be logged";
  // The first call must log the row's line and the notice. The second must return the same result
  // and add nothing, which shows that only the logging is held back and not the check.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) {
      row.before();
    }
    // Comes after the row's own preparation, so the lines of those refusals are not counted.
    logs_.clear();
    EXPECT_EQ(row.call(), row.expected);
    EXPECT_EQ(logs_.errors(), std::vector<std::string>{row.line});
    // Counted separately because the notice is not among the errors, which hold the refusal line
    // alone.
    EXPECT_EQ(logs_.count(once), 1);
    // The log is deliberately not cleared in between, so a repeated line would show up as a second
    // entry.
    EXPECT_EQ(row.call(), row.expected) << "again";
    EXPECT_EQ(logs_.errors(), std::vector<std::string>{row.line}) << "again";
  }
}

// Goes from a system without alpha blend to one that offers it, first with the layer extension
// enabled and then without, and follows the passthrough layer that the runtime adds to
// alpha-blended frames.
TEST_F(LayerValidationTest, BlendModesAndAlphaBlendedFramesWithPassthrough) {
  XrSessionData::FrameDesc desc;
  // The frames here carry no layers, so the blend mode is the only thing that can be refused.
  EXPECT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND, {}, desc), XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED)
      << "not offered by the system";
  EXPECT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_ADDITIVE, {}, desc), XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED);

  ASSERT_TRUE(ConfigurationRegistry::instance()->setValue("composition/alpha_blend_enabled"_jp, true));
  freshService<CompositorService>();
  // Both instances are made while the setting is on and differ only in the extension.
  auto withLayerExtension = createInstance({"XR_QV_composition_layer_alpha_blend"});
  auto plain = createInstance();
  // The setting goes off before any frame is ended, yet the frames below still pass in alpha
  // blend, so it counts by the time the instances exist and not at each frame.
  ConfigurationRegistry::instance()->setValue("composition/alpha_blend_enabled"_jp, false);

  session_ = runningSession(withLayerExtension);
  EXPECT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND, {}, desc), XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED)
      << "with the alpha-blend layer extension only opaque passes";

  session_ = runningSession(plain);
  auto* passthroughs = PassthroughService::instance();
  // The session has no passthrough until its first alpha-blended frame is ended.
  EXPECT_EQ(passthroughs->getPassthrough(session_), nullptr);
  XrPassthroughLayerQV first = XR_NULL_HANDLE;
  // Frame 0 makes the layer, frame 1 must reuse it and then has a pause refused, and frame 2 shows
  // that the refused pause did not replace the layer.
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND, {}, desc), XR_SUCCESS);
    auto passthrough = passthroughs->getPassthrough(session_);
    ASSERT_NE(passthrough, nullptr);
    // Each alpha-blended frame keeps the passthrough running (a hold of the
    // frames' own, tried again while it fails); whether it runs depends on an
    // environment server answering, which this test does not provide: the
    // layer is made either way. The application never started it.
    EXPECT_FALSE(passthrough->isEnabled());
    EXPECT_EQ(passthrough->flags(), 0u);
    ASSERT_NE(desc.passthroughLayer, XR_NULL_HANDLE);
    if (frame == 0) first = desc.passthroughLayer;
    EXPECT_EQ(desc.passthroughLayer, first) << "the layer is made once per session";
    if (frame == 1) {
      // Paused by the application, which never started it: refused as its own calls say.
      EXPECT_EQ(passthrough->setEnabled(false), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV);
    }
  }
  auto layer = ObjectRegistry::getInstance()->getPtr(first);
  ASSERT_NE(layer, nullptr);
  // The layer has to belong to the session that ends the frame, the same rule that refuses another
  // session's layer above.
  EXPECT_EQ(layer->sessionData(), session_);
  EXPECT_EQ(layer->flags(), XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV);
  EXPECT_EQ(layer->purpose(), XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV);

  // desc still holds the layer of the last alpha-blended frame, so a null handle afterwards shows
  // that the end resets the field.
  ASSERT_EQ(endFrame(XR_ENVIRONMENT_BLEND_MODE_OPAQUE, {}, desc), XR_SUCCESS);
  EXPECT_EQ(desc.passthroughLayer, XR_NULL_HANDLE) << "opaque frames carry no passthrough layer";

  // The alpha-blend passthrough goes with its session.
  ASSERT_EQ(SessionHandles::destroyHandle(session_->getHandle()), XR_SUCCESS);
  // Asks the registry for the handle, because the local pointer still keeps the layer object
  // itself alive.
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(first));
}

}  // namespace
}  // namespace tessaly::test
