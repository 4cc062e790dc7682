/*
 * Defines the exceptions that promises and futures report, and the type names one of them quotes.
 * Two sibling families derive from std::logic_error, so a handler for one misses the other, while
 * a std::logic_error handler catches both. Except for the two bases and BrokenPromise, each class
 * fixes its own message, so callers tell errors apart by type. ResultTypeName picks its spelling
 * at compile time.
 */
#pragma once
// The errors of promises and futures.
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <veloxa/Demangle.h>
#include <veloxa/Try.h>

namespace veloxa {

class PromiseException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
class PromiseInvalid : public PromiseException {
 public:
  PromiseInvalid() : PromiseException("Promise invalid") {}
};
class PromiseAlreadySatisfied : public PromiseException {
 public:
  PromiseAlreadySatisfied() : PromiseException("Promise already satisfied") {}
};
class FutureAlreadyRetrieved : public PromiseException {
 public:
  FutureAlreadyRetrieved() : PromiseException("Future already retrieved") {}
};
class BrokenPromise : public PromiseException {
 public:
  // The name is copied into the message between backquotes: for Unit, the text ends in
  // veloxa::Unit.
  explicit BrokenPromise(const std::string& typeName)
      : PromiseException("Broken promise for type name `" + typeName + "`") {}
};

class FutureException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
class FutureInvalid : public FutureException {
 public:
  FutureInvalid() : FutureException("Future invalid") {}
};
class FutureAlreadyContinued : public FutureException {
 public:
  FutureAlreadyContinued() : FutureException("Future already continued") {}
};
class FutureNoExecutor : public FutureException {
 public:
  FutureNoExecutor() : FutureException("No executor provided to via") {}
};
class FutureNotReady : public FutureException {
 public:
  FutureNotReady() : FutureException("Future not ready") {}
};
// HeapTimekeeper completes timers with this once stopped: those still in its heap, and those
// scheduled afterwards.
class FutureNoTimekeeper : public FutureException {
 public:
  FutureNoTimekeeper() : FutureException("No timekeeper available") {}
};
class FutureTimeout : public FutureException {
 public:
  FutureTimeout() : FutureException("Timed out") {}
};
class FutureCancellation : public FutureException {
 public:
  FutureCancellation() : FutureException("Future was cancelled") {}
};

namespace futures::detail {

// The name a broken promise reports for its result type: the short,
// readable spelling for the result types the library itself uses, the
// demangled name otherwise.
template <class T>
struct ResultTypeName {
  // typeid drops references and top-level const, so const int& is reported as int.
  static std::string get() { return std::string(demangle(typeid(T)).c_str()); }
};
template <>
struct ResultTypeName<Unit> {
  static std::string get() { return "veloxa::Unit"; }
};
template <>
struct ResultTypeName<std::string> {
  static std::string get() { return "std::string"; }
};
template <>
struct ResultTypeName<std::vector<char>> {
  static std::string get() { return "std::vector<char>"; }
};
// Matches this exact type only: a vector of Try<int> still gets the demangled name.
template <>
struct ResultTypeName<std::vector<Try<Unit>>> {
  static std::string get() { return "std::vector<veloxa::Try<Unit>>"; }
};

}  // namespace futures::detail
}  // namespace veloxa
