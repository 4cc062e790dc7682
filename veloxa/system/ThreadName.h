#pragma once
// Thread names: 15 characters are kept, and a thread can name only itself.
#include <pthread.h>

#include <optional>
#include <string>
#include <thread>

#include <veloxa/Range.h>

namespace veloxa {

bool setThreadName(pthread_t tid, StringPiece name);
bool setThreadName(std::thread::id tid, StringPiece name);
bool setThreadName(StringPiece name);

std::optional<std::string> getPThreadName(pthread_t tid);
std::optional<std::string> getCurrentThreadName();

}  // namespace veloxa
