/*
 * Keeps a stack of active contexts in thread-specific storage and makes new contexts under rules
 * that plugins supply through sockets. create and continueRequestContext first check that tracing
 * is on and that the policy allows it, then build a context from plugin-supplied properties, push
 * it and tell the plugins. close undoes this: it pops the context and, if that worked, tells the
 * plugins again. Sequence ids come from one atomic counter that the threads share, so a context
 * can name a parent made on another thread.
 */
#include "Zalfe/RequestContexts.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "Quiplets/Quiplets.h"

namespace Zalfe {

namespace {
// Holds the last id given out: the first nextId call returns -1 + 1 = 0, as -1 marks an empty
// token.
std::atomic<std::int32_t> currentSequenceId{-1};

// The first call creates the key. Its destructor frees the stack of a thread that ends with
// contexts still on it; pthreads does not run it for a null value.
pthread_key_t stackKey() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* p) { delete static_cast<std::vector<RequestContext>*>(p); });
    return k;
  }();
  return key;
}
// With create false, a thread that has no stack gets null, so queries allocate nothing.
std::vector<RequestContext>* stack(bool create) {
  auto* s = static_cast<std::vector<RequestContext>*>(pthread_getspecific(stackKey()));
  if (!s && create) {
    s = new std::vector<RequestContext>();
    pthread_setspecific(stackKey(), s);
  }
  return s;
}
// The stack must hold an entry on entry here. Clearing the slot keeps later stack() calls and the
// thread-exit destructor from meeting the freed vector, and callers must not use s afterwards.
void popAndMaybeDelete(std::vector<RequestContext>* s) {
  s->pop_back();
  if (s->empty()) {
    delete s;
    pthread_setspecific(stackKey(), nullptr);
  }
}
std::uint32_t lo(std::uint64_t e) { return std::uint32_t(e); }
std::uint32_t hi(std::uint64_t e) { return std::uint32_t(e >> 32); }
}  // namespace

RequestContext::RequestContext(std::string n, std::uint64_t w0, std::uint64_t w1, std::uint32_t f, std::uint32_t t,
                               Props l, Props c)
    : name(std::move(n)), flags(f), type(t), local(std::move(l)) {
  // Each word packs a thread id in its low half and a sequence id in its high half: w0 =
  // 0x0000000500000064 gives thread 100, sequence 5.
  token = {lo(w0), std::int32_t(hi(w0)), lo(w1), std::int32_t(hi(w1))};
  if (!c.empty()) chain = std::make_shared<Props>(std::move(c));
}

RequestContext::RequestContext(const RequestContext& parent, std::string n, std::uint32_t threadId,
                               std::int32_t sequenceId, std::uint32_t f, std::uint32_t t, Props l)
    : name(std::move(n)), flags(f), type(t), local(std::move(l)), chain(parent.chain) {
  // A parent with token {100, 4, 0, -1}, continued on thread 200 with id 5, gives {200, 5, 100,
  // 4}.
  token = {threadId, sequenceId, parent.token.threadId, parent.token.sequenceId};
}

std::int32_t SequenceGenerator::nextId() { return currentSequenceId.fetch_add(1) + 1; }

std::uint32_t currentThreadId() { return std::uint32_t(::syscall(SYS_gettid)); }

void ActiveContexts::activate(const RequestContext& c) {
  if (c.isValid()) stack(true)->push_back(c);
}

// Pops c when its token matches the top entry. A context buried under another, or activated on a
// different thread, gives false and the stack stays as it is.
bool ActiveContexts::deactivate(const RequestContext& c) {
  if (!c.isValid()) return false;
  auto* s = stack(false);
  if (!s || s->empty() || s->back() != c) return false;
  popAndMaybeDelete(s);
  return true;
}

RequestContext ActiveContexts::getActiveInternal(bool materialize) {
  auto* s = stack(false);
  if (!s || s->empty()) return {};
  // A placeholder on top is swapped for the real context at first need. If the plugin supplies
  // none, the placeholder is still removed and the empty context returned, even when other
  // contexts lie below it.
  if (materialize && (s->back().flags & kFlagPlaceholder)) {
    RequestContext answer = Callbacks::materializePlaceholder();
    popAndMaybeDelete(s);
    // The pop may have freed s, so the stack is fetched anew. This push does not go through
    // onActivate.
    if (answer.isValid()) stack(true)->push_back(answer);
    return answer;
  }
  return s->back();
}

std::size_t ActiveContexts::depth() {
  auto* s = stack(false);
  return s ? s->size() : 0;
}

