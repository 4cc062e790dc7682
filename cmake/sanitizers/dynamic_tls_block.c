/* A library with a thread-local int of its own, for the leak check's test
 * (dynamic_tls_leak_check_test.cpp): loaded with dlopen, its block of each
 * thread is made by the C library at the thread's first use, with malloc. */
__thread int dynamic_tls_value;

int *dynamic_tls_block(void) { return &dynamic_tls_value; }
