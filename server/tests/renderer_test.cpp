// The passthrough renderer in this process: a GPU that comes up only on a
// later attempt still gets the scene's boxes, and a client state draws them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "passthrough_graphics.h"
#include "test_support.h"

namespace {

// The box starts at -0.5 and is 1 long on each axis, so it spans -0.5 to 0.5. With orientation w =
// 1 and no position set it sits centred on the origin, which the camera placement in the test
// relies on.
kavren::GetSpatialEntitiesResponse oneBox() {
  kavren::GetSpatialEntitiesResponse scene;
  kavren::SpatialEntity* entity = scene.add_spatialentities();
  entity->mutable_uuid()->set_value("box");
  entity->add_components()->mutable_locatable()->mutable_orientation()->set_w(1);
  auto* box = entity->add_components()->mutable_bounded3d();
  box->mutable_offset()->set_x(-0.5f);
  box->mutable_offset()->set_y(-0.5f);
  box->mutable_offset()->set_z(-0.5f);
  box->mutable_extent()->set_width(1);
  box->mutable_extent()->set_height(1);
  box->mutable_extent()->set_depth(1);
  entity->add_components()->set_semanticlabels("BED");
  return scene;
}

TEST(PassthroughRenderer, BoxesAreBuiltWhenTheGpuComesUpOnALaterAttempt) {
  ambrel_test::TempDir dir;
  std::unique_ptr<ambrel::IPassthroughGraphics> graphics = ambrel::makePassthroughGraphics();
  // No driver at first: the scene is kept for later.
  setenv("VK_ICD_FILENAMES", (dir.path() / "no_such_driver.json").c_str(), 1);
  EXPECT_FALSE(graphics->initializeVulkan());
  // The scene is handed over once, while there is no device, and is not loaded again after the
  // later attempt. The red pixel checked below can only appear if the renderer kept it.
  graphics->loadResponseIntoSpatialEntities(oneBox());
  kavren::ConnectPassthroughRequest request;
  request.mutable_resolution()->set_width(32);
  request.mutable_resolution()->set_height(24);
  EXPECT_FALSE(graphics->createClientState("ipv4:127.0.0.1:1", request));
  unsetenv("VK_ICD_FILENAMES");
  ASSERT_TRUE(graphics->initializeVulkan());
  EXPECT_TRUE(graphics->initializeVulkan());

  std::shared_ptr<ambrel::IClientState> state = graphics->createClientState("ipv4:127.0.0.1:1", request);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->setupGraphicsResources());
  // The request never set a data type, which reads back as JpgRGB, so there are no surfaces to
  // share.
  EXPECT_FALSE(state->sharedSurfaceIds());
  EXPECT_EQ(state->dataType(), kavren::JpgRGB);

  kavren::UpdateEyeViewRequest views;
  for (kavren::View* view : {views.mutable_lefteyeview(), views.mutable_righteyeview()}) {
    view->mutable_pose()->mutable_orientation()->set_w(1);
    // From z = 3 the front face at z = 0.5 is 2.5 away, so its half-width shows as 0.5 / 2.5 = 0.2
    // against tan(0.7) = 0.84 at the image edge. The box reaches about 3.8 pixels either side of x
    // = 16 and 2.9 either side of y = 12, which leaves the corner clear.
    view->mutable_pose()->mutable_position()->set_z(3);
    view->mutable_fov()->set_angleleft(-0.7f);
    view->mutable_fov()->set_angleright(0.7f);
    view->mutable_fov()->set_angleup(0.7f);
    view->mutable_fov()->set_angledown(-0.7f);
  }
  state->setLatestEyeUpdateRequest(views);
  std::uint64_t counter = 0;
  EXPECT_TRUE(state->draw(&counter));
  for (ambrel::EyeIndex eye : {ambrel::EyeIndex::left, ambrel::EyeIndex::right}) {
    int width = 0;
    int height = 0;
    const std::vector<std::uint8_t> pixels = state->getEyePixelData(eye, &width, &height);
    ASSERT_EQ(width, 32);
    ASSERT_EQ(height, 24);
    ASSERT_GE(pixels.size(), 32u * 24 * 4);
    // Rows are packed with four bytes per pixel: at(16, 12) starts at byte (12 * 32 + 16) * 4 =
    // 1600.
    auto at = [&](int x, int y) { return &pixels[(static_cast<std::size_t>(y) * 32 + x) * 4]; };
    EXPECT_GT(at(16, 12)[0], 40);  // the red box in the middle
    EXPECT_LT(at(16, 12)[1], 20);
    EXPECT_EQ(at(0, 0)[0], 0);  // the clear colour at the corner
    EXPECT_EQ(at(0, 0)[3], 0);
  }
}

}  // namespace
