// Reflection of one shader stage: its descriptor bindings, push-constant
// blocks, specialization constants and (vertex stage only) input variables,
// read from the SPIR-V through spirv-cross's C interface.
#include <spirv_cross/spirv_cross_c.h>

#include <cstdint>
#include <string>

#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_program.h"

namespace vexa::pentol::rhi::vulkan {

namespace {

// Destroying the context frees everything made from it, including the compiler, the resource lists
// and the name strings. Whatever must outlive it has to be copied first, as the table's keys are.
struct Context {
  spvc_context context = nullptr;
  ~Context() {
    if (context != nullptr) {
      spvc_context_destroy(context);
    }
  }
};

// Prefers the variable's own name and falls back to the reflected one, which for a block without
// an instance name is typically the block's type name. With neither, the result is an empty
// string, and unnamed resources of one stage and kind then share a key.
std::string nameOf(spvc_compiler compiler, const spvc_reflected_resource& resource) {
  const char* name = spvc_compiler_get_name(compiler, resource.id);
  if (name != nullptr && name[0] != '\0') {
    return name;
  }
  return resource.name != nullptr ? resource.name : "";
}

// The descriptor type of a resource list entry.
std::uint32_t descriptorType(spvc_resource_type list, spvc_type type) {
  // The list settles the type except for separate and storage images, where a buffer dimension
  // means a texel buffer. The default 0 has the same value as VK_DESCRIPTOR_TYPE_SAMPLER, so a
  // list added to kDescriptorLists needs a case of its own here.
  switch (list) {
    case SPVC_RESOURCE_TYPE_UNIFORM_BUFFER: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case SPVC_RESOURCE_TYPE_STORAGE_BUFFER: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case SPVC_RESOURCE_TYPE_SAMPLED_IMAGE: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case SPVC_RESOURCE_TYPE_SEPARATE_IMAGE:
      return spvc_type_get_image_dimension(type) == SpvDimBuffer
                 ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                 : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case SPVC_RESOURCE_TYPE_STORAGE_IMAGE:
      return spvc_type_get_image_dimension(type) == SpvDimBuffer
                 ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                 : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case SPVC_RESOURCE_TYPE_SUBPASS_INPUT: return VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
    case SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE:
      return VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    default: return 0;
  }
}

// The scan order matters when a name occurs in two lists: the key holds no descriptor type, so a
// sampled image replaces a uniform buffer of the same name.
constexpr spvc_resource_type kDescriptorLists[] = {
    SPVC_RESOURCE_TYPE_UNIFORM_BUFFER,   SPVC_RESOURCE_TYPE_STORAGE_BUFFER,
    SPVC_RESOURCE_TYPE_SAMPLED_IMAGE,    SPVC_RESOURCE_TYPE_SEPARATE_IMAGE,
    SPVC_RESOURCE_TYPE_STORAGE_IMAGE,    SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS,
    SPVC_RESOURCE_TYPE_SUBPASS_INPUT,    SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE,
};

// Scalar kind of a specialization constant from its declared type: 0 boolean,
// 1 integer, 2 float; 3 for anything else.
std::uint32_t scalarKind(spvc_basetype base) {
  // Signedness and width are dropped on purpose of the three-way split; 3 tells the caller to skip
  // the constant.
  switch (base) {
    case SPVC_BASETYPE_BOOLEAN: return 0;
    case SPVC_BASETYPE_INT8:
    case SPVC_BASETYPE_UINT8:
    case SPVC_BASETYPE_INT16:
    case SPVC_BASETYPE_UINT16:
    case SPVC_BASETYPE_INT32:
    case SPVC_BASETYPE_UINT32:
    case SPVC_BASETYPE_INT64:
    case SPVC_BASETYPE_UINT64: return 1;
    case SPVC_BASETYPE_FP16:
    case SPVC_BASETYPE_FP32:
    case SPVC_BASETYPE_FP64: return 2;
    default: return 3;
  }
}

}  // namespace

// Fills one table whose values mean different things by kind. A binding stores binding number,
// descriptor count, set and descriptor type; a specialization constant stores its constant id,
// default bits and scalar kind; a push-constant block stores byte offset and byte size; an input
// stores just its location. If the module cannot be read, an error is printed and the table comes
// back empty.
BindingTable getProgramBindings(VkShaderStageFlagBits stage, const PointerSize& code) {
  BindingTable table;
  table.max_load_factor(1.0f);

  Context holder;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_resources resources = nullptr;
  // The order is binding: each call needs the handle made by the one before, and the first failure
  // ends the chain. The size is in bytes while the parser counts 32-bit words, so the 20-byte
  // minimum is the five-word SPIR-V header. The compiler takes ownership of the parsed module, so
  // ir is not to be used afterwards.
  if (code.pointer == nullptr || code.size < 20 || code.size % 4 != 0 ||
      spvc_context_create(&holder.context) != SPVC_SUCCESS ||
      spvc_context_parse_spirv(holder.context, static_cast<const SpvId*>(code.pointer),
                               code.size / 4, &ir) != SPVC_SUCCESS ||
      spvc_context_create_compiler(holder.context, SPVC_BACKEND_NONE, ir,
                                   SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) != SPVC_SUCCESS ||
      spvc_compiler_create_shader_resources(compiler, &resources) != SPVC_SUCCESS) {
    printError("failed to read SPIR-V type information");
    return table;
  }

  // Vulkan stages are bit flags, whereas the table's keys use the Program::Stage value. An
  // unsupported stage is reported and then filed under Vertex, but its inputs are not collected,
  // since that test further down looks at the original flag.
  Program::Stage index = Program::Vertex;
  switch (stage) {
    case VK_SHADER_STAGE_VERTEX_BIT: index = Program::Vertex; break;
    case VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT: index = Program::TessellationControl; break;
    case VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT:
      index = Program::TessellationEvaluation;
      break;
    case VK_SHADER_STAGE_FRAGMENT_BIT: index = Program::Fragment; break;
    case VK_SHADER_STAGE_COMPUTE_BIT: index = Program::Compute; break;
    default:
      printError("unsupported stage: %x!\n", static_cast<unsigned>(stage));
      index = Program::Vertex;
      break;
  }

  // Descriptor bindings; a repeated key takes the later binding.
  for (spvc_resource_type list : kDescriptorLists) {
    const spvc_reflected_resource* entries = nullptr;
    std::size_t count = 0;
    spvc_resources_get_resource_list_for_type(resources, list, &entries, &count);
    for (std::size_t i = 0; i < count; ++i) {
      const spvc_reflected_resource& resource = entries[i];
      // type_id keeps the array dimensions that base_type_id leaves out, and the descriptor count
      // needs them.
      spvc_type type = spvc_compiler_get_type_handle(compiler, resource.type_id);
      std::uint32_t descriptors = 1;
      // Nested arrays multiply: [4][3] gives 12 descriptors, and a non-array keeps 1. A
      // runtime-sized array reports dimension 0, which makes the count 0.
      for (unsigned d = 0; d < spvc_type_get_num_array_dimensions(type); ++d) {
        descriptors *= spvc_type_get_array_dimension(type, d);
      }
      SpvBinding value;
      // An absent decoration reads as 0, so a resource without an explicit binding or set is
      // recorded as 0.
      value.location = spvc_compiler_get_decoration(compiler, resource.id, SpvDecorationBinding);
      value.count = descriptors;
      value.set = spvc_compiler_get_decoration(compiler, resource.id, SpvDecorationDescriptorSet);
      value.type = descriptorType(list, type);
      table[{index, Program::Binding, nameOf(compiler, resource)}] = value;
    }
  }

  // Specialization constants, with kind and default from their declaration.
  const spvc_specialization_constant* constants = nullptr;
  std::size_t constantCount = 0;
  spvc_compiler_get_specialization_constants(compiler, &constants, &constantCount);
  for (std::size_t i = 0; i < constantCount; ++i) {
    spvc_constant constant = spvc_compiler_get_constant_handle(compiler, constants[i].id);
    if (constant == nullptr) {
      continue;
    }
    spvc_type type = spvc_compiler_get_type_handle(compiler, spvc_constant_get_type(constant));
    const std::uint32_t kind = scalarKind(spvc_type_get_basetype(type));
    // Checked before the entry is built, so a constant of another type is reported and left out
    // while the loop goes on.
    if (kind > 2) {
      printError("unrecognized specialization constant type: %u\n", kind);
      continue;
    }
    const char* name = spvc_compiler_get_name(compiler, constants[i].id);
    SpvBinding value;
    // constant_id is the number a pipeline specializes by; the id field used above is the SPIR-V
    // result id, which serves for lookups in the module.
    value.location = constants[i].constant_id;
    // The default is kept as raw bits, to be read according to the kind: a 32-bit float 1.0 is
    // stored as 0x3F800000, a boolean true as 1.
    value.count = spvc_constant_get_scalar_u32(constant, 0, 0);
    value.type = kind;
    table[{index, Program::SpecializationConstant, name != nullptr ? name : ""}] = value;
  }

  // Push-constant blocks, by block type name: offset of the first member,
  // size up to the end of the block.
  const spvc_reflected_resource* blocks = nullptr;
  std::size_t blockCount = 0;
  spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_PUSH_CONSTANT, &blocks,
                                            &blockCount);
  for (std::size_t i = 0; i < blockCount; ++i) {
    spvc_type type = spvc_compiler_get_type_handle(compiler, blocks[i].base_type_id);
    std::size_t size = 0;
    spvc_compiler_get_declared_struct_size(compiler, type, &size);
    // Starting from the full size lets any member lower it, whatever order the members come in.
    // Members at 16 and 32 in a block of declared size 48 give offset 16 and count 48 - 16 = 32. A
    // block without members ends with count 0.
    unsigned offset = static_cast<unsigned>(size);
    for (unsigned m = 0; m < spvc_type_get_num_member_types(type); ++m) {
      unsigned memberOffset = 0;
      spvc_compiler_type_struct_member_offset(compiler, type, m, &memberOffset);
      offset = memberOffset < offset ? memberOffset : offset;
    }
    // The name comes from the block's type, not from the variable, so the instance name plays no
    // part in the key.
    const char* name = spvc_compiler_get_name(compiler, blocks[i].base_type_id);
    SpvBinding value;
    value.location = offset;
    value.count = static_cast<std::uint32_t>(size) - offset;
    table[{index, Program::PushConstant, name != nullptr ? name : ""}] = value;
  }

  // Input variables, of the vertex stage only.
  if (stage == VK_SHADER_STAGE_VERTEX_BIT) {
    const spvc_reflected_resource* inputs = nullptr;
    std::size_t inputCount = 0;
    spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_STAGE_INPUT, &inputs,
                                              &inputCount);
    for (std::size_t i = 0; i < inputCount; ++i) {
      SpvBinding value;
      // Built-ins such as the vertex index are not in this list, as spirv-cross reports them
      // separately.
      value.location = spvc_compiler_get_decoration(compiler, inputs[i].id, SpvDecorationLocation);
      table[{index, Program::Input, nameOf(compiler, inputs[i])}] = value;
    }
  }
  return table;
}

}  // namespace vexa::pentol::rhi::vulkan
