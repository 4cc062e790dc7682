/*
 * Records which OpenXR call each thread is inside, judges the answers and reports calls that stall
 * or crash. A thread brackets a call with enterCall and leaveCall, which fill its own CallSlot,
 * and checkResult then traces the answer and compares it with the listed and the expected results.
 * A watchdog thread polls the slots and turns slow or hung calls into faults with stacks; the
 * fatal signal handler reads the crashing thread's slot the same way. Faults from these paths land
 * in one counter, on standard output and in the trace, if one is open. The trace and the crash
 * handler must be set up before they can catch anything.
 */
#include "engine_calls.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tessaly::engine_client {

namespace {

// Times in the trace and in the slots count from this point, taken when the program's static
// objects are initialised, and on a steady clock, so a change of the system time cannot make a
// call look slow.
const auto kStart = std::chrono::steady_clock::now();
// A thread that never calls setThreadLetter shows up as '?' in the trace and in crash reports.
thread_local char tLetter = '?';
// Stays null until the thread first needs a slot; the signal handler relies on that to tell
// whether there is a call to name.
thread_local CallSlot* tSlot = nullptr;
// -1 means no trace: trace() then returns before it formats anything, and a failed open leaves the
// same value.
std::atomic<int> traceFd{-1};
std::atomic<int> faults{0};
// Holds a bare pointer, so that the watchdog and the signal handler can read the phase without a
// lock.
std::atomic<const char*> phase{"start"};
// Set once a fatal signal is being reported: the watchdog stays quiet, since
// the threads it would blame stand still for the report.
std::atomic<bool> dying{false};
// True while one thread is inside printStacks; it keeps out a second report, and a crashing thread
// waits on it.
std::atomic<bool> printing{false};
// How long the process has stood still while gdb took its stacks, in all: a
// stack report stops every thread for seconds, and the calls in progress
// meanwhile are not to be blamed for that time.
std::atomic<std::int64_t> frozenNs{0};

// Guards the list of slots, not what is in them: threads write their own slots without it.
std::mutex slotsMutex;
// Never destroyed: the slots live to the end of the process, and the watchdog
// may still read them while static objects are destroyed at exit.
std::vector<CallSlot*>& slots() {
  static auto* all = new std::vector<CallSlot*>();
  return *all;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStart).count();
}

// Writes the whole text to a descriptor, from a signal handler too.
void writeAll(int fd, const char* text, std::size_t size) {
  // A write may take only part of the text, so the rest is offered again. A failed or empty write
  // ends the attempt and the remainder is dropped.
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}
void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// The results every command may return, and those of each family.
constexpr XrResult kAny[] = {XR_ERROR_VALIDATION_FAILURE, XR_ERROR_RUNTIME_FAILURE, XR_ERROR_HANDLE_INVALID,
                             XR_ERROR_INSTANCE_LOST};
// Added to the rows marked as session commands in buildListed, on top of what the row itself
// names.
const std::set<XrResult> kSessionCommon = {XR_SUCCESS, XR_SESSION_LOSS_PENDING, XR_ERROR_SESSION_LOST};

