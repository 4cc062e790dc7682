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
// A child that the application forked owns none of this: its copy of the
// runtime's state belongs to the parent (whose threads it does not have), so
// it ends as if by _exit: nothing is written, waited for or destroyed.

#include <openxr/openxr.h>

#include <memory>

namespace tessaly::process_end {

// Registers the exit handler for the session. Called after each frame was
// composited; registers once per session, after the application's graphics
// libraries (the Vulkan driver and its layers) are loaded for it and have
// registered their own exit handlers: handlers run in reverse order of
// registration, so the runtime's runs before theirs and stops its GPU work
// while the device still works. Libraries loaded again for a later session
// (after the application destroyed its last Vulkan instance) register theirs
// again, and so does the runtime.
void watchExit(XrSession session);

// Decides, once, how the process ends: when an instance is alive (or its
// destruction has not finished), the process is ending with live handles
// (see above) and true is returned. True in a forked child, which leaves
// everything. Run by the exit handler and, for a process that exits before
// any frame was composited, by the teardown of the runtime's static objects.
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
