#pragma once

// What every OpenXR call of the engine client goes through: the call is named
// in its thread's slot while it runs (the watchdog reads the slots), traced
// with its result and duration into the seed's trace file, and its result
// checked twice: it must be one that OpenXR lists for that command, and one
// that the application's own calls allow at that moment (success, where the
// call was valid). A result outside either is a fault of the runtime.
//
// Faults are printed as one line each, "FAULT <kind>: <detail>", on standard
// output; the driver collects them per seed.

#include <openxr/tessaly_openxr.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::engine_client {

// Seconds since the program started (the trace's and the plan's clock).
double now();

// The thread's letter in the trace: M main, R render, G game (pipelined
// frames: xrWaitFrame), S server, W watchdog.
void setThreadLetter(char letter);
char threadLetter();

// The trace file (every call, one line); nothing is written before it is opened.
void openTrace(const std::string& path);
// One line of the trace: time, the thread's letter, the text.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports a fault of the runtime (printed at once, counted).
void fault(const std::string& kind, const std::string& detail);
int faultCount();

// What a thread is doing now, for the watchdog: the call it is in (null
// between calls), since when, and what it was called with.
struct CallSlot {
  char letter = '?';
  std::atomic<const char*> call{nullptr};
  std::atomic<std::int64_t> startedNs{0};
  // The time the process had stood still for stack reports when the call
  // began: a call is judged by its own time, without theirs.
  std::atomic<std::int64_t> frozenAtStartNs{0};
  std::atomic<std::uint64_t> serial{0};
  char detail[200] = {};
};
// The calling thread's slot (registered for the watchdog on first use).
CallSlot& mySlot();
// Every slot made so far.
std::vector<CallSlot*> allSlots();

// The name of an XrResult, for traces and faults.
std::string resultName(XrResult result);
// Whether OpenXR 1.0 (or the extension that defines the command) lists
// `result` among the command's return codes.
bool listedFor(const char* command, XrResult result);

// Runs one OpenXR call through the slot, the trace and both checks. `allowed`
// are the results the application's calls allow now.
template <class F>
XrResult xrCall(const char* command, const std::string& detail, std::initializer_list<XrResult> allowed, F&& call);

// The same for a call whose allowed results were worked out at run time.
template <class F>
XrResult xrCalls(const char* command, const std::string& detail, const std::vector<XrResult>& allowed, F&& call);

// The checks alone, for a result already had.
XrResult checkResult(const char* command, const std::string& detail, const std::vector<XrResult>& allowed,
                     XrResult result, double seconds);
void enterCall(const char* command, const std::string& detail);
void leaveCall();

template <class F>
XrResult xrCalls(const char* command, const std::string& detail, const std::vector<XrResult>& allowed, F&& call) {
  enterCall(command, detail);
  const double started = now();
  const XrResult result = call();
  const double seconds = now() - started;
  leaveCall();
  return checkResult(command, detail, allowed, result, seconds);
}

template <class F>
XrResult xrCall(const char* command, const std::string& detail, std::initializer_list<XrResult> allowed, F&& call) {
  return xrCalls(command, detail, std::vector<XrResult>(allowed), std::forward<F>(call));
}

// The watchdog: every call but xrWaitFrame that runs longer than
// `limitSeconds` is reported once, with every thread's stack; a call that
// still runs `abortSeconds` later ends the program (the seed is lost, its
// trace is kept). Taking the stacks stops the whole process for seconds:
// that time is not counted against the calls it stopped.
void startWatchdog(double limitSeconds, double abortSeconds);
void stopWatchdog();

// Crash reports: a fatal signal prints the thread, its call, every thread's
// stack and the phase, then ends the program with the signal.
void installCrashReport();
void setPhase(const char* phase);

// Every thread's stack of this process, printed through gdb when it is
// installed (else one line saying it is not).
void printStacks();

// The resident memory of this process in kB: current (VmRSS) and peak (VmHWM).
long residentKilobytes();
long peakResidentKilobytes();
// The bytes the process's allocator has handed out and not had back, in kB
// (every arena): what the process holds, unlike the resident size, which
// also counts what the allocator keeps for later.
long heapInUseKilobytes();

}  // namespace tessaly::engine_client
