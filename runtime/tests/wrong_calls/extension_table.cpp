// The general rows of the extension commands, made from the runtime's
// command-to-extension and version tables and the commands' signatures.

#include "extension_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "sim_command_extensions.h"

namespace tessaly::wrong_calls {

namespace {

// A structure type no parameter of an extension command takes.
constexpr XrStructureType kOtherType = XR_TYPE_SYSTEM_GET_INFO;
// The MAX_ENUM sentinel every enumeration carries, which names no value.
constexpr std::uint32_t kNamesNone = 0x7FFFFFFF;
// How often a row is tried while the state its valid call needs ended by
// itself before the call was refused. Such a state (a colocation request the
// sharing client refuses) lasts until the runtime's task thread has asked the
// client: on a loaded machine that thread often comes first.
constexpr int kStateAttempts = 200;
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

// Runs the valid call of `command`, changed by `change`, in the state it
// needs; `after` checks what the call wrote. A refused call whose state ended
// by itself before it (a state `held` tells of) is tried again.
XrResult runInState(const Fixture& f, const std::string& command, const std::function<void(Call&)>& change,
                    const std::function<void(Call&, XrResult)>& after) {
  for (int attempt = 1;; ++attempt) {
    auto call = baseline(f, command);
    if (!call) {
      return XR_ERROR_FUNCTION_UNSUPPORTED;
    }
    if (!call->unready.empty()) {
      expect(command + " gets the state its valid call needs", false, call->unready);
      return XR_ERROR_RUNTIME_FAILURE;
    }
    if (change) {
      change(*call);
    }
    const XrResult result = call->run();
    const bool held = XR_SUCCEEDED(result) || call->state == nullptr || !call->state->held || call->state->held(f, *call);
    if (!held && attempt < kStateAttempts) {
      undoCreation(f, *call);
      continue;
    }
    if (!held) {
      expect(command + " keeps the state its valid call needs through the call", false,
             std::to_string(attempt) + " attempts");
    }
    if (after) {
      after(*call, result);
    }
    undoCreation(f, *call);
    return result;
  }
}

// Outputs a valid call leaves as they were by the runtime's design, and why.
struct LeftUnwritten {
  std::set<std::string> outputs;
  const char* why;
};
const std::map<std::string, LeftUnwritten>& leftUnwritten() {
  static const std::map<std::string, LeftUnwritten> left = {
      {"xrLocateBodyJointsQV", {{"locations->time"}, "the joints' time is not written: the recording carries none"}},
      {"xrGetFaceExpressionWeightsQV",
       {{"expressionWeights->time"}, "the weights' time is not written: the recording carries none"}},
      {"xrGetFaceExpressionWeights2QV",
       {{"expressionWeights->time"}, "the weights' time is not written: the recording carries none"}},
      {"xrGetVirtualKeyboardTextureDataVEXA",
       {{"textureData->bufferCountOutput"}, "the keyboard has no texture to tell of: nothing is written"}},
  };
  return left;
}

// Commands whose valid call cannot succeed on this system, with the answer
// it gets (which each wrong row's answer differs from) and why.
struct NoSuccess {
  XrResult result;
  const char* why;
};
const std::map<std::string, NoSuccess>& noSuccessHere() {
  static const std::map<std::string, NoSuccess> answers = {
      {"xrCreateEnvironmentDepthSwapchainVEXA",
       {XR_ERROR_RUNTIME_FAILURE, "the Vulkan passthrough has no depth swapchain (only a Metal one has)"}},
      {"xrAcquireEnvironmentDepthImageVEXA",
       {XR_ERROR_INITIALIZATION_FAILED, "the Vulkan passthrough has no depth swapchain to acquire from"}},
  };
  return answers;
}

// The valid call itself: it succeeds and writes its outputs.
Row validRow(const Fixture& f, const CommandSignature& s) {
  const std::string command(s.name);
  auto left = leftUnwritten().find(command);
  const LeftUnwritten* leave = left != leftUnwritten().end() ? &left->second : nullptr;
  auto none = noSuccessHere().find(command);
  if (none != noSuccessHere().end()) {
    return Row{s.name.data(), "the valid call", none->second.result,
               [&f, command] { return runInState(f, command, nullptr, nullptr); }, none->second.why};
  }
  return Row{s.name.data(), "the valid call", XR_SUCCESS,
             [&f, command, leave] {
               return runInState(f, command, nullptr, [command, leave](Call& c, XrResult result) {
                 std::string names;
                 for (const std::string& name : unwrittenOutputs(c)) {
                   if (leave == nullptr || leave->outputs.count(name) == 0) {
                     names += (names.empty() ? "" : ", ") + name;
                   }
                 }
                 if (XR_SUCCEEDED(result) && !names.empty()) {
                   expect(command + ": the valid call writes its outputs", false, names + " unwritten");
                 }
               });
             },
             leave != nullptr ? leave->why : nullptr};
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

// Two rows of an enumeration: its MAX_ENUM sentinel, and a value inside its
// range that names nothing (a gap between two of its values, or its largest
// plus one), which only a check of the values it names refuses.
void enumRows(const Fixture& f, const CommandSignature& s, const std::string& text, std::string_view type,
              std::int64_t unnamed, const std::function<void(Call&, std::uint32_t)>& put, std::vector<Row>& rows) {
  rows.push_back(namesNone(f, s, text + " " + hex(kNamesNone) + ", naming none", type,
                           [put](Call& c) { put(c, kNamesNone); }));
  const auto value = static_cast<std::uint32_t>(unnamed);
  rows.push_back(namesNone(f, s, text + " " + std::to_string(unnamed) + ", inside its range, naming nothing", type,
                           [put, value](Call& c) { put(c, value); }));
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
    enumRows(f, s, name + "->" + std::string(member.name), member.type, member.unnamed,
             [name, offset](Call& c, std::uint32_t value) {
               std::memcpy(c.pointer<unsigned char>(name) + offset, &value, sizeof(value));
             },
             rows);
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

void commandRows(const Fixture& f, const char* group, const CommandSignature& s, const std::set<std::string>& leftOut,
                 std::vector<Row>& rows) {
  // A handle type of which no object can be made here leaves no valid call
  // and only the rows of that handle itself: any other row would meet the
  // handle first.
  for (const ParamSignature& p : s.params) {
    if (p.kind == ParamKind::Handle && f.live.count(std::string(p.base)) == 0) {
      std::printf("baseline %s | %s: none, no %s can be made here\n", group, s.name.data(), p.base.data());
      handleRows(f, s, p, rows);
      return;
    }
  }
  rows.push_back(validRow(f, s));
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
        enumRows(f, s, name, p.base, p.unnamed, [name](Call& c, std::uint32_t value) { c.set(name, value); }, rows);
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
             [&f, command, change, after] { return runInState(f, command, change, after); }, choice};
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
      commandRows(f, extension.c_str(), *signature, leftOut, rows);
    }
    runGroup(extension.c_str(), rows);
    f.drainEvents();
  }
}

namespace {

// The handle types the table makes, with their create commands, in the order
// the create commands need each other.
constexpr std::pair<const char*, const char*> kMakers[] = {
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

}  // namespace

const char* createCommandOf(const std::string& type) {
  for (const auto& [made, command] : kMakers) {
    if (type == made) {
      return command;
    }
  }
  return nullptr;
}

void makeObjects(Fixture& f) {
  for (const auto& [type, command] : kMakers) {
    const char* extension = commandExtension(command);
    if (extension == nullptr || f.offered.count(extension) == 0 || f.proc(command) == nullptr) {
      continue;
    }
    // One made and destroyed, then the one the rows use.
    for (const bool keep : {false, true}) {
      auto call = baseline(f, command, false);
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
