#pragma once

#include <vulkan/vulkan.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "pentol/src/rhi/rhi_types.h"
#include "pentol/src/rhi/vulkan/time_base.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"
#include "pentol/src/rhi/vulkan/vulkan_commands.h"

namespace vexa::pentol::rhi::vulkan {

// The device as every Vulkan object sees it: the one that destroys handles
// late, on its background worker, after the GPU has finished with them.
class IGarbageCollector {
 public:
  using Task = std::function<void(VkDevice)>;

  virtual ~IGarbageCollector() = default;
  // Queues `task` (bound to the device) on the background worker; dropped
  // when the worker is stopped.
  virtual void gc(Task&& task) = 0;
  virtual VkDevice device() const = 0;
  // The device's own table of entry points.
  virtual const DeviceDispatch& vk() const = 0;
};

// Holds one Vulkan handle and its last use; on destruction hands the destroy
// call to the collector, which makes it once the GPU has passed that use.
// `Destroy` is the destroy function's slot in DeviceDispatch.
template <typename H, auto Destroy>
class VulkanHandle {
 public:
  VulkanHandle(std::shared_ptr<IGarbageCollector> owner, H value)
      : collector(std::move(owner)), handle(value) {}
  VulkanHandle(const VulkanHandle&) = delete;
  VulkanHandle& operator=(const VulkanHandle&) = delete;

  virtual ~VulkanHandle() {
    if (handle != VK_NULL_HANDLE && collector) {
      const DeviceDispatch* table = &collector->vk();
      CommandReference<kQueueTypeCount> last = lastUse;
      H value = handle;
      collector->gc([table, value, last](VkDevice device) mutable {
        last.waitForIdle();
        (table->*Destroy)(device, value, nullptr);
      });
    }
    collector.reset();
  }

  std::shared_ptr<IGarbageCollector> collector;
  H handle;
  CommandReference<kQueueTypeCount> lastUse;
};

// Marks a holder without a dependency.
struct NoDependency {};

// The base through which Vulkan objects hold their handle, plus the object
// they keep alive (the memory a buffer or image is bound to, the image a view
// shows). The dependency is released before the handle.
template <typename H, auto Destroy, typename Dependency = NoDependency>
class has_vulkan_handle {
 public:
  has_vulkan_handle(std::shared_ptr<IGarbageCollector> collector, H value, Dependency dep)
      : holder(std::move(collector), value), dependency(std::move(dep)) {}
  has_vulkan_handle(std::shared_ptr<IGarbageCollector> collector, H value)
      : holder(std::move(collector), value) {}

  H handle() const { return holder.handle; }
  IGarbageCollector* parent() const { return holder.collector.get(); }

  // Records that the recording uses this object: its time point, and those of
  // everything it keeps alive down the dependency chain, are stamped with the
  // recording's batch, so none of them is destroyed before that batch ends.
  void use(QueueType queue, VulkanCommands* commands) {
    commands->usedTimePoints->push_back(&holder.lastUse[queue]);
    if constexpr (!std::is_same_v<Dependency, NoDependency>) {
      if (dependency) {
        dependency->use(queue, commands);
      }
    }
  }

 protected:
  VulkanHandle<H, Destroy> holder;
  Dependency dependency{};
};

}  // namespace vexa::pentol::rhi::vulkan
