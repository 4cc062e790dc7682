// An application that forks while the desktop window draws, starts and goes
// (its thread making and destroying a Vulkan instance and device of its
// own): each child makes a Vulkan instance and device of its own and has
// its device do some work. A child forked while a thread of the window's
// held a lock of the driver or the Vulkan loader would wait for it for ever.
// An application that forks while holding what its messenger takes, as the
// window's thread logs its swapchain's rebuild: the fork waits for no line.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "sanitizer_build.h"
#include "window_layer_fixture.h"

namespace tessaly::test {
namespace {

// In the forked child, on its only thread: an instance and a device without
// layers, a buffer filled by the device and read back. Exit status 0 when
// all went well, 1 when a call failed; SIGALRM when it hung.
[[noreturn]] void childMakesADeviceOfItsOwn() {
  ::alarm(30);
  ::unsetenv("VK_INSTANCE_LAYERS");
  ::unsetenv("VK_LAYER_ENABLES");
  // The software device rasterizes on the calling thread.
  ::setenv("LP_NUM_THREADS", "0", 1);
  auto check = [](VkResult res) {
    if (res != VK_SUCCESS) {
      std::_Exit(1);
    }
  };
  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  VkInstance instance = VK_NULL_HANDLE;
  check(::vkCreateInstance(&instanceInfo, nullptr, &instance));
  std::uint32_t count = 1;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  const VkResult enumerated = ::vkEnumeratePhysicalDevices(instance, &count, &physical);
  if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) {
    std::_Exit(1);
  }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = 0;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  VkDevice device = VK_NULL_HANDLE;
  check(::vkCreateDevice(physical, &deviceInfo, nullptr, &device));
  VkQueue queue = VK_NULL_HANDLE;
  ::vkGetDeviceQueue(device, 0, 0, &queue);

