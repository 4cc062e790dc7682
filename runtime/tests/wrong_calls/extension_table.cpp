// The general rows of the extension commands, made from the runtime's
// command-to-extension and version tables and the commands' signatures.

#include "extension_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim_command_extensions.h"

namespace tessaly::wrong_calls {

namespace {

// A structure type no parameter of an extension command takes.
constexpr XrStructureType kOtherType = XR_TYPE_SYSTEM_GET_INFO;
// An enumeration value no enumeration names.
constexpr std::uint32_t kNamesNone = 0x7FFFFFFF;
// What a count holds before a command writes it.
constexpr std::uint32_t kUnwritten = 0xDEADBEEF;

// The groups of the commands of extensions the runtime does not offer, and of
// the core commands of later OpenXR versions.
constexpr const char* kNotOffered = "extensions_not_offered";
constexpr const char* kLaterVersions = "later_openxr_versions";

// Cleans up after a row the runtime wrongly accepted: a handle a create
// command made by mistake is destroyed again (not one the fixture holds).
void undoCreation(const Fixture& f, const Call& call) {
  const std::uint64_t made = createdHandle(call);
  if (made == 0) {
    return;
  }
  for (const auto& [type, handle] : f.live) {
    if (handle == made) {
      return;
    }
  }
  for (const ParamSignature& p : call.signature->params) {
    if (p.kind == ParamKind::HandleOut) {
      destroyHandle(f, std::string(p.base), made);
    }
  }
}

Row changed(const Fixture& f, const CommandSignature& s, std::string text, XrResult expected,
            std::function<void(Call&)> change, std::function<void(Call&, XrResult)> after = nullptr,
            const char* choice = nullptr) {
  return changedRow(f, std::string(s.name), std::move(text), expected, std::move(change), std::move(after), choice);
}

// The enumerations whose value naming none their extension answers with a
// result of its own; any other is XR_ERROR_VALIDATION_FAILURE.
struct EnumAnswer {
  std::string_view type;
  XrResult result;
  const char* choice;
};
constexpr EnumAnswer kEnumAnswers[] = {
    {"XrSpaceComponentTypeQV", XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV,
     "a component type that names none is one no space supports"},
};

Row namesNone(const Fixture& f, const CommandSignature& s, std::string text, std::string_view type,
              std::function<void(Call&)> change) {
  for (const EnumAnswer& answer : kEnumAnswers) {
    if (answer.type == type) {
      return changed(f, s, std::move(text), answer.result, std::move(change), nullptr, answer.choice);
    }
  }
  return changed(f, s, std::move(text), XR_ERROR_VALIDATION_FAILURE, std::move(change));
}

// A live handle of another type than `type`.
std::uint64_t otherType(const Fixture& f, std::string_view type) {
  return type == "XrSession" ? f.live.at("XrSpace") : f.live.at("XrSession");
}
const char* otherTypeName(std::string_view type) { return type == "XrSession" ? "XrSpace" : "XrSession"; }

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

void handleRows(const Fixture& f, const CommandSignature& s, const ParamSignature& p, std::vector<Row>& rows) {
  const std::string name(p.name);
  const std::string type(p.base);
  rows.push_back(changed(f, s, name + " XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
                         [name](Call& c) { c.set(name, 0); }));
  auto gone = f.destroyed.find(type);
  if (gone != f.destroyed.end()) {
    const std::uint64_t value = gone->second;
    rows.push_back(changed(f, s, name + " a destroyed " + type, XR_ERROR_HANDLE_INVALID,
                           [name, value](Call& c) { c.set(name, value); }));
  }
  const std::uint64_t other = otherType(f, type);
  rows.push_back(changed(f, s, name + " a live " + otherTypeName(type) + " in place of an " + type,
                         XR_ERROR_HANDLE_INVALID, [name, other](Call& c) { c.set(name, other); }));
}

void pointerRows(const Fixture& f, const CommandSignature& s, const ParamSignature& p, std::vector<Row>& rows) {
  const std::string name(p.name);
  rows.push_back(changed(f, s, "null " + name, XR_ERROR_VALIDATION_FAILURE, [name](Call& c) { c.set(name, 0); }));
  if (p.kind == ParamKind::TypedIn || p.kind == ParamKind::TypedOut) {
    rows.push_back(changed(f, s, name + " of type XR_TYPE_SYSTEM_GET_INFO", XR_ERROR_VALIDATION_FAILURE,
                           [name](Call& c) { c.pointer<XrBaseOutStructure>(name)->type = kOtherType; }));
  }
  for (const EnumMember& member : p.enumMembers) {
    const std::size_t offset = member.offset;
    rows.push_back(namesNone(f, s, name + "->" + std::string(member.name) + " " + hex(kNamesNone) + ", naming none",
                             member.type, [name, offset](Call& c) {
                               std::memcpy(c.pointer<unsigned char>(name) + offset, &kNamesNone, sizeof(kNamesNone));
                             }));
  }
}

// The two-call idiom of the triple that starts at parameter `first`.
void twoCallRows(const Fixture& f, const CommandSignature& s, std::size_t first, std::vector<Row>& rows) {
  const std::string capacity(s.params[first].name);
  const std::string count(s.params[first + 1].name);
  const std::string array(s.params[first + 2].name);
  const ParamSignature& element = s.params[first + 2];
  const bool images = element.base == "XrSwapchainImageBaseHeader";
  const std::size_t size = images ? sizeof(XrSwapchainImageVulkanKHR) : std::max<std::size_t>(element.size, 1);
  const XrStructureType type = images ? XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR : element.type;
  const bool typed = element.kind == ParamKind::TypedOut;

  // The count the valid call answers.
  std::uint32_t needed = 0;
  if (auto call = baseline(f, std::string(s.name))) {
    call->run();
    needed = *call->pointer<std::uint32_t>(count);
  }
  rows.push_back(changed(f, s, "null " + count, XR_ERROR_VALIDATION_FAILURE, [count](Call& c) { c.set(count, 0); }));
  const std::string commandName(s.name);
  rows.push_back(changed(
      f, s, capacity + " 0: the count is written", XR_SUCCESS,
      [count](Call& c) { *c.pointer<std::uint32_t>(count) = kUnwritten; },
      [count, commandName](Call& c, XrResult result) {
        expect(commandName + " capacity 0 writes the count", *c.pointer<std::uint32_t>(count) != kUnwritten,
               "unwritten after " + resultName(result));
      }));
  const std::uint32_t enough = std::max<std::uint32_t>(needed, 1);
  rows.push_back(changed(f, s, capacity + " " + std::to_string(enough) + " with a null " + array,
                         XR_ERROR_VALIDATION_FAILURE, [capacity, enough](Call& c) { c.set(capacity, enough); }));
  if (needed >= 2) {
    rows.push_back(changed(f, s, capacity + " " + std::to_string(needed - 1) + ", one below the count",
                           XR_ERROR_SIZE_INSUFFICIENT, [=](Call& c) {
                             unsigned char* items = static_cast<unsigned char*>(c.storage.bytes(size * needed));
                             for (std::uint32_t i = 0; typed && i < needed; ++i) {
                               reinterpret_cast<XrBaseOutStructure*>(items + i * size)->type = type;
                             }
                             c.set(capacity, needed - 1);
                             c.setPointer(array, items);
                           }));
  }
}

void commandRows(const Fixture& f, const CommandSignature& s, const std::set<std::string>& leftOut,
                 std::vector<Row>& rows) {
  // A handle type of which no object can be made here leaves only the rows
  // of that handle itself: any other row would meet the handle first.
  for (const ParamSignature& p : s.params) {
    if (p.kind == ParamKind::Handle && f.live.count(std::string(p.base)) == 0) {
      handleRows(f, s, p, rows);
      return;
    }
  }
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    const ParamSignature& p = s.params[i];
    if (leftOut.count(std::string(s.name) + " " + std::string(p.name)) != 0) {
      continue;
    }
    switch (p.kind) {
      case ParamKind::Handle:
        handleRows(f, s, p, rows);
        break;
      case ParamKind::Enum: {
        const std::string name(p.name);
        rows.push_back(namesNone(f, s, name + " " + hex(kNamesNone) + ", naming none", p.base,
                                 [name](Call& c) { c.set(name, kNamesNone); }));
        break;
      }
      case ParamKind::TypedIn:
      case ParamKind::TypedOut:
      case ParamKind::PointerIn:
      case ParamKind::PointerOut:
      case ParamKind::HandleOut:
        if (p.twoCall == TwoCall::None) {
          pointerRows(f, s, p, rows);
        }
        break;
      case ParamKind::Integer:
        if (p.twoCall == TwoCall::Capacity) {
          twoCallRows(f, s, i, rows);
        }
        break;
      case ParamKind::Float:
      case ParamKind::Value:
        break;
    }
  }
}

// xrGetInstanceProcAddr on an instance that cannot call the command.
Row lookupRow(const Fixture& f, const char* command, XrInstance instance, std::string text) {
  return Row{"xrGetInstanceProcAddr", std::string(command) + ": " + text, XR_ERROR_FUNCTION_UNSUPPORTED,
             [&f, command, instance] {
               PFN_xrVoidFunction function = reinterpret_cast<PFN_xrVoidFunction>(&xrGetInstanceProcAddr);
               const XrResult result = f.getProcAddr(instance, command, &function);
               expect(std::string(command) + " refused without a function", XR_SUCCEEDED(result) || function == nullptr,
                      "a function was handed out");
               return result;
             }};
}

}  // namespace

