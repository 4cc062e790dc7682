#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexa::pentol::rhi {

struct Point_t;  // one reflected binding of a program (see program.h)

// The kinds of queue by which GPU objects keep their last use. Every
// recording of the Vulkan implementation uses the graphics queue.
enum class QueueType : std::uint32_t { Graphics = 0 };
inline constexpr std::size_t kQueueTypeCount = 1;

// The token of one command list while it is being recorded; opaque to users.
class Commands {
 public:
  virtual ~Commands() = default;
};

// A point on the GPU timeline.
class SyncPoint {
 public:
  virtual ~SyncPoint() = default;
  // Blocks until the GPU has finished everything up to this point; returns at
  // once for a sync point that stands for no submission.
  virtual void wait() = 0;
};

// What beginRecording lends out for one recording.
class CommandRecorder {
 public:
  virtual ~CommandRecorder() = default;
  // Runs the callback on a fresh command list and queues it for submission
  // (or only records, into a caller's command buffer).
  virtual std::unique_ptr<SyncPoint> record(std::function<void(Commands*)>&& callback) = 0;
};

// Laid out like VkRect2D, VkViewport and VkExtent2D, so arrays pass unchanged.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Viewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float minDepth = 0.0f;
  float maxDepth = 1.0f;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One dependency between an earlier and a later use of a resource.
struct GpuMemoryBarrier {
  enum class Usage : std::uint32_t {
    attachment = 0,
    graphics = 1,
    shaderStage = 2,
    present = 3,
    computeWrite = 4,
    computeRead = 5,
    vertex = 6,
    indirect = 7,
    transferSrc = 8,
    transferDst = 9,
    undefined = 10,
  };

  // Program bindings, read only for Usage::shaderStage.
  const Point_t* srcBinding = nullptr;
  const Point_t* dstBinding = nullptr;
  Usage src = Usage::undefined;
  Usage dst = Usage::undefined;
  // True when the earlier use writes and the later one reads.
  bool srcWrites = true;
};

// Base of objects that carry a debug name.
class ObjectWithName {
 public:
  virtual ~ObjectWithName() = default;
  virtual void setDebugName(const std::string& name) = 0;
};

// Base of what can be bound to a program slot.
class BindableResource {
 public:
  virtual ~BindableResource() = default;
};

}  // namespace vexa::pentol::rhi
