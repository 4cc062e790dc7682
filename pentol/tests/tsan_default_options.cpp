// ThreadSanitizer's defaults for this program (built into ThreadSanitizer
// builds only; TSAN_OPTIONS still overrides them).
//
// The lock-order checker keeps at most 64 locks held per thread. Lavapipe's
// queue thread compiles shaders through LLVM's JIT and, as the checker sees
// it, holds more locks the more programs it has compiled; a test drawing
// with many programs on one device (the bloom passes, four times over)
// overflows that table, the checker stops on an internal assertion and the
// process hangs.
// Lock-order checking is therefore off in this program only; races are still
// reported, and pentol's locks stay checked for order in the runtime's and
// ambrel's tests.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
