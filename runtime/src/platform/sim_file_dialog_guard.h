#pragma once

// The file dialog's guard (the program tessaly_file_dialog_guard, installed
// beside the runtime's library): what the file dialog service and the guard
// agree on. The service starts the guard, with the default signal mask and
// dispositions, as
//
//   tessaly_file_dialog_guard <application's process id> <dialog program> <arguments...>
//
// with the dialog's standard output on the pipe the service reads the answer
// from and descriptor `kChannel` on a stream socket to the service. The
// guard checks that the given process is its parent, takes hold of it (a
// process descriptor), and forks the process that watches the dialog; the
// started program itself exits at once, and the service reaps it. The
// watcher runs the dialog program as its child and ends it (SIGTERM, SIGKILL
// after `kTermGrace`) when the service sends `kClose` (or closes its end) or
// when the application's process has ended, however it ended. It reaps the
// dialog and sends one report: "exited <status>", "signalled <signal>" or,
// when no dialog could be shown, "unstarted <errno>", a line each; then it
// exits. The dialog ends with the watcher too (SIGKILL on the death of its
// parent).

#include <chrono>

namespace tessaly::file_dialog_guard {

inline constexpr const char* kProgram = "tessaly_file_dialog_guard";
// The guard's descriptor of its socket to the service.
inline constexpr int kChannel = 3;
// What the service sends to have the dialog closed.
inline constexpr char kClose = 'c';
// How long a dialog that is closed gets to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kTermGrace{1000};

inline constexpr const char* kExited = "exited";
inline constexpr const char* kSignalled = "signalled";
inline constexpr const char* kUnstarted = "unstarted";

}  // namespace tessaly::file_dialog_guard
