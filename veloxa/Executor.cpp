/*
 * Supplies the executor defaults that throw, abort or log, and keeps a per-thread stack of
 * blocking records. A guard links its own record in front of the current head and unlinks it when
 * destroyed, so guards must end on the thread that made them, in reverse order.
 */
#include <veloxa/Executor.h>

#include <exception>
#include <stdexcept>

#include <glog/logging.h>

#include <veloxa/ExceptionString.h>
#include <veloxa/lang/SafeAssert.h>

namespace veloxa {

void Executor::addWithPriority(Function<void()>, std::int8_t) {
  throw std::runtime_error("addWithPriority() is not implemented for this Executor");
}

// Reached when an executor's keepAliveAcquire() answers true, so that its tokens own a count, but
// the class has no override to give the count back.
void Executor::keepAliveRelease() noexcept {
  LOG(FATAL) << "keepAliveRelease() should not be called for veloxa::Executor types "
             << "which do not override keepAliveAcquire()";
}

void Executor::invokeCatchingExnsLog(const char* name) noexcept {
  auto ep = std::current_exception();
  LOG(ERROR) << name << " threw unhandled " << exceptionStr(ep).c_str();
}

namespace {
constexpr ExecutorBlockingGuard::Record kEmptyRecord{nullptr, false, false, nullptr, {}};
thread_local const ExecutorBlockingGuard::Record* blockingHead = &kEmptyRecord;
}  // namespace

const ExecutorBlockingGuard::Record& ExecutorBlockingGuard::current() noexcept {
  return *blockingHead;
}

// Copying the enclosing record first means an empty name keeps the outer one, and termination
// stays allowed inside a prohibiting guard. The name is held as a view, so its characters must
// outlive the guard.
ExecutorBlockingGuard::ExecutorBlockingGuard(TrackTag, Executor* executor, std::string_view name)
    : record_(*blockingHead) {
  record_.previous = blockingHead;
  record_.forbid = true;
  record_.executor = executor;
  if (!name.empty()) record_.name = name;
  blockingHead = &record_;
}

ExecutorBlockingGuard::ExecutorBlockingGuard(ProhibitTag, Executor* executor,
                                             std::string_view name)
    : record_(*blockingHead) {
  record_.previous = blockingHead;
  record_.forbid = true;
  record_.allowTerminationOnBlocking = true;
  record_.executor = executor;
  if (!name.empty()) record_.name = name;
  blockingHead = &record_;
}

ExecutorBlockingGuard::~ExecutorBlockingGuard() {
  VELOXA_SAFE_CHECK(blockingHead == &record_, "dtor mismatch");
  blockingHead = record_.previous;
}

}  // namespace veloxa