Row changedRow(const Fixture& f, const std::string& command, std::string text, XrResult expected,
               std::function<void(Call&)> change, std::function<void(Call&, XrResult)> after, const char* choice) {
  const CommandSignature* signature = findSignature(command);
  const char* name = signature != nullptr ? signature->name.data() : "?";
  return Row{name, std::move(text), expected,
             [&f, command, change, after] {
               auto call = baseline(f, command);
               if (!call) {
                 return XR_ERROR_FUNCTION_UNSUPPORTED;
               }
               change(*call);
               const XrResult result = call->run();
               if (after) {
                 after(*call, result);
               }
               undoCreation(f, *call);
               return result;
             },
             choice};
}

namespace {

// The extensions of the runtime's table in its order, each with its
// commands; only those of `extensions` when it is not empty.
std::vector<std::pair<std::string, std::vector<const char*>>> tableByExtension(const std::set<std::string>& extensions) {
  std::size_t count = 0;
  const CommandExtensionRow* table = commandExtensionRows(count);
  std::vector<std::pair<std::string, std::vector<const char*>>> grouped;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string extension(table[i].extension);
    if (!extensions.empty() && extensions.count(extension) == 0) {
      continue;
    }
    auto it = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == extension; });
    if (it == grouped.end()) {
      grouped.push_back({extension, {}});
      it = grouped.end() - 1;
    }
    it->second.push_back(table[i].command.data());
  }
  return grouped;
}

}  // namespace

