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
// The answer of a row whose call was not made: its valid call could not be
// (its state was not reached, its counts not answered, or its valid row
// failed). No row expects it.
constexpr XrResult kNotRun = XR_RESULT_MAX_ENUM;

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
// needs (a two-call command asked its counts first); `after` checks what the
// call wrote. A refused call whose state ended by itself before it (a state
// `held` tells of) is tried again.
XrResult runInState(const Fixture& f, const std::string& command, const std::function<void(Call&)>& change,
                    const std::function<void(Call&, XrResult)>& after, unsigned char marker = kUnwrittenByte) {
  for (int attempt = 1;; ++attempt) {
    auto call = baseline(f, command, true, marker);
    if (!call) {
      return XR_ERROR_FUNCTION_UNSUPPORTED;
    }
    if (!call->unready.empty()) {
      expect(command + " gets the state its valid call needs", false, call->unready);
      return kNotRun;
    }
    if (!call->unsized.empty()) {
      expect(command + " answers the counts its valid call is sized by", false, call->unsized);
      return kNotRun;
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

// The outputs the call left unwritten but those the runtime leaves so by design.
std::vector<std::string> unwrittenByMistake(const Call& c) {
  std::vector<std::string> names;
  for (const std::string& name : unwrittenOutputs(c)) {
    if (leftUnwritten(std::string(c.signature->name), name) == nullptr) {
      names.push_back(name);
    }
  }
  return names;
}

// "rates[0], rates[1], rates[2]" told as "rates[0] and 2 more of rates".
std::string told(const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> byArray;
  std::vector<std::string> order;
  for (const std::string& name : names) {
    const std::string array = name.substr(0, name.find('['));
    if (byArray[array].empty()) {
      order.push_back(array);
    }
    byArray[array].push_back(name);
  }
  std::string text;
  for (const std::string& array : order) {
    const auto& all = byArray[array];
    text += (text.empty() ? "" : ", ") + all.front();
    if (all.size() > 1) {
      text += " and " + std::to_string(all.size() - 1) + " more of " + array;
    }
  }
  return text;
}

// The valid call itself: it succeeds and writes its outputs, every element
// of its arrays included. What it did goes to `record`: whether it went
// well, the counts its first call answered, the pointers it handed in. An
// output that still holds the marker is asked again with the other marker:
// only what held both was left unwritten.
Row validRow(const Fixture& f, const CommandSignature& s, Fixture::Baseline& record) {
  const std::string command(s.name);
  const char* why = nullptr;
  auto keep = [&record](Call& c, XrResult result, XrResult wanted) {
    record.ok = result == wanted;
    record.why = resultName(result);
    record.counts = c.counts;
    record.pointers = givenPointers(c);
  };
  auto none = noSuccessHere().find(command);
  if (none != noSuccessHere().end()) {
    const XrResult wanted = none->second.result;
    return Row{s.name.data(), "the valid call", wanted,
               [&f, &record, command, keep, wanted] {
                 const XrResult result =
                     runInState(f, command, nullptr, [&](Call& c, XrResult answer) { keep(c, answer, wanted); });
                 if (result == kNotRun) {
                   record.why = "its state was not had, as the case line above tells";
                 }
                 return result;
               },
               none->second.why};
  }
  // What the runtime leaves unwritten by design is told as its choice.
  for (const ParamSignature& p : s.params) {
    for (const WrittenMember& member : p.written) {
      if (const char* reason = leftUnwritten(command, std::string(p.name) + "->" + std::string(member.name))) {
        why = reason;
      }
    }
    if (const char* reason = leftUnwritten(command, std::string(p.name))) {
      why = reason;
    }
  }
  return Row{s.name.data(), "the valid call", XR_SUCCESS,
             [&f, &record, command, keep] {
               std::vector<std::string> missing;
               const XrResult result = runInState(f, command, nullptr, [&](Call& c, XrResult answer) {
                 keep(c, answer, XR_SUCCESS);
                 missing = unwrittenByMistake(c);
               });
               if (result == kNotRun) {
                 record.why = "its state or its counts were not had, as the case line above tells";
               }
               if (XR_SUCCEEDED(result) && !missing.empty()) {
                 std::vector<std::string> again;
                 runInState(
                     f, command, nullptr,
                     [&again](Call& c, XrResult) { again = unwrittenByMistake(c); },
                     kOtherUnwrittenByte);
                 std::vector<std::string> both;
                 for (const std::string& name : missing) {
                   if (std::find(again.begin(), again.end(), name) != again.end()) {
                     both.push_back(name);
                   }
                 }
                 if (!both.empty()) {
                   record.ok = false;
                   record.why = told(both) + " unwritten";
                   expect(command + ": the valid call writes its outputs", false, record.why);
                 }
               }
               return result;
             },
             why};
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

// The rows of an enumeration: its MAX_ENUM sentinel, a value inside its
// range that names nothing (a gap between two of its values, or its largest
// plus one), which only a check of the values it names refuses, and 0 when
// its first value is above 0 (a structure the application left zeroed).
void enumRows(const Fixture& f, const CommandSignature& s, const std::string& text, std::string_view type,
              std::int64_t unnamed, std::int64_t first, const std::function<void(Call&, std::uint32_t)>& put,
              std::vector<Row>& rows) {
  rows.push_back(namesNone(f, s, text + " " + hex(kNamesNone) + ", naming none", type,
                           [put](Call& c) { put(c, kNamesNone); }));
  const auto value = static_cast<std::uint32_t>(unnamed);
  rows.push_back(namesNone(f, s, text + " " + std::to_string(unnamed) + ", inside its range, naming nothing", type,
                           [put, value](Call& c) { put(c, value); }));
  if (first > 0) {
    rows.push_back(namesNone(f, s, text + " 0, below its first value " + std::to_string(first), type,
                             [put](Call& c) { put(c, 0); }));
  }
}

// Flags members whose undefined bits the runtime ignores by design, with
// what it does with the member.
const std::map<std::string, const char*>& ignoredFlagBits() {
  static const std::map<std::string, const char*> ignored = {
      {"xrCreatePassthroughQV createInfo->flags", "whose bits but running-at-creation are ignored"},
      {"xrCreatePassthroughLayerQV createInfo->flags", "which a passthrough layer ignores"},
      {"xrCreateTriangleMeshQV createInfo->flags", "whose bits but mutable are ignored"},
  };
  return ignored;
}

// A row that sets a bit no flag of the type defines, beside the bits of the
// valid call: refused, or ignored where the runtime ignores the member.
Row flagsRow(const Fixture& f, const CommandSignature& s, const std::string& text, std::uint64_t bit,
             std::function<std::uint64_t*(Call&)> where) {
  auto ignored = ignoredFlagBits().find(std::string(s.name) + " " + text);
  const bool allowed = ignored != ignoredFlagBits().end();
  return changed(f, s,
                 text + " with " + hex(bit) + ", a bit no flag defines" +
                     (allowed ? std::string(", ") + ignored->second : ""),
                 allowed ? XR_SUCCESS : XR_ERROR_VALIDATION_FAILURE, [where, bit](Call& c) { *where(c) |= bit; });
}

unsigned char* structureOf(Call& c, const std::string& param) { return c.pointer<unsigned char>(param); }

// Pointer members OpenXR lets an application leave null, with what it says.
const std::map<std::string, const char*>& optionalPointers() {
  static const std::map<std::string, const char*> optional = {
      {"xrSubmitDebugUtilsMessageEXT callbackData->messageId", "may be null when no identifier goes with the message"},
      {"xrSubmitDebugUtilsMessageEXT callbackData->functionName", "may be null when the function is not known"},
      {"xrSetDebugUtilsObjectNameEXT nameInfo->objectName", "may be null, which takes the object's name away"},
  };
  return optional;
}

// The members of a structure the application hands in or gives to be
// written: enumerations, flags, and pointers the valid call gave (each made
// null), as the registry's lists name them.
void memberRows(const Fixture& f, const CommandSignature& s, const ParamSignature& p,
                const Fixture::Baseline& record, const std::set<std::string>& leftOut, std::vector<Row>& rows) {
  const std::string name(p.name);
  for (const EnumMember& member : p.enumMembers) {
    const std::size_t offset = member.offset;
    const std::string path = name + "->" + std::string(member.name);
    if (!member.indirect) {
      enumRows(f, s, path, member.type, member.unnamed, member.first,
               [name, offset](Call& c, std::uint32_t value) {
                 std::memcpy(structureOf(c, name) + offset, &value, sizeof(value));
               },
               rows);
    } else if (record.pointers.count(path) != 0) {
      // The first element of the array the member points to.
      enumRows(f, s, path + "[0]", member.type, member.unnamed, member.first,
               [name, offset](Call& c, std::uint32_t value) {
                 void* items = nullptr;
                 std::memcpy(&items, structureOf(c, name) + offset, sizeof(items));
                 std::memcpy(items, &value, sizeof(value));
               },
               rows);
    }
  }
  for (const FlagsMember& member : p.flagsMembers) {
    const std::size_t offset = member.offset;
    rows.push_back(flagsRow(f, s, name + "->" + std::string(member.name), member.undefinedBit, [name, offset](Call& c) {
      return reinterpret_cast<std::uint64_t*>(structureOf(c, name) + offset);
    }));
  }
  for (const PointerMember& member : p.pointerMembers) {
    const std::string path = name + "->" + std::string(member.name);
    const std::string key = std::string(s.name) + " " + path;
    if (record.pointers.count(path) == 0 || leftOut.count(key) != 0) {
      continue;  // null in the valid call already, or left out
    }
    const std::size_t offset = member.offset;
    auto optional = optionalPointers().find(key);
    const bool allowed = optional != optionalPointers().end();
    rows.push_back(changed(f, s, "null " + path + (allowed ? std::string(", which ") + optional->second : ""),
                           allowed ? XR_SUCCESS : XR_ERROR_VALIDATION_FAILURE, [name, offset](Call& c) {
                             void* null = nullptr;
                             std::memcpy(structureOf(c, name) + offset, &null, sizeof(null));
                           }));
  }
}

void pointerRows(const Fixture& f, const CommandSignature& s, const ParamSignature& p, std::vector<Row>& rows) {
  const std::string name(p.name);
  rows.push_back(changed(f, s, "null " + name, XR_ERROR_VALIDATION_FAILURE, [name](Call& c) { c.set(name, 0); }));
  if (p.kind == ParamKind::TypedIn || p.kind == ParamKind::TypedOut) {
    rows.push_back(changed(f, s, name + " of type XR_TYPE_SYSTEM_GET_INFO", XR_ERROR_VALIDATION_FAILURE,
                           [name](Call& c) { c.pointer<XrBaseOutStructure>(name)->type = kOtherType; }));
  }
}

// The capacity named `name` among the call's.
Capacity* capacityNamed(std::vector<Capacity>& capacities, const std::string& name) {
  for (Capacity& capacity : capacities) {
    if (capacity.name == name) {
      return &capacity;
    }
  }
  return nullptr;
}

// The rows of one capacity of the two-call idiom, an argument or a member,
// sized by the count the valid call's first call answered (`counted`): the
// arrays made null, one element too few, and (with `zero`) every capacity of
// the call 0 with the arrays given, which asks the counts alone and leaves
// the arrays as they were. The call's own sizing is changed, never made
// anew: no row sizes anything from an output the valid call did not write.
void capacityRows(const Fixture& f, const CommandSignature& s, const Capacity& capacity, std::uint32_t counted,
                  bool zero, std::vector<Row>& rows) {
  const std::string name = capacity.name;
  const std::string command(s.name);
  if (zero) {
    rows.push_back(changed(
        f, s,
        capacity.arg != nullptr
            ? name + " 0 with the array given: the count is written, the array left as it was"
            : name.substr(0, name.find("->")) + "'s capacities 0 with the arrays given: the counts are written, the "
                                                "arrays left as they were",
        XR_SUCCESS,
        [](Call& c) {
          for (Capacity& each : capacitiesOf(c)) {
            each.set(0);
            if (each.count != nullptr) {
              *each.count = kUnwritten;
            }
          }
        },
        [command](Call& c, XrResult result) {
          for (Capacity& each : capacitiesOf(c)) {
            expect(command + " capacity 0 writes " + each.countName,
                   each.count == nullptr || *each.count != kUnwritten, "unwritten after " + resultName(result));
            for (const Capacity::Array& array : each.arrays) {
              const auto* items = static_cast<const unsigned char*>(array.get());
              const std::size_t bytes = array.elementSize * std::max<std::uint32_t>(c.counts[each.name], 1);
              bool kept = true;
              for (std::size_t i = 0; items != nullptr && i < bytes; ++i) {
                const std::size_t within = i % array.elementSize;
                const bool header = array.elementType != XR_TYPE_UNKNOWN && within < sizeof(XrBaseOutStructure);
                kept = kept && (header || items[i] == c.marker);
              }
              expect(command + " capacity 0 leaves " + array.name + " as it was", kept);
            }
          }
        }));
  }
  for (const Capacity::Array& array : capacity.arrays) {
    const std::string arrayName = array.name;
    const std::uint32_t given = std::max<std::uint32_t>(counted, 1);
    rows.push_back(changed(f, s, name + " " + std::to_string(given) + " with a null " + arrayName,
                           XR_ERROR_VALIDATION_FAILURE, [name, arrayName, given](Call& c) {
                             std::vector<Capacity> all = capacitiesOf(c);
                             Capacity* own = capacityNamed(all, name);
                             own->set(given);
                             for (Capacity::Array& each : own->arrays) {
                               if (each.name == arrayName) {
                                 each.set(nullptr);
                               }
                             }
                           }));
  }
  if (counted >= 2) {
    rows.push_back(changed(
        f, s, name + " " + std::to_string(counted - 1) + ", one below the count", XR_ERROR_SIZE_INSUFFICIENT,
        [name](Call& c) {
          std::vector<Capacity> all = capacitiesOf(c);
          capacityNamed(all, name)->set(c.counts.at(name) - 1);
        },
        [name, command](Call& c, XrResult) {
          std::vector<Capacity> all = capacitiesOf(c);
          const Capacity* own = capacityNamed(all, name);
          expect(command + " one below the count still writes " + own->countName,
                 own->count == nullptr || *own->count == c.counts.at(name));
        }));
  }
}

// The two-call rows of the call: of each capacity argument its null count
// too, and of the structures with capacities all of them 0 once.
void twoCallRows(const Fixture& f, const CommandSignature& s, const Fixture::Baseline& record,
                 std::vector<Row>& rows) {
  auto probe = baseline(f, std::string(s.name), false);
  if (!probe) {
    return;
  }
  std::set<std::string> zeroed;
  for (const Capacity& capacity : capacitiesOf(*probe)) {
    auto counted = record.counts.find(capacity.name);
    if (counted == record.counts.end()) {
      continue;  // not asked: a count the runtime leaves unwritten by design
    }
    const std::string structure = capacity.name.substr(0, capacity.name.find("->"));
    if (capacity.arg != nullptr) {
      const std::string count = capacity.countName;
      rows.push_back(changed(f, s, "null " + count, XR_ERROR_VALIDATION_FAILURE,
                             [count](Call& c) { c.set(count, 0); }));
    }
    const bool zero = capacity.arg != nullptr || zeroed.insert(structure).second;
    capacityRows(f, s, capacity, counted->second, zero, rows);
  }
}

// Every general row of the command but its valid call, for what that call did.
std::vector<Row> wrongRows(const Fixture& f, const CommandSignature& s, const Fixture::Baseline& record,
                           const std::set<std::string>& leftOut) {
  std::vector<Row> rows;
  for (const ParamSignature& p : s.params) {
    if (leftOut.count(std::string(s.name) + " " + std::string(p.name)) != 0) {
      continue;
    }
    const std::string name(p.name);
    switch (p.kind) {
      case ParamKind::Handle:
        handleRows(f, s, p, rows);
        break;
      case ParamKind::Enum:
        enumRows(f, s, name, p.base, p.unnamed, p.first, [name](Call& c, std::uint32_t value) { c.set(name, value); },
                 rows);
        break;
      case ParamKind::TypedIn:
      case ParamKind::TypedOut:
      case ParamKind::PointerIn:
      case ParamKind::PointerOut:
      case ParamKind::HandleOut:
        if (p.twoCall == TwoCall::None) {
          pointerRows(f, s, p, rows);
          memberRows(f, s, p, record, leftOut, rows);
        }
        break;
      case ParamKind::Integer:
        if (p.undefinedBit != 0) {
          rows.push_back(flagsRow(f, s, name, p.undefinedBit, [name](Call& c) { return &c.at(name).bits; }));
        }
        break;
      case ParamKind::Float:
      case ParamKind::Value:
        break;
    }
  }
  // The two-call rows, unless a parameter of the idiom is left out.
  const bool twoCallLeftOut = std::any_of(s.params.begin(), s.params.end(), [&](const ParamSignature& p) {
    return (p.twoCall != TwoCall::None || !p.capacities.empty()) &&
           leftOut.count(std::string(s.name) + " " + std::string(p.name)) != 0;
  });
  if (!twoCallLeftOut) {
    twoCallRows(f, s, record, rows);
  }
  return rows;
}

// The command's rows: its valid call first, then, built from what that call
// did, every wrong one; when the valid call failed, the others are not run.
void commandRows(const Fixture& f, const char* group, const CommandSignature& s, const std::set<std::string>& leftOut) {
  // A handle type of which no object can be made here leaves no valid call
  // and only the rows of that handle itself: any other row would meet the
  // handle first.
  for (const ParamSignature& p : s.params) {
    if (p.kind == ParamKind::Handle && f.live.count(std::string(p.base)) == 0) {
      std::printf("baseline %s | %s: none, no %s can be made here\n", group, s.name.data(), p.base.data());
      std::vector<Row> rows;
      handleRows(f, s, p, rows);
      runGroup(group, rows);
      return;
    }
  }
  Fixture::Baseline& record = f.baselines[std::string(s.name)];
  runGroup(group, {validRow(f, s, record)});
  const std::vector<Row> rows = wrongRows(f, s, record, leftOut);
  if (record.ok) {
    runGroup(group, rows);
  } else {
    notRun(group, rows, "its valid call failed (" + record.why + ")");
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
               auto valid = f.baselines.find(command);
               if (valid != f.baselines.end() && !valid->second.ok) {
                 expect(command + ": a row of a command whose valid call failed is not run", false, valid->second.why);
                 return kNotRun;
               }
               return runInState(f, command, change, after);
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
    for (const char* command : commands) {
      const CommandSignature* signature = findSignature(command);
      if (signature == nullptr) {
        expect(std::string(command) + " has a signature in the headers", false);
        continue;
      }
      if (f.proc(command) == nullptr) {
        runGroup(extension.c_str(),
                 {Row{"xrGetInstanceProcAddr", std::string(command) + " on the instance that enabled " + extension,
                      XR_SUCCESS, [] { return XR_ERROR_FUNCTION_UNSUPPORTED; }}});
        continue;
      }
      commandRows(f, extension.c_str(), *signature, leftOut);
    }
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
