#include "passthrough/sim_jpeg_decode.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tessaly {

namespace {

// libjpeg reports errors through this handler: it jumps back to the decoder
// instead of ending the process, and keeps the message for the caller.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Warnings (corrupt but decodable data) are not printed.
void jpegOutputMessage(j_common_ptr /*info*/) {}

enum class Decoded { Whole, TooLarge, Failed };

// The part of the decode that libjpeg's error handler may jump out of. The
// jump skips every destructor between the handler and this frame, so this
// frame holds no object that has one: the buffer for rows wider than the
// eye's (`wideRow`, sized here once the image's width is known) and the error
// text belong to the caller, whose frame the jump never leaves.
Decoded decodeRows(const std::string& jpeg, std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                   std::size_t stride, std::vector<std::uint8_t>& wideRow, JpegError& jpegError,
                   std::uint32_t (&imageSize)[2]) {
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&jpegError.manager);
  jpegError.manager.error_exit = jpegErrorExit;
  jpegError.manager.output_message = jpegOutputMessage;
  // Locals changed after setjmp and read after the jump are volatile.
  volatile bool created = false;
  if (setjmp(jpegError.jump) != 0) {
    if (created) {
      jpeg_destroy_decompress(&info);
    }
    return Decoded::Failed;
  }
  jpeg_create_decompress(&info);
  created = true;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  if (info.image_width > kMaxJpegSide || info.image_height > kMaxJpegSide) {
    imageSize[0] = info.image_width;
    imageSize[1] = info.image_height;
    jpeg_destroy_decompress(&info);
    return Decoded::TooLarge;
  }
  info.out_color_space = JCS_EXT_RGBA;
  // The server encodes with the fast integer DCT; decoding with it as well
  // keeps a frame's decode short on the receive thread.
  info.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&info);
  const std::uint32_t outWidth = info.output_width;
  const std::size_t rowBytes = static_cast<std::size_t>(outWidth) * 4;
  const std::uint32_t keep = outWidth < width ? outWidth : width;
  // Rows wider than the buffer go through a row of their own; the stored
  // part never passes the buffer's row.
  if (outWidth > width) {
    wideRow.resize(rowBytes);
  }
  while (info.output_scanline < info.output_height) {
    const std::uint32_t r = info.output_scanline;
    if (r < height && outWidth <= width) {
      JSAMPROW row = rows + r * stride;
      jpeg_read_scanlines(&info, &row, 1);
    } else {
      if (wideRow.size() < rowBytes) wideRow.resize(rowBytes);
      JSAMPROW row = wideRow.data();
      jpeg_read_scanlines(&info, &row, 1);
      if (r < height) {
        std::memcpy(rows + r * stride, wideRow.data(), static_cast<std::size_t>(keep) * 4);
      }
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return Decoded::Whole;
}

}  // namespace

bool decodeJpegInto(const std::string& jpeg, std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                    std::size_t stride, std::string& error) {
  std::vector<std::uint8_t> wideRow;
  JpegError jpegError{};
  std::uint32_t imageSize[2] = {0, 0};
  switch (decodeRows(jpeg, rows, width, height, stride, wideRow, jpegError, imageSize)) {
    case Decoded::Whole:
      return true;
    case Decoded::TooLarge:
      error = "image of " + std::to_string(imageSize[0]) + "x" + std::to_string(imageSize[1]) + " is larger than " +
              std::to_string(kMaxJpegSide) + " on a side";
      return false;
    case Decoded::Failed:
      break;
  }
  error = jpegError.message;
  return false;
}

}  // namespace tessaly
