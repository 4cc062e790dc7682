#include <veloxa/ScopeGuard.h>

#include <exception>
#include <iostream>

namespace veloxa::detail {

namespace {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
[[noreturn]] void rethrowNoexcept() noexcept { throw; }
#pragma GCC diagnostic pop
}  // namespace

void ScopeGuardImplBase::terminate() noexcept {
  std::cerr << "This program will now terminate because a veloxa::ScopeGuard callback threw an "
               "\nexception.\n";
  std::cerr.flush();
  // Rethrowing where no exception may leave ends the process through
  // std::terminate, which still sees the exception.
  rethrowNoexcept();
}

}  // namespace veloxa::detail
