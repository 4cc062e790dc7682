/*
 * Serves one fixed picture to the runtime from an in-process gRPC server and reads back from the
 * GPU what the runtime made of it. The picture and the settings are in place before the server
 * starts, and a test then opens its session, which connects as a client. Pixels travel through
 * shared surfaces, while the frame stream carries just buffer indices and a running number. On the
 * way back, frames are submitted until the left eye's output has been released, and that image is
 * copied into host memory.
 */
#include "styled_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "passthrough/sim_passthrough_data.h"
#include "port_check.h"
#include "passthrough/sim_passthrough_style.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_staging_buffer.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_configuration_registry.h"
#include "sim_handle_impl.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"

namespace tessaly::test {

// Gives each connecting client two surfaces of its own, one per eye, both holding the same
// picture. The client receives their ids alone, so the surfaces stay owned by the service for as
// long as it exists.
grpc::Status SurfaceEnvironment::ConnectPassthrough(grpc::ServerContext*, const kavren::ConnectPassthroughRequest*,
                                                    kavren::ConnectPassthroughResponse* response) {
  // The synchronous gRPC server may run handlers on several threads at once, and they share
  // surfaces_.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int eye = 0; eye < 2; ++eye) {
    auto surface = shared_surface::Surface::create(image.width, image.height, shared_surface::PixelFormat::RGBA8);
    if (!surface) return grpc::Status(grpc::StatusCode::INTERNAL, "no surface");
    // Copies the rows as one packed block of four bytes per pixel, 16384 bytes for a 64 x 64
    // image.
    std::memcpy(surface->pixels(), image.data.data(), image.data.size() * 4);
    (eye == 0 ? response->add_lefteyetextures() : response->add_righteyetextures())->set_value(surface->id());
    // The id has to be read before this move, which leaves surface null.
    surfaces_.push_back(std::move(surface));
  }
  return grpc::Status::OK;
}

grpc::Status SurfaceEnvironment::StartPassthrough(grpc::ServerContext* context, const google::protobuf::Empty*,
                                                  grpc::ServerWriter<kavren::PassthroughFrame>* writer) {
  std::uint64_t index = 0;
  // Streams until the client goes away, noticed either by the cancelled context or by a failed
  // write. Without the first check, Shutdown would have to wait on a healthy connection.
  while (!context->IsCancelled()) {
    kavren::PassthroughFrame frame;
    // The string is built from a count and a character because it must hold one zero byte; the
    // literal "\0" would convert to an empty string.
    frame.set_lefteyebuffer(std::string(1, '\0'));
    frame.set_righteyebuffer(std::string(1, '\0'));
    frame.set_frameindex(index++);
    if (!writer->Write(frame)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return grpc::Status::OK;
}

grpc::Status SurfaceEnvironment::SendEyeViews(grpc::ServerContext*,
                                              grpc::ServerReader<kavren::UpdateEyeViewRequest>* reader,
                                              google::protobuf::Empty*) {
  kavren::UpdateEyeViewRequest request;
  // Reads and drops the views until the client closes its stream. Returning sooner would end the
  // call, and the picture stays the same whatever the views say.
  while (reader->Read(&request)) {
  }
  return grpc::Status::OK;
}

Pixels testPattern(std::uint32_t side) {
  Pixels image;
  image.width = image.height = side;
  image.data.resize(static_cast<std::size_t>(side) * side);
  const Rgba patches[8] = {{200, 40, 40, 255}, {40, 200, 60, 255}, {30, 60, 220, 255}, {230, 210, 30, 255},
                           {20, 180, 190, 255}, {180, 30, 170, 255}, {120, 120, 120, 255}, {250, 140, 90, 255}};
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      Rgba& p = image.data[static_cast<std::size_t>(y) * side + x];
      if (y < side / 4) {
        // Integer arithmetic takes the ramp from 0 in the first column to 255 in the last: for a
        // side of 64, x = 32 gives 8160 / 63 = 129.
        const auto v = static_cast<std::uint8_t>(x * 255 / (side - 1));
        p = {v, v, v, 255};
      } else if (y < side * 3 / 4) {
        // Four patches lie side by side and the row of 16 pixels picks the upper or lower four: x
        // = 40, y = 35 gives 1 * 4 + 2 = 6, the grey one. The table has eight entries, so the row
        // part may be 0 or 1, as it is for a side of 64.
        p = patches[((y - side / 4) / 16) * 4 + (x / 16) % 4];
      } else {
        const bool white = x >= side / 4 && x < side * 3 / 4;
        p = white ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
      }
    }
  }
  return image;
}

