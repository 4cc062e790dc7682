// ThreadSanitizer's defaults for the program this is built into (in
// ThreadSanitizer builds only, through tessaly_tsan_without_lock_order();
// TSAN_OPTIONS still overrides them).
//
// The lock-order checker keeps at most 64 locks held per thread. Lavapipe's
// queue thread compiles shaders through LLVM's JIT and, as the checker sees
// it, holds more locks the more programs it has compiled; a program drawing
// with many pipelines on one device (pentol's bloom passes four times over,
// ambrel making a renderer for each of hundreds of clients) overflows that
// table, the checker stops on an internal assertion and the process hangs.
// Lock-order checking is therefore off in such programs only; races are
// still reported, and our own locks stay checked for order in the test
// programs that run the same code in process.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