void lookupRows(const Fixture& f, const std::set<std::string>& extensions) {
  std::vector<Row> notOffered;
  for (const auto& [extension, commands] : tableByExtension(extensions)) {
    std::vector<Row> rows;
    for (const char* command : commands) {
      if (f.offered.count(extension) == 0) {
        notOffered.push_back(lookupRow(f, command, f.bare, "of " + extension + ", which the runtime does not offer"));
      } else {
        rows.push_back(lookupRow(f, command, f.bare, "on an instance that did not enable " + extension));
      }
    }
    if (!rows.empty()) {
      runGroup(extension.c_str(), rows);
    }
  }
  if (!notOffered.empty()) {
    runGroup(kNotOffered, notOffered);
  }
  if (extensions.empty()) {
    std::size_t versions = 0;
    const CommandVersionRow* later = commandVersionRows(versions);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < versions; ++i) {
      const XrVersion version = later[i].version;
      rows.push_back(lookupRow(f, later[i].command.data(), f.bare,
                               "core from OpenXR " + std::to_string(XR_VERSION_MAJOR(version)) + "." +
                                   std::to_string(XR_VERSION_MINOR(version)) + ", on a 1.0 instance"));
    }
    runGroup(kLaterVersions, rows);
  }
}

void generalRows(const Fixture& f, const std::set<std::string>& extensions, const std::set<std::string>& leftOut) {
  for (const auto& [extension, commands] : tableByExtension(extensions)) {
    if (f.offered.count(extension) == 0) {
      continue;
    }
    std::vector<Row> rows;
    for (const char* command : commands) {
      const CommandSignature* signature = findSignature(command);
      if (signature == nullptr) {
        expect(std::string(command) + " has a signature in the headers", false);
        continue;
      }
      if (f.proc(command) == nullptr) {
        rows.push_back(Row{"xrGetInstanceProcAddr", std::string(command) + " on the instance that enabled " + extension,
                           XR_SUCCESS, [] { return XR_ERROR_FUNCTION_UNSUPPORTED; }});
        continue;
      }
      commandRows(f, *signature, leftOut, rows);
    }
    runGroup(extension.c_str(), rows);
    f.drainEvents();
  }
}

