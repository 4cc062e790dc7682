#pragma once
// Object scopes: per-context holders of at most one instance of each type,
// created on first request and torn down together, newest first.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include <veloxa/Function.h>

namespace ombrix {

class ObjectScope;

// Base of every scoped singleton. The scope calls teardown (while it is still
// valid) and releaseResources (once it is invalid); tokenInvalidated is
// called by whoever owns the access token.
class ScopedSingletonBase {
 public:
  virtual ~ScopedSingletonBase() = default;
  virtual void teardown() {}
  virtual void releaseResources() {}
  virtual void tokenInvalidated() {}
};

template <class T, class S>
class ScopedSingleton : public ScopedSingletonBase, public std::enable_shared_from_this<T> {};

// Second base of singletons that depend on the scope's access token.
class AuthRequiredSingletonBase {
 public:
  virtual ~AuthRequiredSingletonBase() = default;
  virtual void tokenInvalidated() {}
};

template <class T, class S, void* = nullptr>
class AuthRequiredSingleton : public ScopedSingleton<T, S>, public AuthRequiredSingletonBase {
 public:
  // One implementation answers both bases.
  void tokenInvalidated() override {}
};

// Thrown when a torn-down scope is asked for a singleton it no longer holds.
class ScopeTornDown : public std::logic_error {
 public:
  ScopeTornDown() : std::logic_error("the object scope has been torn down") {}
};

class ObjectScope : public std::enable_shared_from_this<ObjectScope> {
 public:
  using Factory = std::shared_ptr<ScopedSingletonBase> (*)(void* context, std::shared_ptr<ObjectScope> scope);

  ObjectScope() = default;
  ObjectScope(const ObjectScope&) = delete;
  ObjectScope& operator=(const ObjectScope&) = delete;
  virtual ~ObjectScope() = default;

  virtual void beforeTeardown() {}
  virtual void afterTeardown() {}

  // True from construction until teardown has run the singletons' teardown.
  bool isValid() const { return valid_.load(std::memory_order_acquire); }

  // The scope's instance of `type`; on first request made by the factory,
  // which receives the scope (std::bad_weak_ptr when the scope has no shared
  // owner). A factory exception leaves the scope unchanged. A torn-down scope
  // makes nothing new (ScopeTornDown): an instance made then would never be
  // torn down, and one that holds its scope would keep both alive for ever.
  template <class F>
  ScopedSingletonBase& getScopedSingleton(const std::type_info& type, F&& factory) {
    return getScopedSingletonImpl(type, [](void* f, std::shared_ptr<ObjectScope> scope) {
      return (*static_cast<std::remove_reference_t<F>*>(f))(std::move(scope));
    }, &factory);
  }

  // Tears every singleton down (newest first), marks the scope invalid,
  // releases their resources (newest first) and drops them.
  void teardown();

  std::size_t singletonCount() const;

 private:
  ScopedSingletonBase& getScopedSingletonImpl(const std::type_info& type, Factory factory, void* context);

  std::atomic<bool> valid_{true};
  std::list<std::shared_ptr<ScopedSingletonBase>> singletons_;
  std::unordered_map<std::type_index, std::list<std::shared_ptr<ScopedSingletonBase>>::iterator> index_;
  // First uses may come from several threads (the analytics queue and a
  // download thread); creation is serialized here. Recursive because a
  // factory may ask the scope for another singleton.
  mutable std::recursive_mutex mutex_;
};

// A scope type that hands out its singletons by type. A singleton type T is
// made with T::makeInstance(shared pointer to Derived) when it has one, else
// with std::make_shared<T>(shared pointer to Derived).
template <class Derived, class SingletonBase, class Parent>
class DerivedScope : public Parent {
 public:
  using Parent::Parent;

  template <class T>
  T& get() {
    ScopedSingletonBase& base = this->getScopedSingleton(typeid(T), [](std::shared_ptr<ObjectScope> scope) {
      std::shared_ptr<Derived> self = std::static_pointer_cast<Derived>(std::move(scope));
      std::shared_ptr<ScopedSingletonBase> made;
      if constexpr (requires { T::makeInstance(self); }) {
        made = T::makeInstance(self);
      } else {
        made = std::make_shared<T>(self);
      }
      return made;
    });
    return static_cast<T&>(base);
  }
};

// The scope of an authenticated user: its access token authorises every
// request of the HTTP client that lives in it. extraTrustFile optionally
// names a deployment's own certificate authority (PEM) that the client
// trusts in addition to its built-in roots.
class AuthenticatedContext : public DerivedScope<AuthenticatedContext, AuthRequiredSingletonBase, ObjectScope> {
 public:
  explicit AuthenticatedContext(std::string accessToken, std::string extraTrustFile = std::string())
      : accessToken_(std::move(accessToken)), extraTrustFile_(std::move(extraTrustFile)) {}

  const std::string& accessToken() const { return accessToken_; }
  const std::string& extraTrustFile() const { return extraTrustFile_; }

 private:
  std::string accessToken_;
  std::string extraTrustFile_;
};

}  // namespace ombrix
