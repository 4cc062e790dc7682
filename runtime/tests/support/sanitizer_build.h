#pragma once

// Which sanitizer the program is built with, for the test code that must act
// otherwise under one. gcc says so with a macro, clang with a feature test.
// Each is 1 under its sanitizer and 0 otherwise, for #if and for constexpr
// values alike.

#if defined(__SANITIZE_ADDRESS__)
#define TESSALY_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALY_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TESSALY_ADDRESS_SANITIZER
#define TESSALY_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define TESSALY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSALY_THREAD_SANITIZER 1
#endif
#endif
#ifndef TESSALY_THREAD_SANITIZER
#define TESSALY_THREAD_SANITIZER 0
#endif
