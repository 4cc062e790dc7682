/*
 * Loads compiled test shaders and gives drawing tests a small target to render into and read back.
 * ShaderFileLoader and loadProgram both get their code from shaderCode. A ColourTarget is used in
 * a fixed order: begin, draw, end, then submit the commands and wait, and only then pixels,
 * because end merely records the copy into the read-back buffer.
 */
#include "vk_test_shaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace pentol_test {

using namespace vexa::pentol::rhi;

// A file that cannot be opened gives an empty vector, which loadAsset reports as null. The bytes
// are copied into 32-bit words because SPIR-V is a stream of aligned words.
std::vector<std::uint32_t> shaderCode(const std::string& fileName) {
  std::ifstream file(std::string(PENTOL_TEST_SHADER_DIR) + "/" + fileName, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

std::unique_ptr<vexa::pentol::Asset> ShaderFileLoader::loadAsset(const std::string& name) {
  std::lock_guard<std::mutex> lock(lock_);
  requested_.push_back(name);
  std::vector<std::uint32_t> code = shaderCode(name);
  if (code.empty()) {
    return nullptr;
  }
  // Moved into the loader first, so the pointer given to the asset stays good for as long as the
  // loader lives.
  loaded_.push_back(std::move(code));
  return vexa::pentol::Asset::createFromMemory(loaded_.back().data(), loaded_.back().size() * 4);
}

std::vector<std::string> ShaderFileLoader::requested() {
  std::lock_guard<std::mutex> lock(lock_);
  return requested_;
}

std::shared_ptr<Program> loadProgram(Rhi& rhi, Program::Type type,
                                     const std::vector<std::string>& files,
                                     const std::vector<Program::Resource>& dynamics) {
  std::vector<std::vector<std::uint32_t>> codes;
  std::vector<const void*> pointers;
  std::vector<std::size_t> lengths;
  for (const std::string& file : files) {
    codes.push_back(shaderCode(file));
  }
  for (const auto& code : codes) {
    pointers.push_back(code.data());
    lengths.push_back(code.size() * 4);
  }
  // The pointers refer to the local codes, which stays alive until get() has returned. Lengths are
  // in bytes, not words.
  return rhi.loadProgram(type, pointers, lengths, dynamics).get();
}

ColourTarget::ColourTarget(Rhi& rhi, std::int32_t w, std::int32_t h, ImageFormat format)
    : width(w), height(h) {
  Image::Usage usage;
  usage.attachment = true;
  usage.transfer = true;
  const ImageLayout layout{format, w, h, 0, 1, 1, 1};
  image = rhi.createImage(layout, usage, nullptr);
  view = image->createView(Image::View::Type2D, {0, 1}, {0, 1});
  auto builder = rhi.createRenderPassBuilder();
  const std::uint32_t colour = builder->addColorAttachment(layout, LoadOp::Clear, StoreOp::Store);
  builder->nextSubpass();
  builder->addColorOutput(colour);
  renderPass = builder->build();
  framebuffer = rhi.createFramebuffer(renderPass, {view}, w, h);
  Buffer::Usage host;
  host.hostAccess = true;
  // Four bytes per pixel, so 64 by 32 needs 8192; pixels() relies on the same size, whatever
  // format was passed.
  readBack = rhi.createBuffer(static_cast<std::size_t>(w * h * 4), host);
}

RenderPass_t* ColourTarget::begin(Commands* commands, std::array<float, 4> clear) {
  RenderPass_t* pass = framebuffer->beginRendering(commands, {}, {});
  ClearValues value{};
  std::memcpy(value.color, clear.data(), sizeof value.color);
  framebuffer->nextSubpass(pass, {}, {value});
  framebuffer->setViewport(pass);
  framebuffer->setScissor(pass);
  return pass;
}

void ColourTarget::end(Commands* commands, RenderPass_t* pass) {
  framebuffer->endRendering(pass);
  // Orders the copy after the pass's colour writes; without it the copy could read pixels that are
  // not finished.
  image->insertMemoryBarrier(commands, {nullptr, nullptr, GpuMemoryBarrier::Usage::attachment,
                                        GpuMemoryBarrier::Usage::transferSrc, true});
  BufferImageCopyRange range;
  range.image.width = static_cast<std::uint32_t>(width);
  range.image.height = static_cast<std::uint32_t>(height);
  image->copyToBuffer(commands, readBack, &range, 1);
}

std::vector<std::uint32_t> ColourTarget::pixels() {
  auto mapping = readBack->map({0, Buffer::Region::kEnd});
  // Makes the GPU's writes visible to the CPU before reading. In the default format opaque red
  // reads as 0xff0000ff.
  mapping->invalidate({0, Buffer::Region::kEnd});
  std::vector<std::uint32_t> words(static_cast<std::size_t>(width * height));
  std::memcpy(words.data(), mapping->address, words.size() * 4);
  return words;
}

// Null bytes leave the contents unwritten, and a failed creation returns null. The flush makes the
// bytes visible to the GPU where memory is not coherent.
std::shared_ptr<Buffer> hostBuffer(Rhi& rhi, const void* bytes, std::size_t size,
                                   Buffer::Usage usage) {
  usage.hostAccess = true;
  auto buffer = rhi.createBuffer(size, usage);
  if (buffer && bytes != nullptr) {
    auto mapping = buffer->map({0, Buffer::Region::kEnd});
    std::memcpy(mapping->address, bytes, size);
    mapping->flush({0, Buffer::Region::kEnd});
  }
  return buffer;
}

}  // namespace pentol_test
