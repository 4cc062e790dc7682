// The unstyled pass the styles are measured against: on a Vulkan device of
// its own (the machine's first CPU device, else its first device), a
// side x side sRGB source image written into an sRGB output image by a
// full-screen draw that fetches each texel and writes it as it is, with the
// render pass, barriers and per-pass submission the styling passes use (one
// command buffer per pass, submitted and waited for, the source's descriptor
// written each time); and, on the same device, the fill of the source image
// from a frame in memory, as the runtime fills an eye image.
#pragma once

#include <memory>
#include <string>

namespace passthrough_bench {

struct PlainPassDevice;

class UnstyledPass {
 public:
  UnstyledPass();
  ~UnstyledPass();
  // Sets the device, images and pipeline up and runs a few passes; false
  // with `error` set when the device cannot do it.
  bool create(int side, std::string& error);
  // One pass; its wall time in milliseconds, and in `cpuMs` the processor
  // time of the whole process over it (the device's threads included).
  double run(double& cpuMs);
  // One fill of the source image the way the runtime fills an eye image
  // from a decoded frame: the frame's bytes copied into the mapped staging
  // buffer, the copy into the image recorded and submitted. Returns the
  // milliseconds up to the submission (what the runtime's fill figure
  // counts); `deviceMs` is the further wait until the device has finished
  // the copy.
  double fill(double& deviceMs);

 private:
  std::unique_ptr<PlainPassDevice> device_;
  int side_ = 0;
};

}  // namespace passthrough_bench
