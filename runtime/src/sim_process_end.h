#pragma once

// The end of the application's process. OpenXR does not ask an application to
// destroy its handles before its process ends, and many do not (a script that
// raised, an engine's quick quit, a failed test assertion); some call exit()
// on one thread while another is inside a frame call. When the process exits
// with an instance alive, the runtime
//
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

#include <memory>

namespace tessaly::process_end {

// Registers the exit handler, once per process. Called after a session's
// frame was composited, when the application's graphics libraries (the
// Vulkan driver and its layers) are loaded and have registered their own exit
// handlers: handlers run in reverse order of registration, so the runtime's
// runs before theirs and stops its GPU work while the device still works.
void watchExit();

// Decides, once, how the process ends: when an instance is alive, the
// process is ending with live handles (see above) and true is returned.
// Run by the exit handler and, for a process that exits before any frame was
// composited, by the service registry's teardown.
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

}  // namespace tessaly::process_end
