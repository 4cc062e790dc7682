/*
 * A piece of traced work is described by a RequestContext value, which its Token identifies and
 * links to its parent. Code that queues work keeps the copy from capturePoint, and the thread that
 * runs the work builds a Scope from it, which keeps a child context active until the Scope ends.
 * RequestContexts drives this, with ActiveContexts holding the stack and Callbacks putting
 * questions to plugins. Contexts have to be closed on the thread that activated them, last one
 * first.
 */
#pragma once
// Request-context tracing: a per-thread stack of contexts that work carries
// from the thread that queues it to the thread that runs it. Tracing is on only
// when a plugin says so; otherwise every capture yields the empty context.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Zalfe {

using Props = std::map<std::string, std::shared_ptr<std::string>>;

// The defaults stand for no context and no parent.
struct Token {
  std::uint32_t threadId = 0;
  std::int32_t sequenceId = -1;
  std::uint32_t parentThreadId = 0;
  std::int32_t parentSequenceId = -1;
  bool operator==(const Token& o) const {
    return threadId == o.threadId && sequenceId == o.sequenceId && parentThreadId == o.parentThreadId &&
           parentSequenceId == o.parentSequenceId;
  }
};

// Bits to be combined: a root that create makes from flags 0 carries 2 | 4 = 6, and a reused copy
// of it 6 | 16 = 22.
enum : std::uint32_t { kFlagDirect = 1, kFlagTracked = 2, kFlagTracked2 = 4, kFlagReused = 16, kFlagPlaceholder = 256 };

class RequestContext {
 public:
  RequestContext() = default;
  RequestContext(std::string name, std::uint64_t word0, std::uint64_t word1, std::uint32_t flags, std::uint32_t type,
                 Props local, Props chain);
  RequestContext(const RequestContext& parent, std::string name, std::uint32_t threadId, std::int32_t sequenceId,
                 std::uint32_t flags, std::uint32_t type, Props local);

  // A placeholder counts as valid without a sequence id, so it can be pushed and later
  // materialized.
  bool isValid() const { return token.sequenceId != -1 || (flags & kFlagPlaceholder) != 0; }
  // Compares tokens alone; flags and properties may differ between contexts that count as equal.
  bool operator!=(const RequestContext& o) const { return !(token == o.token); }
  Props chainProps() const { return chain ? *chain : Props(); }

  std::string name;
  Token token;
  std::uint32_t flags = 0;
  std::uint32_t type = 0;
  // Belongs to this context; a child gets its own set from the plugins instead of inheriting this
  // one.
  Props local;
  // A child shares its parent's map, so a change made through one is seen by the other. Null when
  // there are no chain properties.
  std::shared_ptr<Props> chain;
};

struct SequenceGenerator {
  static std::int32_t nextId();
};
std::uint32_t currentThreadId();

struct ActiveContexts {
  static void activate(const RequestContext& c);
  static bool deactivate(const RequestContext& c);
  static RequestContext getActiveInternal(bool materialize);
  static std::size_t depth();
};

struct Callbacks {
  // Plugins return these numbers, so the values must stay fixed. Always makes a new context even
  // when one is active, and Join may reuse the active one.
  enum TrackingPolicy : std::int32_t { Always = 0, Join = 1, DoNotTrack = 2 };
  static bool isZalfeEnabled();
  static TrackingPolicy getTrackingPolicy();
  static void onActivate(const RequestContext& c);
  static void onDeactivate(const RequestContext& c);
  static bool canEnhanceCurrentScope(const RequestContext& active, std::uint32_t flags, std::uint32_t type);
  static Props fillInLocalProps(const RequestContext& c, std::uint32_t flags, std::uint32_t type);
  static Props fillInChainProps(std::uint32_t flags, std::uint32_t type);
  static RequestContext materializePlaceholder();
};

struct RequestContextTypeResolver {
  static std::uint32_t resolveName(const char* name);
};

struct RequestContexts {
  static RequestContext capturePoint(const char* name, std::uint32_t type);
  static RequestContext capturePoint(const char* name, std::uint32_t flags, std::uint32_t type,
                                     Callbacks::TrackingPolicy policy);
  static RequestContext create(const char* name, std::uint32_t flags, std::uint32_t type,
                               Callbacks::TrackingPolicy policy);
  static RequestContext continueRequestContext(const RequestContext& parent, const std::string& name,
                                               std::uint32_t flags, std::uint32_t type,
                                               Callbacks::TrackingPolicy policy);
  static RequestContext continueFromDirect(const RequestContext& parent, std::uint32_t type);
  static RequestContext continueFromIndirect(const RequestContext& parent, std::uint32_t type);
  static void activate(const RequestContext& c);
  static void close(const RequestContext& c);
};

class Scope {
 public:
  Scope(const RequestContext& c, std::uint32_t type, bool direct);
  ~Scope();
  // A copy would close the same context a second time.
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  const RequestContext& context() const { return context_; }

 private:
  RequestContext context_;
};

}  // namespace Zalfe