  constexpr VkDeviceSize kSize = 4096;
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = kSize;
  bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  check(::vkCreateBuffer(device, &bufferInfo, nullptr, &buffer));
  VkMemoryRequirements requirements{};
  ::vkGetBufferMemoryRequirements(device, buffer, &requirements);
  VkPhysicalDeviceMemoryProperties memory{};
  ::vkGetPhysicalDeviceMemoryProperties(physical, &memory);
  std::uint32_t type = 0;
  while (type < memory.memoryTypeCount &&
         ((requirements.memoryTypeBits & (1u << type)) == 0 ||
          (memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0 ||
          (memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0)) {
    ++type;
  }
  VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocation.allocationSize = requirements.size;
  allocation.memoryTypeIndex = type;
  VkDeviceMemory bufferMemory = VK_NULL_HANDLE;
  check(::vkAllocateMemory(device, &allocation, nullptr, &bufferMemory));
  check(::vkBindBufferMemory(device, buffer, bufferMemory, 0));

  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool = VK_NULL_HANDLE;
  check(::vkCreateCommandPool(device, &poolInfo, nullptr, &pool));
  VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  commandInfo.commandPool = pool;
  commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  commandInfo.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  check(::vkAllocateCommandBuffers(device, &commandInfo, &commands));
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  check(::vkBeginCommandBuffer(commands, &beginInfo));
  constexpr std::uint32_t kPattern = 0x5a17c0deu;
  ::vkCmdFillBuffer(commands, buffer, 0, kSize, kPattern);
  check(::vkEndCommandBuffer(commands));
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  check(::vkCreateFence(device, &fenceInfo, nullptr, &fence));
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  check(::vkQueueSubmit(queue, 1, &submit, fence));
  check(::vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX));
  void* mapped = nullptr;
  check(::vkMapMemory(device, bufferMemory, 0, kSize, 0, &mapped));
  bool filled = true;
  for (std::size_t i = 0; i < kSize / 4; ++i) {
    filled = filled && static_cast<const std::uint32_t*>(mapped)[i] == kPattern;
  }
  ::vkUnmapMemory(device, bufferMemory);
  ::vkDestroyFence(device, fence, nullptr);
  ::vkDestroyCommandPool(device, pool, nullptr);
  ::vkDestroyBuffer(device, buffer, nullptr);
  ::vkFreeMemory(device, bufferMemory, nullptr);
  ::vkDestroyDevice(device, nullptr);
  ::vkDestroyInstance(instance, nullptr);
  std::_Exit(filled ? 0 : 1);
}

using WindowFork = WindowLayerVulkan;

constexpr bool kThreadSanitizer = TESSALY_THREAD_SANITIZER;
constexpr bool kAddressSanitizer = TESSALY_ADDRESS_SANITIZER;

// One thread forks every few milliseconds, a few children at a time, while
// the application's thread ends frames and ends and begins its session
// again (each beginning makes the window's instance and device on its
// thread, each end destroys them, and between the two the window draws).
// Every child ends on its own, with its device's work done.
TEST_F(WindowFork, ChildrenMakeADeviceOfTheirOwnWhileTheWindowStartsDrawsAndGoes) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's runtime ends a child of a process with threads once the child starts one "
                    "(the children's Vulkan devices do)";
  }
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's allocator (clang 14) takes no lock of its own around fork(): a child forked "
                    "while another thread was inside it waits for ever at its first allocation";
  }
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  auto session = ObjectRegistry::getInstance()->getPtr(session_);
  ASSERT_TRUE(session);

  std::atomic<bool> done{false};
  std::mutex outcomesMutex;
  int forked = 0;
  std::vector<std::string> faults;
  std::thread forker([&] {
    std::mt19937 random(109);
    std::vector<std::pair<pid_t, Clock::time_point>> running;
    auto reap = [&](bool wait) {
      for (auto it = running.begin(); it != running.end();) {
        int status = 0;
        pid_t ended = ::waitpid(it->first, &status, WNOHANG);
        if (ended == 0 && wait) {
          // A child that hangs is ended by its alarm; one that outlives
          // it by far is killed.
          while (ended == 0 && Clock::now() - it->second < 60s) {
            std::this_thread::sleep_for(5ms);
            ended = ::waitpid(it->first, &status, WNOHANG);
          }
          if (ended == 0) {
            ::kill(it->first, SIGKILL);
            ::waitpid(it->first, &status, 0);
          }
        }
        if (ended == 0) {
          ++it;
          continue;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::lock_guard lock(outcomesMutex);
          faults.push_back(WIFSIGNALED(status) ? std::string("a child ended by ") + strsignal(WTERMSIG(status))
                                               : "a child's Vulkan call failed (status " +
                                                     std::to_string(WEXITSTATUS(status)) + ")");
        }
        it = running.erase(it);
      }
    };
    while (!done.load()) {
      reap(false);
      if (running.size() < 4) {
        const pid_t child = ::fork();
        if (child == 0) {
          childMakesADeviceOfItsOwn();
        }
        if (child > 0) {
          running.emplace_back(child, Clock::now());
          std::lock_guard lock(outcomesMutex);
          ++forked;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
    }
    reap(true);
  });

  // The forks end (and their children are waited for) however the rounds end.
  struct Joined {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joined() {
      done.store(true);
      if (thread.joinable()) {
        thread.join();
      }
    }
  } joined{done, forker};
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 5; ++i) {
      renderedFrame(kRed);
    }
    session->pushSessionState(XR_SESSION_STATE_STOPPING);
    for (int i = 0; i < 10 && session->getSessionState() != XR_SESSION_STATE_STOPPING; ++i) {
      pollAll(xrInstance_);
    }
    ASSERT_NO_FATAL_FAILURE(endUntilReady(*session));
    ASSERT_EQ(command<PFN_xrBeginSession>("xrBeginSession")(session_, &beginInfo), XR_SUCCESS);
  }
  EXPECT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view at the end";
  done.store(true);
  forker.join();
  std::lock_guard lock(outcomesMutex);
  std::printf("%d children forked\n", forked);
  EXPECT_GE(forked, 8);
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

