#pragma once

// The wrong-call table of the extension commands. Its general rows come from
// the runtime's own command-to-extension table (every row of it) and the
// commands' signatures in the OpenXR headers: for each command of an
// extension the runtime offers, one valid call is built (the baseline) in the
// state the command needs (extension_states.cpp), run and checked first (it
// succeeds and writes its outputs), and each row changes one argument of it
// the way an application gets it wrong. A command of the two-call idiom is
// asked its counts first, and its valid call then gives each capacity exactly
// the count answered, with arrays of that many elements, every one of which
// it must fill. A row only means something when its valid call succeeds: a
// baseline that fails is a failure of the table, and its command's other rows
// are not run. The rows each extension's own chapter names are written per
// command beside it (extension_rows.cpp).

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command_signature.h"
#include "wrong_calls_client.h"

namespace tessaly::wrong_calls {

// The interaction profile the set-up binds the left controller to, whose
// inputs the conformance-automation commands set.
constexpr const char* kPalmoProfile = "/interaction_profiles/ombrix/palmo_controller";

// What the baselines use: the instances, the session and one live and one
// destroyed object of every handle type the extension commands take.
struct Fixture {
  PFN_xrGetInstanceProcAddr getProcAddr = nullptr;
  XrInstance instance = XR_NULL_HANDLE;  // every offered extension enabled
  XrInstance bare = XR_NULL_HANDLE;      // no extension enabled
  XrSystemId system = XR_NULL_SYSTEM_ID;
  XrSession session = XR_NULL_HANDLE;
  XrTime time = 1;
  std::set<std::string> offered;  // the extensions the runtime offers

  // By handle type name ("XrSpace", "XrHandTrackerEXT", ...). A type a
  // session holds one object of (a keyboard, a dynamic-object tracker) gets a
  // new live object when a row's call destroyed or replaced it.
  mutable std::map<std::string, std::uint64_t> live;
  std::map<std::string, std::uint64_t> destroyed;

  // Spaces the baselines of some commands need.
  XrSpace local = XR_NULL_HANDLE;
  XrSpace anchor = XR_NULL_HANDLE;  // an anchor the application made
  // A space per component ("Bounded2D", "TriangleMesh", ...): of the served
  // room, or of the scene anchor file for the components the room lacks.
  std::map<std::string, XrSpace> sceneSpaces;
  XrAsyncRequestIdQV queryRequest = 0;      // a finished space query
  XrAsyncRequestIdQV discoveryRequest = 0;  // a finished space discovery
  VkInstance vkInstance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  float refreshRate = 0.0f;

  // What each command's valid call did, once its row ran.
  struct Baseline {
    bool ok = false;
    std::string why;  // what failed, when it did
    // The counts its first call answered, by capacity ("rateCapacityInput",
    // "mesh->vertexCapacityInput").
    std::map<std::string, std::uint32_t> counts;
    // The pointer members it handed in that were not null ("createInfo->data.buffer").
    std::set<std::string> pointers;
  };
  mutable std::map<std::string, Baseline> baselines;

  // The command on `instance`, or null.
  PFN_xrVoidFunction proc(const char* name) const;
  template <class Pfn>
  Pfn get(const char* name) const {
    return reinterpret_cast<Pfn>(proc(name));
  }
  XrPath path(const char* text) const;
  // Polls and drops every queued event; the events of `type` are kept in `kept`.
  void drainEvents(std::vector<XrEventDataBuffer>* kept = nullptr, XrStructureType type = XR_TYPE_UNKNOWN) const;
};

// Zeroed memory owned by one call, freed with it.
class Storage {
 public:
  template <class T>
  T* make(std::size_t count = 1) {
    // Zeroed byte by byte: value-initialising the blocks leaves the padding
    // after a long double as it was.
    const std::size_t blocks = (sizeof(T) * count + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1;
    blocks_.emplace_back(new std::max_align_t[blocks]);
    std::memset(blocks_.back().get(), 0, blocks * sizeof(std::max_align_t));
    return reinterpret_cast<T*>(blocks_.back().get());
  }
  void* bytes(std::size_t size) { return make<unsigned char>(size); }

 private:
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
};

// What an output holds before a command writes it: every byte this one. A
// valid call that seems to leave an output as it was is made again with the
// other marker: only what holds the marker both times was left unwritten (a
// byte array may hold 0xA5 by right).
constexpr unsigned char kUnwrittenByte = 0xA5;
constexpr unsigned char kOtherUnwrittenByte = 0x5A;

struct CommandState;

// One call of a command: its arguments, the memory they point into, and what
// was made or started for it alone (undone, newest first, when it goes).
struct Call {
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      (*it)();
    }
  }

  const CommandSignature* signature = nullptr;
  PFN_xrVoidFunction function = nullptr;
  std::vector<Arg> args;
  Storage storage;
  const CommandState* state = nullptr;
  // Empty when the state the valid call needs was reached, else what failed.
  std::string unready;
  std::vector<std::function<void()>> undo;
  // The result of the last run; XR_RESULT_MAX_ENUM before the first.
  mutable XrResult result = XR_RESULT_MAX_ENUM;
  // What outputs hold before the call writes them.
  unsigned char marker = kUnwrittenByte;
  // Of a two-call command: the counts its first call answered, by capacity
  // ("rateCapacityInput", "mesh->vertexCapacityInput"), each given to its
  // capacity with arrays of that many elements. Empty `unsized` when that
  // went well, else what failed (the call is not made then).
  std::map<std::string, std::uint32_t> counts;
  std::string unsized;

