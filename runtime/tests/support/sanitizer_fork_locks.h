#pragma once

// Linked into a test program (the tessaly_sanitizer_fork_locks object
// library), this holds AddressSanitizer's own locks across every fork() of
// the program, so that a child forked while another thread allocates finds
// them free (sanitizer_fork_locks.cpp says why).

namespace tessaly::test {

// Whether the fork handlers are in place: false in a build without
// AddressSanitizer, or with a sanitizer runtime that does not offer its
// locks.
bool sanitizerForkLocksHeld();

}  // namespace tessaly::test