// Builds the table behind listedFor: per command, the results that count as legitimate answers. A
// row names only what is particular to its command; success, the session results and the general
// errors are merged in, so an empty row such as xrDestroyInstance still ends up with XR_SUCCESS
// and the four of kAny.
std::map<std::string, std::set<XrResult>> buildListed() {
  std::map<std::string, std::set<XrResult>> listed;
  auto add = [&](const char* command, std::set<XrResult> results, bool session) {
    results.insert(XR_SUCCESS);
    if (session) results.insert(kSessionCommon.begin(), kSessionCommon.end());
    listed[command] = std::move(results);
  };
  add("xrCreateInstance",
      {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED, XR_ERROR_INITIALIZATION_FAILED, XR_ERROR_API_VERSION_UNSUPPORTED,
       XR_ERROR_API_LAYER_NOT_PRESENT, XR_ERROR_EXTENSION_NOT_PRESENT, XR_ERROR_NAME_INVALID},
      false);
  add("xrDestroyInstance", {}, false);
  add("xrGetSystem", {XR_ERROR_FORM_FACTOR_UNSUPPORTED, XR_ERROR_FORM_FACTOR_UNAVAILABLE}, false);
  add("xrGetSystemProperties", {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_SYSTEM_INVALID}, false);
  add("xrEnumerateViewConfigurationViews",
      {XR_ERROR_SIZE_INSUFFICIENT, XR_ERROR_SYSTEM_INVALID, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED}, false);
  add("xrEnumerateEnvironmentBlendModes",
      {XR_ERROR_SIZE_INSUFFICIENT, XR_ERROR_SYSTEM_INVALID, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED}, false);
  add("xrStringToPath", {XR_ERROR_PATH_FORMAT_INVALID, XR_ERROR_PATH_COUNT_EXCEEDED}, false);
  // An empty event queue is a normal answer, not an error, so it has to be in the row or each idle
  // poll would be a fault.
  add("xrPollEvent", {XR_EVENT_UNAVAILABLE}, false);
  add("xrCreateSession",
      {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED, XR_ERROR_SYSTEM_INVALID, XR_ERROR_INITIALIZATION_FAILED,
       XR_ERROR_GRAPHICS_DEVICE_INVALID, XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING, XR_ERROR_FEATURE_UNSUPPORTED},
      false);
  add("xrDestroySession", {}, false);
  add("xrBeginSession",
      {XR_ERROR_SESSION_RUNNING, XR_ERROR_SESSION_NOT_READY, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED}, true);
  add("xrEndSession", {XR_ERROR_SESSION_NOT_RUNNING, XR_ERROR_SESSION_NOT_STOPPING}, true);
  add("xrRequestExitSession", {XR_ERROR_SESSION_NOT_RUNNING}, true);
  add("xrWaitFrame", {XR_ERROR_SESSION_NOT_RUNNING}, true);
  add("xrBeginFrame", {XR_FRAME_DISCARDED, XR_ERROR_SESSION_NOT_RUNNING, XR_ERROR_CALL_ORDER_INVALID}, true);
  add("xrEndFrame",
      {XR_ERROR_SESSION_NOT_RUNNING, XR_ERROR_CALL_ORDER_INVALID, XR_ERROR_TIME_INVALID,
       XR_ERROR_SWAPCHAIN_RECT_INVALID, XR_ERROR_POSE_INVALID, XR_ERROR_LAYER_LIMIT_EXCEEDED, XR_ERROR_LAYER_INVALID,
       XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED},
      true);
  add("xrLocateViews",
      {XR_ERROR_SIZE_INSUFFICIENT, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, XR_ERROR_TIME_INVALID}, true);
  add("xrEnumerateSwapchainFormats", {XR_ERROR_SIZE_INSUFFICIENT}, true);
  add("xrCreateSwapchain",
      {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED, XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED,
       XR_ERROR_FEATURE_UNSUPPORTED},
      true);
  add("xrDestroySwapchain", {}, false);
  add("xrEnumerateSwapchainImages", {XR_ERROR_SIZE_INSUFFICIENT}, true);
  add("xrAcquireSwapchainImage", {XR_ERROR_CALL_ORDER_INVALID}, true);
  // The timeout is a success code in OpenXR, yet differs from XR_SUCCESS; a caller that can accept
  // it must also name it in checkResult's allowed list.
  add("xrWaitSwapchainImage", {XR_TIMEOUT_EXPIRED, XR_ERROR_CALL_ORDER_INVALID}, true);
  add("xrReleaseSwapchainImage", {XR_ERROR_CALL_ORDER_INVALID}, true);
  add("xrCreateReferenceSpace",
      {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED, XR_ERROR_REFERENCE_SPACE_UNSUPPORTED, XR_ERROR_POSE_INVALID},
      true);
  add("xrCreateActionSpace",
      {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED, XR_ERROR_POSE_INVALID, XR_ERROR_PATH_UNSUPPORTED,
       XR_ERROR_PATH_INVALID, XR_ERROR_ACTION_TYPE_MISMATCH},
      true);
  add("xrDestroySpace", {}, false);
  add("xrLocateSpace", {XR_ERROR_TIME_INVALID}, true);
  add("xrCreateActionSet",
      {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED, XR_ERROR_PATH_FORMAT_INVALID, XR_ERROR_NAME_INVALID,
       XR_ERROR_NAME_DUPLICATED, XR_ERROR_LOCALIZED_NAME_INVALID, XR_ERROR_LOCALIZED_NAME_DUPLICATED},
      false);
  add("xrDestroyActionSet", {}, false);
  add("xrCreateAction",
      {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED, XR_ERROR_PATH_FORMAT_INVALID, XR_ERROR_PATH_UNSUPPORTED,
       XR_ERROR_PATH_INVALID, XR_ERROR_NAME_INVALID, XR_ERROR_NAME_DUPLICATED, XR_ERROR_LOCALIZED_NAME_INVALID,
       XR_ERROR_LOCALIZED_NAME_DUPLICATED, XR_ERROR_ACTIONSETS_ALREADY_ATTACHED},
      false);
  add("xrDestroyAction", {}, false);
  add("xrSuggestInteractionProfileBindings",
      {XR_ERROR_PATH_UNSUPPORTED, XR_ERROR_PATH_INVALID, XR_ERROR_ACTIONSETS_ALREADY_ATTACHED}, false);
  add("xrAttachSessionActionSets", {XR_ERROR_ACTIONSETS_ALREADY_ATTACHED}, true);
  add("xrSyncActions",
      {XR_SESSION_NOT_FOCUSED, XR_ERROR_PATH_UNSUPPORTED, XR_ERROR_PATH_INVALID, XR_ERROR_ACTIONSET_NOT_ATTACHED},
      true);
  // The four getters share one row, so a change here applies to all of them.
  for (const char* getter : {"xrGetActionStateBoolean", "xrGetActionStateFloat", "xrGetActionStateVector2f",
                             "xrGetActionStatePose"}) {
    add(getter,
        {XR_ERROR_PATH_UNSUPPORTED, XR_ERROR_PATH_INVALID, XR_ERROR_ACTION_TYPE_MISMATCH,
         XR_ERROR_ACTIONSET_NOT_ATTACHED},
        true);
  }
  // The passthrough extension: its own state error beside the usual ones.
  const std::set<XrResult> passthrough = {XR_ERROR_OUT_OF_MEMORY, XR_ERROR_LIMIT_REACHED,
                                          XR_ERROR_FEATURE_UNSUPPORTED, XR_ERROR_FUNCTION_UNSUPPORTED,
                                          XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV};
  for (const char* command : {"xrCreatePassthroughQV", "xrDestroyPassthroughQV", "xrPassthroughStartQV",
                              "xrPassthroughPauseQV", "xrCreatePassthroughLayerQV", "xrDestroyPassthroughLayerQV",
                              "xrPassthroughLayerSetStyleQV"}) {
    add(command, passthrough, true);
  }
  // Must come after the last add: add assigns the row anew, and a row added later would lack the
  // general errors.
  for (auto& [name, results] : listed) {
    results.insert(std::begin(kAny), std::end(kAny));
  }
  return listed;
}

}  // namespace

