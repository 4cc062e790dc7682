#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pentol/src/common/json_val.h"
#include "pentol/src/rhi/buffer.h"
#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

// The rendering library's device object: creates GPU objects, records
// command lists and submits them. Owned through std::shared_ptr.
//
// Calling order of one frame: any number of recordings (beginRecording,
// record, endRecording, or one recordCommands) from one or several threads;
// optionally flush and wait; advanceFrame once, from a thread that has no
// recording open.
class Rhi {
 public:
  // Capabilities, filled once at creation; read them before choosing a technique.
  bool vertexInputDynamicState = false;
  bool extendedDynamicState = false;
  bool layeredRendering = false;
  bool shaderBufferInt64Atomics = false;
  bool shaderSharedInt64Atomics = false;
  bool indexTypeUint8 = false;
  bool textureCompressionAstcHdr = false;
  bool filterMinmaxSingleComponentFormats = false;
  bool cooperativeMatrix = false;
  bool dynamicRendering = false;
  bool externalMemoryFd = false;

  virtual ~Rhi() = default;

  // The settings given at creation, including the keys creation added.
  virtual const json::JsonVal& json() const = 0;

  // A new image with its own memory (unless deferred); `external` supplies the
  // handle types of an exportable image and may be null otherwise.
  virtual std::shared_ptr<Image> createImage(const ImageLayout& layout, const Image::Usage& usage,
                                             const Memory::ExternalNativeMemory* external) = 0;
  // Wraps a native image that the caller keeps owning; null for a null handle.
  virtual std::shared_ptr<Image> importImage(const ImageLayout& layout, const Image::Usage& usage,
                                             void* nativeImage) = 0;
  virtual std::shared_ptr<Buffer> createBuffer(std::size_t size, const Buffer::Usage& usage) = 0;
  // Wraps a native buffer that the caller keeps owning.
  virtual std::shared_ptr<Buffer> importBuffer(std::size_t size, const Buffer::Usage& usage,
                                               void* nativeBuffer) = 0;
  virtual std::shared_ptr<Memory> createMemoryFromExternal(
      const Memory::ExternalNativeMemory* external, std::size_t size) = 0;
  virtual std::shared_ptr<Memory> createMemory(std::uint32_t memoryTypeIndex, std::size_t size) = 0;

  // Opens a recording (null when no recorder could be made). A non-zero count
  // records into the caller's first native command buffer, submitting nothing.
  virtual CommandRecorder* beginRecording(void* const* nativeCommandBuffers, std::size_t count) = 0;
  // Closes a recording; null is ignored.
  virtual void endRecording(CommandRecorder* recorder) = 0;
  // One call, one command list, one sync point. When no recorder can be had,
  // nothing is recorded and the sync point is empty.
  virtual std::unique_ptr<SyncPoint> recordCommands(std::function<void(Commands*)>&& callback,
                                                    void* const* nativeCommandBuffers,
                                                    std::size_t count);

  // Submits pending work, moves to the next frame slot and returns the GPU
  // busy time measured for the slot being reused, in nanoseconds.
  virtual double advanceFrame() = 0;
  // Submits everything recorded so far.
  virtual std::unique_ptr<SyncPoint> flush() = 0;
  // The device-wide sync point that every flush raises.
  virtual std::shared_ptr<SyncPoint> lastSubmission() = 0;
  // Runs once at the end of the device object's teardown.
  virtual void setDestructorCallback(std::function<void()>&& callback) = 0;
  // Fraction of GPU time busy, measured at the last advanceFrame.
  virtual double gpuUtilization() = 0;

  // Labelled regions of a command list (when debug utils are on).
  virtual void beginDebugMarker(Commands* commands, const std::string& label) = 0;
  virtual void endDebugMarker(Commands* commands) = 0;
};

}  // namespace vexa::pentol::rhi