bool Callbacks::isZalfeEnabled() {
  // Evaluated once per process, so a plugin that changes its answer later has no effect. Without a
  // socket entry tracing is off.
  static const bool enabled = [] {
    auto* e = static_cast<const std::uint32_t*>(Quiplets::singleSocketEntry(Quiplets::QVZalfeEnabledSocket));
    return e != nullptr && Quiplets::invokePlugin<bool>(*e, false);
  }();
  return enabled;
}

Callbacks::TrackingPolicy Callbacks::getTrackingPolicy() {
  TrackingPolicy result = DoNotTrack;
  auto [p, n] = Quiplets::listSocketEntries(Quiplets::QVZalfeCallbacksSocket);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto* w = reinterpret_cast<const std::uint64_t*>(p + 16 * i);
    // In these 16-byte entries the first word holds the id of the plugin's enabled check (high
    // half) and of its policy function (low half). A plugin whose check says no has no vote.
    if (!Quiplets::invokePlugin<bool>(hi(w[0]), false)) continue;
    auto policy = Quiplets::invokePlugin<std::int32_t>(lo(w[0]), std::int32_t(DoNotTrack));
    // The strongest wish wins: answers 2, 1, 2 give Join, while 1, 0 give Always and end the loop
    // at the 0.
    if (policy == 0) return Always;
    if (policy == 1) result = Join;
  }
  return result;
}

void Callbacks::onActivate(const RequestContext& c) {
  auto [p, n] = Quiplets::listSocketEntries(Quiplets::QVZalfeCallbacksSocket);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto* w = reinterpret_cast<const std::uint64_t*>(p + 16 * i);
    // The second word holds the activation id in its low half and the deactivation id in its high
    // half. The enabled check in the first word is not asked here.
    Quiplets::invokePluginVoid<const RequestContext*>(lo(w[1]), &c);
  }
}

void Callbacks::onDeactivate(const RequestContext& c) {
  auto [p, n] = Quiplets::listSocketEntries(Quiplets::QVZalfeCallbacksSocket);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto* w = reinterpret_cast<const std::uint64_t*>(p + 16 * i);
    Quiplets::invokePluginVoid<const RequestContext*>(hi(w[1]), &c);
  }
}

bool Callbacks::canEnhanceCurrentScope(const RequestContext& active, std::uint32_t flags, std::uint32_t type) {
  auto [p, n] = Quiplets::listSocketEntries(Quiplets::QVZalfePropsSkipSocket);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto id = *reinterpret_cast<const std::uint32_t*>(p + 4 * i);
    // One yes is enough. With no plugins the answer is no, so under Join create reuses the active
    // context.
    if (Quiplets::invokePlugin<bool>(id, false, &active, flags, type)) return true;
  }
  return false;
}

Props Callbacks::fillInLocalProps(const RequestContext& c, std::uint32_t flags, std::uint32_t type) {
  Props props;
  auto [p, n] = Quiplets::listSocketEntries(Quiplets::QVZalfeLocalPropsProviderSocket);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto w = *reinterpret_cast<const std::uint64_t*>(p + 8 * i);
    if (Quiplets::invokePlugin<bool>(hi(w), false, &c, flags, type)) {
      // The providers fill the same map in socket order, so a later one can replace what an
      // earlier one put there.
      Quiplets::invokePluginVoid<Props*, const RequestContext*>(lo(w), &props, &c, flags, type);
    }
  }
  return props;
}

Props Callbacks::fillInChainProps(std::uint32_t flags, std::uint32_t type) {
  Props props;
  auto [p, n] = Quiplets::listSocketEntries(Quiplets::QVZalfeChainPropsProviderSocket);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto w = *reinterpret_cast<const std::uint64_t*>(p + 8 * i);
    if (Quiplets::invokePlugin<bool>(hi(w), false, flags, type)) {
      Quiplets::invokePluginVoid<Props*>(lo(w), &props, flags, type);
    }
  }
  return props;
}

RequestContext Callbacks::materializePlaceholder() {
  auto* e = static_cast<const std::uint32_t*>(
      Quiplets::singleSocketEntry(Quiplets::QVZalfeMaterializePlaceholderSocket));
  if (!e) return {};
  auto* fn = reinterpret_cast<RequestContext (*)()>(Quiplets::QuipletsGetFunctionPtrFromID(*e, 0));
  if (!fn) return {};
  // Must live until fn returns, since the function is called directly through its pointer and not
  // through invokePlugin.
  Quiplets::Plugins::SocketThreadLocalScope scope(*e);
  return fn();
}

