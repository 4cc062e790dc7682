#pragma once

// The reference compositor of a session, as the compositor manager drives it:
// bound to its session, its graphics objects created when it is installed and
// freed when it is replaced or its session goes.

#include <memory>

namespace tessaly {

class XrSessionData;

class ICompositor {
 public:
  virtual ~ICompositor() = default;

  // Binds the compositor to its session (kept weakly).
  virtual void setSession(const std::shared_ptr<XrSessionData>& session) { sessionData = session; }
  virtual void createResources() = 0;
  virtual void destroyResources() = 0;

  std::shared_ptr<XrSessionData> getSession() const { return sessionData.lock(); }

 protected:
  std::weak_ptr<XrSessionData> sessionData;
};

}  // namespace tessaly
