#!/bin/sh
# Runs a test program (the arguments) with a process table of its own: in new
# user, PID and mount namespaces, with /proc mounted anew. The program then
# sees in /proc only the processes it started, not an adb server that runs
# elsewhere on the machine (a developer's own, another test run's), and every
# process it leaves running (a server that a program it ran forked off, say)
# ends with it, as the kernel ends all of a PID namespace's processes when its
# first one ends. That first one is a shell that waits for the program and
# answers its exit status, so that the program is an ordinary process (the
# first process of a namespace ignores the signals it has no handler for).
# The namespaces go when ctest stops this script too (--kill-child). The
# network, /dev/shm and the file system are the caller's.
#
# Where unprivileged user namespaces are not available (a kernel or container
# that forbids them, no unshare) the program runs as it is, seeing the
# machine's processes: a cheap run of "true" in the same namespaces decides.
own() {
  unshare --map-root-user --pid --fork --kill-child --mount-proc -- "$@"
}
if ! own true >/dev/null 2>&1; then
  exec "$@"
fi
own /bin/sh -c '"$@"; exit $?' own-processes "$@"
status=$?
# The shell answers a program that a signal ended as 128 + the signal's
# number; this script ends by that signal in turn, so that ctest reports the
# crash as it would without the namespaces.
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  signal=$((status - 128))
  trap - "$signal"
  kill "-$signal" $$
fi
exit "$status"
