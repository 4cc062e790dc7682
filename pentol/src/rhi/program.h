#pragma once

#include <cstdint>
#include <string>

namespace vexa::pentol::rhi {

// The shader-program vocabulary that barriers and bindings refer to.
class Program {
 public:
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

  // The key by which callers name a resource of a program.
  struct Resource {
    Stage stage = Vertex;
    ResourceKind kind = Binding;
    std::string name;

    bool operator==(const Resource& other) const {
      return stage == other.stage && kind == other.kind && name == other.name;
    }
  };

  virtual ~Program() = default;
};

}  // namespace vexa::pentol::rhi
