#pragma once

#include <vulkan/vulkan.h>

namespace vexa::pentol::rhi::vulkan {

// Prints "ERROR: Vulkan error: <call>: <hex> (<decimal>)" on standard output
// when `result` is not VK_SUCCESS; answers whether it was.
bool vulkanSucceeded(VkResult result, const char* callText);

// Prints "ERROR: <message>" or "WARNING: <message>" lines on standard output.
void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "ERROR: <message>" and ends the process (programming errors only).
[[noreturn]] void fatal(const char* message);

}  // namespace vexa::pentol::rhi::vulkan