std::uint32_t RequestContextTypeResolver::resolveName(const char* name) {
  auto* e = static_cast<const std::uint64_t*>(
      Quiplets::singleSocketEntry(Quiplets::QVZalfeRequestContextTypeResolverSocket));
  if (!e) return 0;
  return Quiplets::invokePlugin<std::uint32_t>(lo(*e), 0u, name);
}

RequestContext RequestContexts::capturePoint(const char* name, std::uint32_t type) {
  return capturePoint(name, 0, type, Callbacks::getTrackingPolicy());
}

RequestContext RequestContexts::capturePoint(const char* name, std::uint32_t flags, std::uint32_t type,
                                             Callbacks::TrackingPolicy policy) {
  RequestContext c = create(name, flags, type, policy);
  // The context leaves the stack at once; the returned copy is what the caller carries to the
  // thread that will run the work.
  if (c.isValid()) close(c);
  return c;
}

RequestContext RequestContexts::create(const char* name, std::uint32_t flags, std::uint32_t type,
                                       Callbacks::TrackingPolicy policy) {
  if (!Callbacks::isZalfeEnabled() || policy == Callbacks::DoNotTrack) return {};
  RequestContext active = ActiveContexts::getActiveInternal(true);
  if (policy != Callbacks::Always && active.isValid() &&
      !Callbacks::canEnhanceCurrentScope(active, active.flags | kFlagTracked | kFlagTracked2, type)) {
    RequestContext reused = active;
    reused.flags |= kFlagReused;
    // The copy gets its own chain map, so entries added to it do not show up in the active
    // context. It is not pushed, and close skips it because of kFlagReused.
    reused.chain = active.chain ? std::make_shared<Props>(*active.chain) : nullptr;
    return reused;
  }
  flags |= kFlagTracked | kFlagTracked2;
  if (active.isValid()) return continueRequestContext(active, name, flags, type, policy);
  std::uint32_t tid = currentThreadId();
  std::int32_t seq = SequenceGenerator::nextId();
  // The second word means no parent: thread 0, sequence -1. The two property calls are arguments
  // of one constructor call, so nothing may depend on which runs first.
  RequestContext root(name, (std::uint64_t(std::uint32_t(seq)) << 32) | tid, std::uint64_t(0xffffffffu) << 32, flags,
                      type, Callbacks::fillInLocalProps(RequestContext(), flags, type),
                      Callbacks::fillInChainProps(flags, type));
  activate(root);
  return root;
}

RequestContext RequestContexts::continueRequestContext(const RequestContext& parent, const std::string& name,
                                                       std::uint32_t flags, std::uint32_t type,
                                                       Callbacks::TrackingPolicy policy) {
  if (!Callbacks::isZalfeEnabled() || policy == Callbacks::DoNotTrack) return {};
  RequestContext active = ActiveContexts::getActiveInternal(true);
  // Chains are compared by pointer, not by content, so a reused capture with a non-empty chain
  // does not match the context it was copied from.
  if (active.isValid() && active.chain == parent.chain && active.local == parent.local &&
      policy != Callbacks::Always && !Callbacks::canEnhanceCurrentScope(active, flags, type)) {
    return {};
  }
  RequestContext c(parent, name, currentThreadId(), SequenceGenerator::nextId(), flags, type,
                   Callbacks::fillInLocalProps(parent, flags, type));
  activate(c);
  return c;
}

RequestContext RequestContexts::continueFromDirect(const RequestContext& parent, std::uint32_t type) {
  // The 1 is kFlagDirect. Unlike create, this path does not add the tracked flags.
  return continueRequestContext(parent, parent.name, 1, type, Callbacks::getTrackingPolicy());
}

RequestContext RequestContexts::continueFromIndirect(const RequestContext& parent, std::uint32_t type) {
  return continueRequestContext(parent, parent.name, 0, type, Callbacks::getTrackingPolicy());
}

void RequestContexts::activate(const RequestContext& c) {
  // Pushing first means plugins told of the activation already find c on the stack; close likewise
  // pops before it tells them.
  ActiveContexts::activate(c);
  Callbacks::onActivate(c);
}

void RequestContexts::close(const RequestContext& c) {
  // A reused copy has the same token as the context still on the stack, so without this check
  // closing it would pop the original.
  if (c.flags & kFlagReused) return;
  if (ActiveContexts::deactivate(c)) Callbacks::onDeactivate(c);
}

Scope::Scope(const RequestContext& c, std::uint32_t type, bool direct)
    : context_(direct ? RequestContexts::continueFromDirect(c, type) : RequestContexts::continueFromIndirect(c, type)) {}

Scope::~Scope() {
  if (context_.isValid()) RequestContexts::close(context_);
}

}  // namespace Zalfe
