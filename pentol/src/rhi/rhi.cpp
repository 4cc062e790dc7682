#include "pentol/src/rhi/rhi.h"

namespace vexa::pentol::rhi {

namespace {
// Stands for no submission at all.
class NoSubmission final : public SyncPoint {
 public:
  void wait() override {}
};
}  // namespace

std::unique_ptr<SyncPoint> Rhi::recordCommands(std::function<void(Commands*)>&& callback,
                                               void* const* nativeCommandBuffers,
                                               std::size_t count) {
  CommandRecorder* recorder = beginRecording(nativeCommandBuffers, count);
  if (recorder == nullptr) {
    return std::make_unique<NoSubmission>();
  }
  std::unique_ptr<SyncPoint> point = recorder->record(std::move(callback));
  endRecording(recorder);
  return point;
}

}  // namespace vexa::pentol::rhi
