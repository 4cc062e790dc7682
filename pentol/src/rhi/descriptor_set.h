#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

// Descriptor-set layouts plus push-constant ranges, shared by the pipelines of
// programs with equal layouts.
class PipelineLayout {
 public:
  virtual ~PipelineLayout() = default;
};

class DescriptorSet;

// The layout of one descriptor set of a program, with its pool of sets.
class DescriptorSetLayout {
 public:
  virtual ~DescriptorSetLayout() = default;
  // A new set of this layout; null on failure.
  virtual std::shared_ptr<DescriptorSet> allocate() = 0;
};

// One resource for one slot of a program: `resource` is the slot's binding
// (as Program::getBinding returns it).
struct ResourceBinding {
  const Point_t* resource = nullptr;
  std::shared_ptr<BindableResource> object;
  std::uint32_t arrayElement = 0;
};

// 0 binds for graphics; any other value for compute.
enum class PipelineBindPoint : std::uint32_t { Graphics = 0, Compute = 1 };

// Resources bound to the slots of one set.
class DescriptorSet : public ObjectWithName {
 public:
  // Records the binding of the set at `setIndex`; segmented buffers bound
  // dynamically expose the segment committed last.
  virtual void bind(Commands* commands, const std::shared_ptr<PipelineLayout>& layout,
                    std::uint32_t setIndex, PipelineBindPoint bindPoint) = 0;
  // Replaces the set's contents.
  virtual void update(const std::vector<ResourceBinding>& bindings) = 0;
};

}  // namespace vexa::pentol::rhi
