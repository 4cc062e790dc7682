#include "ktq/RecordFormat.h"

#include <iterator>

namespace ktq {

namespace {

const char* const sPixelFormatNames[] = {
    "undefined",    "grey8",          "bgr8",  "depth32f",    "rgb8",  "yuv_i420_split",   "rgba8",
    "rgb10",        "rgb12",          "grey10", "grey12",     "grey16", "rgb32F",          "scalar64F",
    "yuy2",         "rgb_ir_4x4",     "rgba32F", "bayer8_rggb", "raw10", "raw10_bayer_rggb", "raw10_bayer_bggr",
    "yuv_420_nv21", "yuv_420_nv12"};
const char* const sAudioFormatNames[] = {"undefined", "pcm", "opus"};
const char* const sAudioSampleFormatNames[] = {
    "undefined", "int8",     "uint8",    "uint8alaw", "uint8mulaw", "int16le",   "uint16le",
    "int16be",   "uint16be", "int24le",  "uint24le",  "int24be",    "uint24be",  "int32le",
    "uint32le",  "int32be",  "uint32be", "float32le", "float32be",  "float64le", "float64be"};

template <size_t N>
std::string nameOf(const char* const (&names)[N], uint8_t value) {
  return value < N ? names[value] : "undefined";
}

}  // namespace

std::string toString(PixelFormat format) { return nameOf(sPixelFormatNames, static_cast<uint8_t>(format)); }
std::string toString(AudioFormat format) { return nameOf(sAudioFormatNames, static_cast<uint8_t>(format)); }
std::string toString(AudioSampleFormat format) {
  return nameOf(sAudioSampleFormatNames, static_cast<uint8_t>(format));
}

}  // namespace ktq
