/*
 * Prints errors and warnings as prefixed lines on standard output; failed Vulkan results and fatal
 * messages take the same path through printError and printLine.
 */
#include "pentol/src/rhi/vulkan/vk_result.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexa::pentol::rhi::vulkan {

namespace {
// One write per line, so lines from several threads do not interleave.
void printLine(const char* prefix, const char* format, va_list args) {
  char body[1024];
  // Longer messages are cut to 1023 characters; the newline is added afterwards, so a cut line
  // still ends properly.
  std::vsnprintf(body, sizeof body, format, args);
  std::string line = std::string(prefix) + body;
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  std::fputs(line.c_str(), stdout);
  // fatal aborts right after printing, and abort need not flush stdio buffers.
  std::fflush(stdout);
}
}  // namespace

// Positive status codes such as VK_TIMEOUT also print and give false.
bool vulkanSucceeded(VkResult result, const char* callText) {
  if (result == VK_SUCCESS) {
    return true;
  }
  printError("Vulkan error: %s: %x (%d)\n", callText, static_cast<unsigned>(result),
             static_cast<int>(result));
  return false;
}

void printError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printLine("ERROR: ", format, args);
  va_end(args);
}

void printWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printLine("WARNING: ", format, args);
  va_end(args);
}

void fatal(const char* message) {
  printError("%s", message);
  std::abort();
}

}  // namespace vexa::pentol::rhi::vulkan