double now() { return static_cast<double>(nowNs()) * 1e-9; }

// Sets both copies of the letter: the thread's own, used by trace and the crash report, and the
// slot's, which the watchdog reads from another thread. The slot may already exist with the old
// letter.
void setThreadLetter(char letter) {
  tLetter = letter;
  mySlot().letter = letter;
}
char threadLetter() { return tLetter; }

// Empties an existing file. With O_APPEND each line goes to the end of the file whichever thread
// writes it, and O_CLOEXEC keeps the descriptor out of the gdb that printStacks starts.
void openTrace(const std::string& path) {
  traceFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

// Formats one line in a local buffer and hands it over in a single write, so that threads need no
// lock between them. Text beyond the buffer is cut off, and the line still ends in a newline.
void trace(const char* format, ...) {
  const int fd = traceFd.load();
  if (fd < 0) return;
  char line[1024];
  int at = std::snprintf(line, sizeof(line), "%9.3f %c ", now(), tLetter);
  va_list arguments;
  va_start(arguments, format);
  at += std::vsnprintf(line + at, sizeof(line) - static_cast<std::size_t>(at) - 1, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the full text would have had, so a 3000 character detail would
  // put the index far outside the buffer. Capped at 1022, the newline lands on the terminating
  // zero and 1023 bytes are written.
  at = std::min(at, static_cast<int>(sizeof(line)) - 2);
  line[at++] = '\n';
  writeAll(fd, line, static_cast<std::size_t>(at));
}

// Counts the fault and writes it past stdio, straight to the descriptor. The flush first keeps it
// behind whatever was printed earlier.
void fault(const std::string& kind, const std::string& detail) {
  ++faults;
  const std::string line = "FAULT " + kind + ": " + detail + "\n";
  std::fflush(stdout);
  writeText(STDOUT_FILENO, line.c_str());
  trace("FAULT %s: %s", kind.c_str(), detail.c_str());
}

int faultCount() { return faults.load(); }

// Returns the calling thread's slot, making and registering it on first use. Later calls take the
// thread-local pointer and need no lock.
CallSlot& mySlot() {
  if (tSlot == nullptr) {
    auto* made = new CallSlot();  // lives to the end of the process: the watchdog reads it
    made->letter = tLetter;
    std::lock_guard lock(slotsMutex);
    slots().push_back(made);
    tSlot = made;
  }
  return *tSlot;
}

// Returns a copy of the list, so the watchdog can walk it, and spend seconds on a stack report,
// without blocking a thread that registers its slot. The pointers stay valid because slots are
// never freed.
std::vector<CallSlot*> allSlots() {
  std::lock_guard lock(slotsMutex);
  return slots();
}

// Turns a result into its constant's name by way of the preprocessor. The switch is on the plain
// integer, so a value without a constant here can have a case as well; an unknown value such as -5
// becomes "XrResult(-5)".
std::string resultName(XrResult result) {
  switch (static_cast<int>(result)) {
#define NAME(r) \
  case r:       \
    return #r;
    NAME(XR_SUCCESS)
    NAME(XR_TIMEOUT_EXPIRED)
    NAME(XR_SESSION_LOSS_PENDING)
    NAME(XR_EVENT_UNAVAILABLE)
    NAME(XR_SPACE_BOUNDS_UNAVAILABLE)
    NAME(XR_SESSION_NOT_FOCUSED)
    NAME(XR_FRAME_DISCARDED)
    NAME(XR_ERROR_VALIDATION_FAILURE)
    NAME(XR_ERROR_RUNTIME_FAILURE)
    NAME(XR_ERROR_OUT_OF_MEMORY)
    NAME(XR_ERROR_API_VERSION_UNSUPPORTED)
    NAME(XR_ERROR_INITIALIZATION_FAILED)
    NAME(XR_ERROR_FUNCTION_UNSUPPORTED)
    NAME(XR_ERROR_FEATURE_UNSUPPORTED)
    NAME(XR_ERROR_EXTENSION_NOT_PRESENT)
    NAME(XR_ERROR_LIMIT_REACHED)
    NAME(XR_ERROR_SIZE_INSUFFICIENT)
    NAME(XR_ERROR_HANDLE_INVALID)
    NAME(XR_ERROR_INSTANCE_LOST)
    NAME(XR_ERROR_SESSION_RUNNING)
    NAME(XR_ERROR_SESSION_NOT_RUNNING)
    NAME(XR_ERROR_SESSION_LOST)
    NAME(XR_ERROR_SYSTEM_INVALID)
    NAME(XR_ERROR_PATH_INVALID)
    NAME(XR_ERROR_PATH_COUNT_EXCEEDED)
    NAME(XR_ERROR_PATH_FORMAT_INVALID)
    NAME(XR_ERROR_PATH_UNSUPPORTED)
    NAME(XR_ERROR_LAYER_INVALID)
    NAME(XR_ERROR_LAYER_LIMIT_EXCEEDED)
    NAME(XR_ERROR_SWAPCHAIN_RECT_INVALID)
    NAME(XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED)
    NAME(XR_ERROR_ACTION_TYPE_MISMATCH)
    NAME(XR_ERROR_SESSION_NOT_READY)
    NAME(XR_ERROR_SESSION_NOT_STOPPING)
    NAME(XR_ERROR_TIME_INVALID)
    NAME(XR_ERROR_REFERENCE_SPACE_UNSUPPORTED)
    NAME(XR_ERROR_FILE_ACCESS_ERROR)
    NAME(XR_ERROR_FILE_CONTENTS_INVALID)
    NAME(XR_ERROR_FORM_FACTOR_UNSUPPORTED)
    NAME(XR_ERROR_FORM_FACTOR_UNAVAILABLE)
    NAME(XR_ERROR_API_LAYER_NOT_PRESENT)
    NAME(XR_ERROR_CALL_ORDER_INVALID)
    NAME(XR_ERROR_GRAPHICS_DEVICE_INVALID)
    NAME(XR_ERROR_POSE_INVALID)
    NAME(XR_ERROR_INDEX_OUT_OF_RANGE)
    NAME(XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED)
    NAME(XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED)
    NAME(XR_ERROR_NAME_DUPLICATED)
    NAME(XR_ERROR_NAME_INVALID)
    NAME(XR_ERROR_ACTIONSET_NOT_ATTACHED)
    NAME(XR_ERROR_ACTIONSETS_ALREADY_ATTACHED)
    NAME(XR_ERROR_LOCALIZED_NAME_DUPLICATED)
    NAME(XR_ERROR_LOCALIZED_NAME_INVALID)
    NAME(XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING)
#undef NAME
    case -1000118000:
      return "XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV";
    default:
      return "XrResult(" + std::to_string(static_cast<int>(result)) + ")";
  }
}

// Tells whether OpenXR lists the result for the command. The table is built once, on first use. A
// command without a row gets the strict reading: only success and the general errors pass.
bool listedFor(const char* command, XrResult result) {
  static const std::map<std::string, std::set<XrResult>> listed = buildListed();
  const auto it = listed.find(command);
  if (it == listed.end()) {
    return result == XR_SUCCESS || std::find(std::begin(kAny), std::end(kAny), result) != std::end(kAny);
  }
  return it->second.count(result) != 0;
}

// Opens the record of a call. The call pointer is stored last because the watchdog skips slots
// where it is null; by the time it sees the command, the start time and serial belong to this
// call. A slot holds one call, so calls on a thread cannot be nested.
void enterCall(const char* command, const std::string& detail) {
  CallSlot& slot = mySlot();
  std::snprintf(slot.detail, sizeof(slot.detail), "%s", detail.c_str());
  slot.frozenAtStartNs = frozenNs.load();
  slot.startedNs = nowNs();
  ++slot.serial;
  slot.call = command;
}

void leaveCall() { mySlot().call = nullptr; }

// Traces the answer and raises at most one fault: a result OpenXR does not list is reported as
// such, and only a listed one is held against the caller's allowed results. The result is passed
// through unchanged, so a call can be wrapped in place.
XrResult checkResult(const char* command, const std::string& detail, const std::vector<XrResult>& allowed,
                     XrResult result, double seconds) {
  trace("%s(%s) -> %s %.1f ms", command, detail.c_str(), resultName(result).c_str(), seconds * 1000.0);
  if (!listedFor(command, result)) {
    fault("result-not-listed", std::string(command) + "(" + detail + ") answered " + resultName(result) +
                                   ", which OpenXR does not list for it");
  } else if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
    std::string expected;
    for (XrResult r : allowed) expected += (expected.empty() ? "" : " or ") + resultName(r);
    fault("unexpected-result",
          std::string(command) + "(" + detail + ") answered " + resultName(result) + ", expected " + expected);
  }
  return result;
}

namespace {

std::atomic<bool> watching{false};
// Has to be joined by stopWatchdog before normal exit: destroying a std::thread that is still
// joinable terminates the process.
std::thread watchdog;

}  // namespace

// Has gdb attach to this process and print the stacks of its threads between two marker lines.
// Blocks the caller until gdb has ended; each way out must clear the printing flag, or no later
// report would appear.
void printStacks() {
  // One report at a time: a second would show the same threads.
  if (printing.exchange(true)) return;
  std::fflush(stdout);
  std::fflush(stderr);
  if (::access("/usr/bin/gdb", X_OK) != 0) {
    writeText(STDOUT_FILENO, "STACKS: gdb is not installed; no stacks\n");
    printing = false;
    return;
  }
  // Taken before the fork: in the child, getpid would name the child and gdb would attach to the
  // wrong process.
  char pid[32];
  std::snprintf(pid, sizeof(pid), "%d", static_cast<int>(::getpid()));
  writeText(STDOUT_FILENO, "STACKS BEGIN\n");
  const std::int64_t began = nowNs();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execl("/usr/bin/gdb", "gdb", "-p", pid, "-batch", "-nx", "-q", "-ex", "set pagination off", "-ex",
            "set print frame-arguments none", "-ex", "thread apply all bt 40", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // If the fork failed there is nothing to wait for, and the report is just the two markers.
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // Adds the whole pause to the running total. A call that began at 10 s with a total of 2 s, and
  // is looked at at 15 s after a 3 s report, counts as 15 - 10 - (5 - 2) = 2 s.
  frozenNs += nowNs() - began;
  writeText(STDOUT_FILENO, "STACKS END\n");
  printing = false;
}

// Starts the thread that looks at the slots about every 50 ms. With limits of 2 and 30 s, an
// ordinary call is reported with stacks at 2 s and ends the process once past 30 s. Call
// stopWatchdog before starting it again.
void startWatchdog(double limitSeconds, double abortSeconds) {
  watching = true;
  watchdog = std::thread([limitSeconds, abortSeconds] {
    setThreadLetter('W');
    // The serial last reported for each slot. A stuck call is thus reported once, not on every
    // round, while the next slow call of the same thread, having a new serial, is reported again.
    std::map<CallSlot*, std::uint64_t> reported;
    while (watching) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (dying) continue;
      for (CallSlot* slot : allSlots()) {
        const char* call = slot->call.load();
        if (call == nullptr) continue;
        const std::uint64_t serial = slot->serial.load();
        // The call's own time: what stack reports froze of it does not count.
        const double seconds =
            static_cast<double>(nowNs() - slot->startedNs.load() - (frozenNs.load() - slot->frozenAtStartNs.load())) *
            1e-9;
        // xrWaitFrame blocks by design; it is only watched for a hang.
        const bool wait = std::strcmp(call, "xrWaitFrame") == 0;
        const double limit = wait ? abortSeconds : limitSeconds;
        if (seconds < limit) continue;
        if (reported.count(slot) == 0 || reported[slot] != serial) {
          reported[slot] = serial;
          char text[400];
          std::snprintf(text, sizeof(text), "thread %c in %s(%s) for %.2f s (phase %s)", slot->letter, call,
                        slot->detail, seconds, phase.load());
          fault("watchdog", text);
          printStacks();
        }
        // Judged by the time measured before the stack report, so a call just past the lower limit
        // is not ended for the seconds gdb took. Leaving through _exit skips static destructors
        // and exit handlers, which could block on the hung thread.
        if (seconds > abortSeconds) {
          char text[400];
          std::snprintf(text, sizeof(text), "thread %c still in %s after %.0f s: the seed is abandoned", slot->letter,
                        call, seconds);
          fault("hang", text);
          std::fflush(stdout);
          ::_exit(3);
        }
      }
    }
  });
}

// Waits for the current round to finish, a stack report included, so it can take seconds.
void stopWatchdog() {
  watching = false;
  if (watchdog.joinable()) watchdog.join();
}

namespace {

// Reports the signal with the call in progress, then the stacks, and finally raises the signal
// again with its default action, so that the parent process sees a death by that signal and not a
// normal exit.
void onFatalSignal(int signal, siginfo_t*, void*) {
  dying = true;
  char text[512];
  // A thread of the runtime's or a driver's has no slot; none is made here.
  const char* call = tSlot != nullptr ? tSlot->call.load() : nullptr;
  if (call != nullptr) {
    std::snprintf(text, sizeof(text), "FAULT signal: %s (%d) in thread %c during %s(%s), phase %s\n",
                  strsignal(signal), signal, tLetter, call, tSlot->detail, phase.load());
  } else {
    std::snprintf(text, sizeof(text), "FAULT signal: %s (%d) in thread %c, phase %s\n", strsignal(signal), signal,
                  tLetter, phase.load());
  }
  writeText(STDOUT_FILENO, text);
  const int fd = traceFd.load();
  if (fd >= 0) writeText(fd, text);
  ++faults;
  // A watchdog report in progress is let finish; then this thread's own.
  for (int i = 0; i < 3000 && printing.load(); ++i) {
    // 3000 pauses of 10 ms: the wait is bounded at roughly 30 s. If the other report is still
    // running then, printStacks returns at once and the process goes on to die.
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  printStacks();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void installCrashReport() {
  // A separate stack lets the handler run even when the fault is an overflow of the normal one.
  // sigaltstack applies to the calling thread only.
  static char alternate[1 << 16];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof(alternate);
  ::sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_sigaction = &onFatalSignal;
  // SA_RESETHAND drops the handler on entry, so a repeat of the same signal takes the default
  // action instead of starting over.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    ::sigaction(signal, &action, nullptr);
  }
}

// Keeps the pointer, not a copy: the text must outlive its use, as a string literal does.
void setPhase(const char* text) { phase = text; }

namespace {

// Finds the line that starts with the name and reads the number after it: for "VmRSS:", a line
// "VmRSS:   1234 kB" gives 1234, as atol skips the blanks and stops at the unit. Pass the colon
// too. Gives -1 when the field is absent or the file cannot be read.
long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  const std::size_t length = std::strlen(name);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, length, name) == 0) return std::atol(line.c_str() + length);
  }
  return -1;
}

}  // namespace

long residentKilobytes() { return statusField("VmRSS:"); }
// Adds the bytes in use inside malloc's arenas and those in blocks mapped on their own; large
// allocations appear only in the second figure.
long heapInUseKilobytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}
long peakResidentKilobytes() { return statusField("VmHWM:"); }

}  // namespace tessaly::engine_client
