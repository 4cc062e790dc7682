#pragma once

// The end of the application's process. OpenXR does not ask an application to
// destroy its handles before its process ends, and many do not (a script that
// raised, an engine's quick quit, a failed test assertion); some call exit()
// on one thread while another is inside a frame call, or inside the
// destruction of a handle. When the process exits with an instance alive, the
// runtime
//
//   - lets the destructions of handles already under way on other threads
//     finish (for a while) before it decides anything;
//   - stops calling into the application's Vulkan device: GPU work already
//     begun is waited for (for a while), GPU work asked for afterwards is
//     skipped, and the frame calls go on without it;
//   - writes what the end of its instance would have written (open
//     recordings are completed, anchor requests in flight are waited for, the
//     desktop window's layout files are saved);
//   - destroys nothing: its services and records stay alive, held by the
//     service registry, until the operating system reclaims the process, so
//     that threads still inside a call (or calling later from the
//     application's own exit handlers) find them whole. Handles destroyed
//     from then on are deregistered, and their records kept the same way.
//
// A process whose instances were all destroyed ends as before: the service
// registry tears its services down at exit.
//
// A child that the application forked has a copy of the runtime's state
// without the threads that worked on it. What it copied stays the parent's:
// nothing of it is joined, written, waited for or destroyed, in the child's
// life or at its end (the parent's instances, their recordings, anchor
// requests and window). What the child makes itself after the fork is its
// own and ends as in any process: an instance it made and left alive has
// its recording completed, its anchor saves waited for, the handles left
// warned of, and the window's layout saved when the window is its own. The
// child destroys nothing at its end: its services and static objects hold
// the copies too. Each piece of state knows the process it belongs to
// (madeHere() and the counts below), so a child that inherited live
// handles and made an instance of its own leaves the first and finishes the
// second.

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>

namespace tessaly::process_end {

// Registers the exit handler for the session. Called after each frame was
// composited; registers once per session, after the application's graphics
// libraries (the Vulkan driver and its layers) are loaded for it and have
// registered their own exit handlers: handlers run in reverse order of
// registration, so the runtime's runs before theirs and stops its GPU work
// while the device still works. Libraries loaded again for a later session
// (after the application destroyed its last Vulkan instance) register theirs
// again, and so does the runtime: one registration at a time, taken back out
// of the C library's list when its session is destroyed (unwatchExit), so
// that the list holds one handler of the runtime's end however many sessions
// the process goes through, and its freed places are taken again.
void watchExit(XrSession session);

// Registers the exit handler of `session` (if it is the one watched) again,
// so that it runs before the exit handlers registered since: a graphics
// library that registers handlers of its own only when it first does some
// work (the shader compiler of a device the runtime made for itself, say)
// then still ends after the runtime has stopped that work.
void watchExitAgain(XrSession session);

// Takes the exit handler of `session` (if it is the one watched) back out of
// the C library's list: called once the session's handle is destroyed, while
// the graphics libraries it was registered after are still loaded.
void unwatchExit(XrSession session);

// Whether a piece of state made in the process with id `process` belongs to
// this process (a forked child's copies of its parent's state do not).
bool madeHere(int process);
// This process's id, for the state that records where it was made.
int thisProcess();
// Whether an instance this process made is alive (a forked child's copies of
// its parent's instances are not its own).
bool instanceOfThisProcessAlive();
// The first handle value this process drew: the records of a forked child's
// copies hold smaller ones, drawn by its parent before the fork (the one
// handle counter goes on from where it stood then); 0 in the process that
// loaded the runtime.
std::uint64_t firstHandleMadeHere();

// Decides, once in each process, how the process ends: when an instance it
// made is alive (or a destruction has not finished), the process is ending
// with live handles (see above) and true is returned. True in a forked
// child, which destroys nothing, after it finished what its own instances
// leave. Run by the exit handler and, for a process that exits before any
// frame was composited, by the teardown of the runtime's static objects.
bool leaveRecordsAtExit();

// True once the process is ending with live handles.
bool ending();

// Keeps a record whose handle was destroyed while the process is ending,
// reachable, until the process is gone.
void keep(std::shared_ptr<void> record);

// A stretch of GPU work on the application's device (submissions, waits for
// them, presentation). While the process is ending none is admitted; the
// exit handler waits for those admitted before.
class GpuWork {
 public:
  GpuWork();
  ~GpuWork();
  GpuWork(const GpuWork&) = delete;
  GpuWork& operator=(const GpuWork&) = delete;
  // Whether the work may run.
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

// The destruction of a handle by an OpenXR command, from its start to its
// return. The exit handler lets those under way on other threads finish
// before it decides how the process ends, so that it neither tears the
// runtime down beside them nor misses an instance whose teardown has begun.
class Teardown {
 public:
  Teardown();
  ~Teardown();
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;
};

}  // namespace tessaly::process_end
