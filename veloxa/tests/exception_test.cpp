/*
 * Checks how errors turn into text: exception descriptions, demangled type names, assertion
 * reports and the messages printed just before termination. Cases that end the process run in a
 * child, either through gtest death tests or through a fork helper that captures stderr for an
 * exact comparison. Local types in an unnamed namespace supply thrown objects that are not
 * exceptions and bases that sit at an offset.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <veloxa/Demangle.h>
#include <veloxa/ExceptionString.h>
#include <veloxa/ExceptionWrapper.h>
#include <veloxa/ScopeGuard.h>
#include <veloxa/lang/Exception.h>
#include <veloxa/lang/SafeAssert.h>

namespace {

// Has no std::exception base, so it can only be described by its type name.
struct NotAnException {
  int v = 3;
};
struct Base : std::runtime_error {
  Base() : std::runtime_error("base") {}
};
struct Extra {
  int pad = 0;
};
// Extra comes first and has a data member, which pushes Base away from the start of the object. A
// lookup that skipped the pointer adjustment would return a wrong address.
struct Derived : Extra, Base {};

namespace inner {
template <class T>
struct Holder {};
}  // namespace inner

TEST(ExceptionText, ExceptionStr) {
  EXPECT_EQ(veloxa::exceptionStr(std::runtime_error("boom")), "std::runtime_error: boom");
  EXPECT_EQ(veloxa::exceptionStr(std::make_exception_ptr(std::logic_error("x"))),
            "std::logic_error: x");
  // An int has no what(), so the text is the type name alone, without a colon.
  EXPECT_EQ(veloxa::exceptionStr(std::make_exception_ptr(42)), "int");
  EXPECT_EQ(veloxa::exceptionStr(std::exception_ptr()), "<unknown exception>");
  // Through a base reference the dynamic type is named.
  Derived d;
  const std::exception& asBase = d;
  EXPECT_EQ(veloxa::exceptionStr(asBase), "(anonymous namespace)::Derived: base");
}

TEST(ExceptionText, WrapperWhat) {
  EXPECT_EQ(veloxa::exception_wrapper().what(), "");
  EXPECT_EQ(veloxa::exception_wrapper(std::out_of_range("oops")).what(),
            "std::out_of_range: oops");
  veloxa::exception_wrapper other(std::make_exception_ptr(NotAnException{}));
  EXPECT_EQ(other.what(), "(anonymous namespace)::NotAnException");
  // out_of_range derives from logic_error, so asking for the base type matches.
  EXPECT_TRUE(veloxa::exception_wrapper(std::out_of_range("o")).is_compatible_with<std::logic_error>());
  EXPECT_FALSE(other.is_compatible_with<std::exception>());
}

TEST(ExceptionText, ObjectBehindPointer) {
  auto ep = std::make_exception_ptr(Derived{});
  EXPECT_EQ(*veloxa::detail::exception_ptr_get_type_(ep), typeid(Derived));
  auto* derived = veloxa::detail::exception_ptr_get_object<Derived>(ep);
  ASSERT_NE(derived, nullptr);
  // The base sits at an offset inside Derived: the address is adjusted.
  auto* base = veloxa::detail::exception_ptr_get_object<std::runtime_error>(ep);
  EXPECT_EQ(base, static_cast<std::runtime_error*>(derived));
  // With no target type given, the address of the complete thrown object comes back unadjusted.
  EXPECT_EQ(veloxa::detail::exception_ptr_get_object_(ep, nullptr), static_cast<void*>(derived));
  // Derived has no logic_error base, so the lookup answers null instead of a miscast pointer.
  EXPECT_EQ(veloxa::detail::exception_ptr_get_object<std::logic_error>(ep), nullptr);
  EXPECT_EQ(veloxa::detail::exception_ptr_get_type_(std::exception_ptr()), nullptr);
  EXPECT_EQ(veloxa::detail::exception_ptr_get_object_(std::exception_ptr(), nullptr), nullptr);
}

TEST(Demangle, Names) {
  EXPECT_EQ(veloxa::demangle("_ZN6veloxa8demangleEPKc"), "veloxa::demangle(char const*)");
  EXPECT_EQ(veloxa::demangle(typeid(int)), "int");
  EXPECT_EQ(veloxa::demangle(typeid(inner::Holder<long>)),
            "(anonymous namespace)::inner::Holder<long>");
  // A plain C symbol is not a mangled name and comes back as it is.
  EXPECT_EQ(veloxa::demangle("main"), "main");
  EXPECT_EQ(veloxa::demangle(nullptr), "");
  EXPECT_EQ(veloxa::demangle("_Z1fv"), "f()");
  // A real mangled name demangles; the same pattern past 1024 bytes is
  // returned unchanged.
  auto nestedName = [](int depth, std::string* readable) {
    // Builds _ZN, then one length-prefixed part per level, then Ev for a function without
    // parameters. Depth 2 gives _ZN9namespace9namespaceEv, readable as namespace::namespace().
    std::string mangled = "_ZN";
    for (int i = 0; i < depth; ++i) {
      mangled += "9namespace";
      if (readable) *readable += std::string(i ? "::" : "") + "namespace";
    }
    return mangled + "Ev";
  };
  std::string expected;
  std::string nested = nestedName(30, &expected);
  // Each level adds 10 characters to 5 fixed ones: depth 200 gives 2005, past the limit, while
  // depth 30 gives 305 and is demangled.
  std::string huge = nestedName(200, nullptr);
  ASSERT_GE(huge.size(), 2000u);
  EXPECT_EQ(veloxa::demangle(huge.c_str()), huge.c_str());
  EXPECT_EQ(veloxa::demangle(nested.c_str()), expected + "()");
}

// Runs fn in a forked child with stderr on a pipe; answers what it wrote and
// how it ended.
std::string stderrOfChild(void (*fn)(), int* status) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    // Expected to abort. Should it return, _exit ends the child at once, so it does not carry on
    // with the remaining tests.
    fn();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  // Reads until end of file, which comes once no write end is open; that is why the parent closes
  // its own copy first. Draining before waitpid also keeps a child with much output from blocking
  // on a full pipe. A read interrupted by a signal is retried.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, status, 0);
  return out;
}

// The report names the line the macro stands on: two lines below each constant.
const int kAssertLine = __LINE__ + 2;
void failingAssert() {
  // Kept on one line so that the macro stays exactly two lines below the constant; splitting it
  // would break the expected line number.
  int a = 2, b = 1; VELOXA_SAFE_CHECK(a < b, "code=", 14);
}
const int kErrnoAssertLine = __LINE__ + 2;
void failingErrnoAssert() {
  // errno is set right before the check because the report prints its value and symbolic name.
  errno = EAGAIN; VELOXA_SAFE_PCHECK(false);
}

TEST(SafeAssert, ReportWrittenToStderr) {
  int status = 0;
  std::string out = stderrOfChild(failingAssert, &status);
  // A failed check must end the child by SIGABRT, not by a normal exit.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string expected;
  expected = std::string("\n\nAssertion failure: a < b\nMessage: code=14\nFile: ") + __FILE__ +
             "\nLine: " + std::to_string(kAssertLine) + "\nFunction: failingAssert\n";
  EXPECT_EQ(out, expected);

  out = stderrOfChild(failingErrnoAssert, &status);
  expected = std::string("\n\nAssertion failure: false\nFile: ") + __FILE__ +
             "\nLine: " + std::to_string(kErrnoAssertLine) +
             "\nFunction: failingErrnoAssert\nError: " + std::to_string(EAGAIN) + " (EAGAIN)\n";
  EXPECT_EQ(out, expected);
  EXPECT_STREQ(veloxa::detail::errnoName(ENOENT), "ENOENT");
  // A number with no known name gives null, not a placeholder text.
  EXPECT_EQ(veloxa::detail::errnoName(100000), nullptr);
}

TEST(ScopeGuardDeathTest, ThrowingCallbackTerminatesWithText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto g = veloxa::makeGuard([] { throw std::runtime_error("x"); });
      },
      "This program will now terminate because a veloxa::ScopeGuard callback threw an "
      "\nexception.\n");
}

TEST(ScopeGuard, RunsUnlessDismissed) {
  int runs = 0;
  {
    auto g = veloxa::makeGuard([&] { ++runs; });
  }
  {
    auto g = veloxa::makeGuard([&] { ++runs; });
    // A dismissed guard skips its callback, so only the first guard counts and runs ends at 1.
    g.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

TEST(ExceptionWrapperDeathTest, EmptyRethrowTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty wrapper has nothing to throw, so the process terminates with this message and no
  // exception reaches the caller.
  EXPECT_DEATH(veloxa::exception_wrapper().throw_exception(),
               "Cannot use `throw_exception` with an empty veloxa::exception_wrapper");
}

}  // namespace