void makeObjects(Fixture& f) {
  // In the order their create commands need each other.
  const std::pair<const char*, const char*> makers[] = {
      {"XrDebugUtilsMessengerEXT", "xrCreateDebugUtilsMessengerEXT"},
      {"XrHandTrackerEXT", "xrCreateHandTrackerEXT"},
      {"XrBodyTrackerQV", "xrCreateBodyTrackerQV"},
      {"XrFaceTrackerQV", "xrCreateFaceTrackerQV"},
      {"XrFaceTracker2QV", "xrCreateFaceTracker2QV"},
      {"XrPassthroughQV", "xrCreatePassthroughQV"},
      {"XrPassthroughLayerQV", "xrCreatePassthroughLayerQV"},
      {"XrTriangleMeshQV", "xrCreateTriangleMeshQV"},
      {"XrGeometryInstanceQV", "xrCreateGeometryInstanceQV"},
      {"XrPassthroughColorLutVEXA", "xrCreatePassthroughColorLutVEXA"},
      {"XrEnvironmentDepthProviderVEXA", "xrCreateEnvironmentDepthProviderVEXA"},
      // An environment-depth swapchain exists only on a Metal session's
      // passthrough: on this Vulkan session there is none to make.
      {"XrSpaceUserQV", "xrCreateSpaceUserQV"},
      {"XrDynamicObjectTrackerVEXA", "xrCreateDynamicObjectTrackerVEXA"},
      {"XrVirtualKeyboardVEXA", "xrCreateVirtualKeyboardVEXA"},
  };
  for (const auto& [type, command] : makers) {
    const char* extension = commandExtension(command);
    if (extension == nullptr || f.offered.count(extension) == 0 || f.proc(command) == nullptr) {
      continue;
    }
    // One made and destroyed, then the one the rows use.
    for (const bool keep : {false, true}) {
      auto call = baseline(f, command);
      const XrResult result = call ? call->run() : XR_ERROR_FUNCTION_UNSUPPORTED;
      const std::uint64_t made = call ? createdHandle(*call) : 0;
      expect(std::string("make ") + type, XR_SUCCEEDED(result) && made != 0, resultName(result));
      if (!keep && made != 0) {
        expect(std::string("destroy ") + type, destroyHandle(f, type, made) == XR_SUCCESS);
        f.destroyed[type] = made;
      } else if (made != 0) {
        f.live[type] = made;
      }
    }
  }
  f.drainEvents();
}

}  // namespace tessaly::wrong_calls