// The application's lock, which its messenger takes for the window's lines
// about its swapchain; how many calls wait for it now.
struct ApplicationLock {
  std::mutex mutex;
  std::atomic<int> waiting{0};

  static XrBool32 XRAPI_CALL messenger(XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                                       const XrDebugUtilsMessengerCallbackDataEXT* data, void* self) {
    auto& application = *static_cast<ApplicationLock*>(self);
    if (data != nullptr && data->message != nullptr && std::strstr(data->message, "wapchain") != nullptr) {
      application.waiting.fetch_add(1);
      std::lock_guard lock(application.mutex);
      application.waiting.fetch_sub(1);
    }
    return XR_FALSE;
  }
};

// Three times: a thread of the application's takes its lock, waits until a
// line of the window's about the rebuild of its swapchain (its size changes
// frame after frame) waits for that lock in the messenger, and forks. Each
// fork returns at once, and nothing tells of a window device still busy.
TEST_F(WindowFork, AForkFromAThreadHoldingItsMessengersLockWaitsForNoLineOfTheWindow) {
  ASSERT_NO_FATAL_FAILURE(startSession({XR_EXT_DEBUG_UTILS_EXTENSION_NAME}));
  ASSERT_NO_FATAL_FAILURE(makeProjection());
  ApplicationLock application;
  XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverities =
      XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
      XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  info.userCallback = &ApplicationLock::messenger;
  info.userData = &application;
  XrDebugUtilsMessengerEXT messenger = XR_NULL_HANDLE;
  ASSERT_EQ(command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT", xrInstance_)(
                xrInstance_, &info, &messenger),
            XR_SUCCESS);
  ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  auto* backEnd = dynamic_cast<WindowSubsystemLinux*>(layer->windowSubsystem().get());
  ASSERT_TRUE(backEnd && backEnd->sdlWindow());
  const Uint32 windowId = SDL_GetWindowID(backEnd->sdlWindow());
  logs_.clear();

  constexpr int kRounds = 3;
  std::atomic<bool> done{false};
  std::vector<double> forkSeconds;
  int linesWaited = 0;
  std::thread forker([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::unique_lock held(application.mutex);
      bool waited = false;
      for (const auto deadline = Clock::now() + 60s; !waited && Clock::now() < deadline;) {
        waited = application.waiting.load() > 0;
        std::this_thread::sleep_for(1ms);
      }
      linesWaited += waited ? 1 : 0;
      const auto start = Clock::now();
      const pid_t child = ::fork();
      if (child == 0) {
        std::_Exit(0);
      }
      forkSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      held.unlock();
      if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
      }
    }
    done.store(true);
  });
  for (int i = 0; !done.load() && i < 100000; ++i) {
    SDL_Event resized{};
    resized.type = SDL_WINDOWEVENT;
    resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    resized.window.windowID = windowId;
    resized.window.data1 = 1200 + (i % 2) * 40;
    resized.window.data2 = 900;
    SDL_PushEvent(&resized);
    renderedFrame(kRed);
  }
  forker.join();
  EXPECT_EQ(linesWaited, kRounds) << "no line about the swapchain reached the messenger";
  ASSERT_EQ(forkSeconds.size(), static_cast<std::size_t>(kRounds));
  for (const double seconds : forkSeconds) {
    EXPECT_LT(seconds, 1.0) << "fork() waited for the window";
  }
  EXPECT_EQ(logs_.countPrefix("The application forked while the desktop window's device was still busy"), 0);
  ASSERT_EQ(command<PFN_xrDestroyDebugUtilsMessengerEXT>("xrDestroyDebugUtilsMessengerEXT", xrInstance_)(messenger),
            XR_SUCCESS);
}

}  // namespace
}  // namespace tessaly::test