  std::size_t index(std::string_view param) const;
  Arg& at(std::string_view param) { return args.at(index(param)); }
  template <class T>
  T* pointer(std::string_view param) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(at(param).bits));
  }
  void set(std::string_view param, std::uint64_t bits) { at(param).bits = bits; }
  template <class T>
  void setPointer(std::string_view param, T* pointer) {
    at(param).bits = reinterpret_cast<std::uintptr_t>(pointer);
  }
  XrResult run() const { return result = signature->call(function, args.data()); }
};

// What a command's valid call needs beyond its arguments: objects made for it
// alone (a mesh still open for writing, an object to destroy), an
// advertisement started, ... `enter` sets it up (the call's arguments and
// `undo` included) and answers what failed, empty on success. `held`, asked
// after a call that was refused, answers whether the state still held: a
// state that another thread ends by itself (an advertisement the sharing
// client refuses) is entered again and the call repeated when it did not.
struct CommandState {
  std::function<std::string(const Fixture&, Call&)> enter;
  std::function<bool(const Fixture&, Call&)> held;
};

// The state of `command`, or null when its arguments are all it needs.
const CommandState* commandState(const std::string& command);

// The valid call of `command` on the fixture, in the state it needs (unless
// `inState` is false: the call alone); null when the table knows no signature
// for it or the instance does not hand it out. Its outputs hold `marker`
// until the command writes them. In its state, a two-call command is asked
// its counts first, and its capacities and arrays are sized by them.
std::unique_ptr<Call> baseline(const Fixture& fixture, const std::string& command, bool inState = true,
                               unsigned char marker = kUnwrittenByte);

// The outputs the call left unwritten ("param", "param->member",
// "array[3].member"), and the typed elements whose type it changed.
std::vector<std::string> unwrittenOutputs(const Call& call);

// A capacity of a two-call command, an argument or a member of a structure
// the command writes, with the count written beside it and the arrays it
// sizes; pointers into the call's arguments and structures.
struct Capacity {
  std::string name;       // "rateCapacityInput", "mesh->vertexCapacityInput"
  std::string countName;  // "rateCountOutput", "mesh->vertexCountOutput"
  Arg* arg = nullptr;                // the capacity argument, or
  std::uint32_t* member = nullptr;   // the capacity member
  std::uint32_t* count = nullptr;    // where the count is written (null when the call's pointer is)
  struct Array {
    std::string name;
    Arg* arg = nullptr;         // the array argument, or
    void** member = nullptr;    // the array member
    std::size_t elementSize = 0;
    XrStructureType elementType = XR_TYPE_UNKNOWN;  // of a typed element
    const std::vector<WrittenMember>* written = nullptr;  // what each element gets; empty: all of it
    void set(void* items) {
      if (arg != nullptr) {
        arg->bits = reinterpret_cast<std::uintptr_t>(items);
      } else {
        *member = items;
      }
    }
    void* get() const {
      return arg != nullptr ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(arg->bits)) : *member;
    }
  };
  std::vector<Array> arrays;
  void set(std::uint32_t value) {
    if (arg != nullptr) {
      arg->bits = value;
    } else {
      *member = value;
    }
  }
};

// The capacities of the call (none for a command without the two-call idiom).
std::vector<Capacity> capacitiesOf(Call& call);

// The pointer members of the call's structures that are not null ("createInfo->data.buffer").
std::set<std::string> givenPointers(const Call& call);

// Outputs a valid call of `command` leaves as they were by the runtime's
// design, with why; null for none.
const char* leftUnwritten(const std::string& command, const std::string& output);

// The handle a create command made, from its output parameter (0 when none).
std::uint64_t createdHandle(const Call& call);

// The create command of a handle type ("xrCreateHandTrackerEXT"), or null.
const char* createCommandOf(const std::string& type);

// Waits for the events of these types whose request id (the 64 bits after
// type and next) is the given one; the others polled meanwhile are dropped.
// False when one did not come within a few seconds.
bool awaitEvents(const Fixture& fixture, std::vector<std::pair<XrStructureType, std::uint64_t>> events);

// Destroys a handle of the type through the type's destroy command.
XrResult destroyHandle(const Fixture& fixture, const std::string& type, std::uint64_t handle);

// Makes a live and a destroyed object of every handle type that has a create
// command among the offered extensions (messengers, trackers, passthrough,
// keyboard, ...), with the baselines of their create commands.
void makeObjects(Fixture& fixture);

// Every row of the runtime's command-to-extension table (only those of
// `extensions` when it is not empty) and of its version table, asked of
// xrGetInstanceProcAddr on `bare`: a command of an extension it did not
// enable, or of a later OpenXR version, is refused. One group per extension.
void lookupRows(const Fixture& fixture, const std::set<std::string>& extensions);

// For every command of the offered extensions (only those of `extensions`
// when it is not empty), on `instance`: the handle, pointer, structure-type,
// enumeration and two-call rows, except those of the parameters `leftOut`
// names ("<command> <parameter>"). One group per extension.
void generalRows(const Fixture& fixture, const std::set<std::string>& extensions,
                 const std::set<std::string>& leftOut = {});

// A row that makes the command's valid call, changes it and runs it; `after`
// checks what the call wrote. Handles a wrongly accepted create call made are
// destroyed again.
Row changedRow(const Fixture& fixture, const std::string& command, std::string text, XrResult expected,
               std::function<void(Call&)> change, std::function<void(Call&, XrResult)> after = nullptr,
               const char* choice = nullptr);

// The rows the extensions' chapters name, written per command.
void namedRows(Fixture& fixture, App& app);
void debugUtilsRows(Fixture& fixture);

// The XR_EXT_debug_utils rows against the runtime's own xrGetInstanceProcAddr,
// without the loader.
int runDebugUtilsDirect();

// Everything through the loader: the general rows and the named rows.
int runExtensionTable();

}  // namespace tessaly::wrong_calls