void StyledPassthroughTest::SetUp() {
  VulkanAppTest::SetUp();
  TESSALY_ASSERT_PORT_FREE(33792);
  setSetting("kqz_texture_format", "gpu_handle");
  ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/width"_jp, kSide);
  ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/height"_jp, kSide);
  // Must precede the start of the server, because the connect handler reads the picture's size and
  // pixels.
  service_.image = testPattern(kSide);
  grpc::ServerBuilder builder;
  int port = 0;
  // The port alone: another server sharing it would take clients.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:33792", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  // gRPC reports the bound port through the pointer given above, and the initial 0 remains if
  // binding fails.
  ASSERT_TRUE(server_ && port == 33792) << "port 33792 is busy";
}

void StyledPassthroughTest::TearDown() {
  // The session ends while the server still answers, so the client side closes first. A test that
  // ended its session itself gets here with none left.
  endSession();
  // Calls still open after two seconds are cancelled, which also ends the frame loop. The pointer
  // is null when SetUp stopped early, as gtest runs TearDown even then.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  setSetting("kqz_texture_format", "");
  // The registry is shared by the whole process, so the resolution is reset at the path above the
  // width and height set in SetUp.
  ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution"_jp, nlohmann::json());
  VulkanAppTest::TearDown();
}

void StyledPassthroughTest::startPassthrough(XrPassthroughLayerPurposeQV purpose,
                                             const std::vector<const char*>& extensions) {
  std::vector<const char*> all = {"XR_QV_passthrough", "XR_VEXA_passthrough_color_lut", "XR_QV_triangle_mesh"};
  all.insert(all.end(), extensions.begin(), extensions.end());
  startSession(all);
  XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  // The passthrough runs from its creation, so no separate start call is needed before the first
  // frame.
  info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
  ASSERT_EQ(xr<PFN_xrCreatePassthroughQV>("xrCreatePassthroughQV")(session_, &info, &passthrough_), XR_SUCCESS);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough_;
  layerInfo.purpose = purpose;
  ASSERT_EQ(xr<PFN_xrCreatePassthroughLayerQV>("xrCreatePassthroughLayerQV")(session_, &layerInfo, &layer_),
            XR_SUCCESS);
}

XrResult StyledPassthroughTest::passthroughFrame() {
  XrCompositionLayerPassthroughQV layer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
  layer.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT | XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT;
  layer.layerHandle = layer_;
  // The layer structure is a local, so its address is good only during this call.
  return frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)});
}

std::shared_ptr<XrPassthroughLayerQVData> StyledPassthroughTest::layerRecord() const {
  return ObjectRegistry::getInstance()->getPtr(layer_);
}

// Returns the left eye's latest released image, or an empty one if none was released within 200
// frames.
Pixels StyledPassthroughTest::styledImage(int minimumFrames) {
  Pixels pixels;
  std::shared_ptr<XrSwapchainData> output;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(passthroughFrame(), XR_SUCCESS);
    auto record = layerRecord();
    auto processor = record ? record->postProcessor() : nullptr;
    output = processor ? processor->outputSwapchain(0) : nullptr;
    // Counts down only on frames that find a released image: with a minimum of 3 and the first
    // release seen at frame 5, the loop stops at frame 7. When an image already exists, the count
    // makes new frames pass, so a change made just before the call can reach the result.
    if (output && output->getLastReleasedImageIndex() >= 0 && --minimumFrames <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!output || output->getLastReleasedImageIndex() < 0) return pixels;
  auto session = ObjectRegistry::getInstance()->getPtr(session_);
  auto bundle = session->getCompositorBundle<VulkanBundle>();
  auto images = std::dynamic_pointer_cast<VulkanRhiSwapchain>(output->compositorSwapchain());
  const VkImage image = images->image(static_cast<std::uint32_t>(output->getLastReleasedImageIndex()));
  pixels.width = output->width();
  pixels.height = output->height();
  pixels.data.resize(static_cast<std::size_t>(pixels.width) * pixels.height);
  StagingBuffer buffer;
  // Host-coherent memory lets the mapped pointer be read without an explicit invalidate.
  EXPECT_EQ(buffer.create(bundle, pixels.data.size() * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
            VK_SUCCESS);
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkCommandBuffer commands = beginSingleTimeCommands(*bundle);
  imageMemoryBarrier(commands, image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, range);
  copyImageToBuffer(commands, image, buffer.buffer(), pixels.width, pixels.height);
  // Returns the image to the layout it was found in, which the first barrier of the next read-back
  // names as its old layout.
  imageMemoryBarrier(commands, image, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, range);
  endSingleTimeCommands(*bundle, commands);
  // Reads the mapped memory only after the command buffer has been ended and submitted, since the
  // copy into it runs on the GPU.
  std::memcpy(pixels.data.data(), buffer.mapped(), pixels.data.size() * 4);
  return pixels;
}

}  // namespace tessaly::test
