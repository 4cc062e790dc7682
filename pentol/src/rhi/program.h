#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pentol/src/rhi/descriptor_set.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

// A block of bytes the holder does not own (a stage's SPIR-V code).
struct PointerSize {
  const void* pointer = nullptr;
  std::size_t size = 0;
};

// A loaded shader program with its reflected bindings.
class Program {
 public:
  // The stages of a program, in program order: Graphics vertex and fragment;
  // Compute compute; Tessellation vertex, control, evaluation and fragment.
  enum class Type : std::uint32_t { Graphics = 0, Compute = 1, Tessellation = 2 };

  // Stage index of a reflected resource.
  enum Stage : std::uint32_t {
    Vertex = 0,
    TessellationControl = 1,
    TessellationEvaluation = 2,
    Fragment = 3,
    VertexFragment = 4,
    Compute = 5,
  };

  enum ResourceKind : std::uint32_t {
    SpecializationConstant = 0,
    Input = 1,
    Binding = 2,
    PushConstant = 3,
  };

  // The key by which callers name a resource of a program: its stage, its
  // kind and its name in the shader (the block type name of a push-constant
  // block, the variable name otherwise).
  struct Resource {
    Stage stage = Vertex;
    ResourceKind kind = Binding;
    std::string name;

    bool operator==(const Resource& other) const {
      return stage == other.stage && kind == other.kind && name == other.name;
    }
  };

  // One specialization value of a pipeline: a constant of the same program
  // and its 32 bits.
  struct Specialization {
    const Point_t* binding = nullptr;
    std::uint32_t value = 0;
  };

  // The binding-table entry of a resource, or null. Valid while the program lives.
  virtual const Point_t* getBinding(const Resource& resource) const = 0;
  // Binding number, input location, push-constant offset or constant id.
  virtual std::optional<std::uint32_t> getBindingLocation(const Resource& resource) const = 0;
  virtual std::optional<std::uint32_t> getDescriptorSetIndex(const Point_t* binding) const = 0;
  virtual ~Program() = default;
  // The layout of set `set`; throws std::out_of_range beyond the last set.
  virtual DescriptorSetLayout* descriptorSetLayout(std::size_t set) = 0;
  virtual std::size_t numDescriptorSetLayouts() const = 0;
  virtual std::shared_ptr<PipelineLayout> pipelineLayout() = 0;
};

}  // namespace vexa::pentol::rhi
