#pragma once

// An environment server of the test's own on the fixed loopback port that
// streams one known image in shared-surface mode: each eye's list announces
// one surface, filled through the shared-surface library, and every frame
// names index 0. With it, a fixture on our Vulkan application that reads back
// what a passthrough layer's style post-processor wrote.
#include <grpcpp/grpcpp.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "../compositor/vulkan_app.h"
#include "protocol/synthetic_environment.grpc.pb.h"
#include "shared_surface/shared_surface.h"

namespace tessaly {
class XrPassthroughLayerQVData;
}

namespace tessaly::test {

class SurfaceEnvironment final : public kavren::SyntheticEnvironment::Service {
 public:
  grpc::Status ConnectPassthrough(grpc::ServerContext*, const kavren::ConnectPassthroughRequest*,
                                  kavren::ConnectPassthroughResponse* response) override;
  grpc::Status StartPassthrough(grpc::ServerContext* context, const google::protobuf::Empty*,
                                grpc::ServerWriter<kavren::PassthroughFrame>* writer) override;
  grpc::Status SendEyeViews(grpc::ServerContext*, grpc::ServerReader<kavren::UpdateEyeViewRequest>* reader,
                            google::protobuf::Empty*) override;

  // The image both eyes show, RGBA rows.
  Pixels image;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<shared_surface::Surface>> surfaces_;
};

class StyledPassthroughTest : public VulkanAppTest {
 protected:
  static constexpr std::uint32_t kSide = 64;
  void SetUp() override;
  void TearDown() override;

  // Session, running passthrough and one layer of `purpose`.
  void startPassthrough(XrPassthroughLayerPurposeQV purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV,
                        const std::vector<const char*>& extensions = {});
  XrResult passthroughFrame();
  // Frames until the layer's styled image of the left eye exists (at most a
  // few seconds); its pixels, alpha included. Empty when none appeared.
  Pixels styledImage(int minimumFrames = 2);
  std::shared_ptr<XrPassthroughLayerQVData> layerRecord() const;

  template <class F>
  F xr(const char* name) {
    return command<F>(name, xrInstance_);
  }

  SurfaceEnvironment service_;
  std::unique_ptr<grpc::Server> server_;
  XrPassthroughQV passthrough_ = XR_NULL_HANDLE;
  XrPassthroughLayerQV layer_ = XR_NULL_HANDLE;
};

// The test image: a grey ramp in the top quarter, colour patches of 16 x 16
// below, and a white square on black for edges.
Pixels testPattern(std::uint32_t side);

}  // namespace tessaly::test
