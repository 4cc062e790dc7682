#pragma once

// The wrong-call table of the extension commands. Its general rows come from
// the runtime's own command-to-extension table (every row of it) and the
// commands' signatures in the OpenXR headers: for each command of an
// extension the runtime offers, one valid call is built (the baseline), and
// each row changes one argument of it the way an application gets it wrong.
// The rows each extension's own chapter names are written per command beside
// it (extension_rows.cpp).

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

  // By handle type name ("XrSpace", "XrHandTrackerEXT", ...).
  std::map<std::string, std::uint64_t> live;
  std::map<std::string, std::uint64_t> destroyed;

  // Spaces the baselines of some commands need.
  XrSpace local = XR_NULL_HANDLE;
  XrSpace anchor = XR_NULL_HANDLE;  // an anchor the application made
  std::map<std::string, XrSpace> sceneSpaces;  // a served space per scene component ("Bounded2D", ...)
  XrAsyncRequestIdQV queryRequest = 0;      // a finished space query
  XrAsyncRequestIdQV discoveryRequest = 0;  // a finished space discovery
  VkInstance vkInstance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  float refreshRate = 0.0f;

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

// One call of a command: its arguments and the memory they point into.
struct Call {
  const CommandSignature* signature = nullptr;
  PFN_xrVoidFunction function = nullptr;
  std::vector<Arg> args;
  Storage storage;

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
  XrResult run() const { return signature->call(function, args.data()); }
};

// The valid call of `command` on the fixture; null when the table knows no
// signature for it or the instance does not hand it out.
std::unique_ptr<Call> baseline(const Fixture& fixture, const std::string& command);

// The handle a create command made, from its output parameter (0 when none).
std::uint64_t createdHandle(const Call& call);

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
