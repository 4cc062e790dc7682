// Formats named by record formats and shown by the data-layout printers.
#pragma once

#include <cstdint>
#include <string>

namespace ktq {

enum class PixelFormat : uint8_t {
  UNDEFINED = 0,
  GREY8 = 1,
  BGR8 = 2,
  DEPTH32F = 3,
  RGB8 = 4,
  YUV_I420_SPLIT = 5,
  RGBA8 = 6,
  RGB10 = 7,
  RGB12 = 8,
  GREY10 = 9,
  GREY12 = 10,
  GREY16 = 11,
  RGB32F = 12,
  SCALAR64F = 13,
  YUY2 = 14,
  RGB_IR_4X4 = 15,
  RGBA32F = 16,
  BAYER8_RGGB = 17,
  RAW10 = 18,
  RAW10_BAYER_RGGB = 19,
  RAW10_BAYER_BGGR = 20,
  YUV_420_NV21 = 21,
  YUV_420_NV12 = 22,
  COUNT
};

enum class AudioFormat : uint8_t { UNDEFINED = 0, PCM = 1, OPUS = 2, COUNT };

enum class AudioSampleFormat : uint8_t {
  UNDEFINED = 0,
  INT8 = 1,
  UINT8 = 2,
  UINT8ALAW = 3,
  UINT8MULAW = 4,
  INT16LE = 5,
  UINT16LE = 6,
  INT16BE = 7,
  UINT16BE = 8,
  INT24LE = 9,
  UINT24LE = 10,
  INT24BE = 11,
  UINT24BE = 12,
  INT32LE = 13,
  UINT32LE = 14,
  INT32BE = 15,
  UINT32BE = 16,
  FLOAT32LE = 17,
  FLOAT32BE = 18,
  FLOAT64LE = 19,
  FLOAT64BE = 20,
  COUNT
};

// The format's name; "undefined" for a value past the last format.
std::string toString(PixelFormat format);
std::string toString(AudioFormat format);
std::string toString(AudioSampleFormat format);

}  // namespace ktq
