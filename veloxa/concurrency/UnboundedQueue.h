#pragma once
// An unbounded first-in-first-out queue for concurrent producers and
// consumers: a chain of fixed-size segments walked with two ticket counters,
// so the fast path is one fetch-and-add per side. Segments every consumer
// has passed are retired through hazard pointers into the queue's cohort.
//
// Parameters: item type, single producer, single consumer, whether a
// consumer may block on an empty entry, log2 of the entries per segment and
// log2 of the alignment.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <veloxa/detail/Spin.h>
#include <veloxa/synchronization/Hazptr.h>
#include <veloxa/synchronization/SaturatingSemaphore.h>

namespace veloxa {

template <class T, bool SingleProducer, bool SingleConsumer, bool MayBlock,
          std::size_t LgSegmentSize = 8, std::size_t LgAlign = 7>
class UnboundedQueue {
  using Ticket = std::uint64_t;
  static constexpr bool SPSC = SingleProducer && SingleConsumer;
  static constexpr std::size_t Align = std::size_t(1) << LgAlign;

 public:
  static constexpr std::size_t SegmentSize = std::size_t(1) << LgSegmentSize;
  static constexpr std::size_t Stride = SPSC || LgSegmentSize <= 1 ? 1 : 27;

  UnboundedQueue() {
    Segment* s = new Segment(0);
    s->links.store(1, std::memory_order_relaxed);  // no predecessor
    if constexpr (!SPSC) s->set_cohort_tag(&c_.cohort);
    c_.head.store(s, std::memory_order_relaxed);
    p_.tail.store(s, std::memory_order_relaxed);
  }
  UnboundedQueue(const UnboundedQueue&) = delete;
  UnboundedQueue& operator=(const UnboundedQueue&) = delete;

  ~UnboundedQueue() {
    Segment* s = c_.head.load(std::memory_order_relaxed);
    Ticket end = p_.ticket.load(std::memory_order_relaxed);
    for (Ticket t = c_.ticket.load(std::memory_order_relaxed); t < end; ++t) {
      if (t >= s->minTicket + SegmentSize) s = s->next.load(std::memory_order_relaxed);
      s->entry(index(t)).destroyItem();
    }
    Segment* head = c_.head.load(std::memory_order_relaxed);
    Segment* n = head->next.exchange(nullptr, std::memory_order_relaxed);
    while (n) {
      Segment* next = n->next.load(std::memory_order_relaxed);
      delete n;
      n = next;
    }
    if constexpr (SPSC) {
      delete head;
    } else {
      head->retireSegment();
    }
    // The cohort, destroyed next, reclaims what was retired into it.
  }

  void enqueue(const T& item) { enqueueImpl(T(item)); }
  void enqueue(T&& item) { enqueueImpl(std::move(item)); }

  // Takes the oldest item, waiting for its producer when the queue is empty.
  T dequeue() {
    if constexpr (SPSC) {
      return dequeueCommon(c_.head.load(std::memory_order_relaxed));
    } else {
      auto hptr = make_hazard_pointer();
      return dequeueCommon(hptr.protect(c_.head));
    }
  }

  std::size_t size() const noexcept {
    Ticket p = p_.ticket.load(std::memory_order_acquire);
    Ticket c = c_.ticket.load(std::memory_order_acquire);
    return p > c ? std::size_t(p - c) : 0;
  }
  bool empty() const noexcept { return size() == 0; }

  // For tests: the first ticket of the head and tail segments.
  Ticket headMinTicketForTesting() const { return c_.head.load()->minTicket; }
  Ticket tailMinTicketForTesting() const { return p_.tail.load()->minTicket; }

 private:
  class Entry {
   public:
    template <class Arg>
    void putItem(Arg&& arg) {
      ::new (static_cast<void*>(&item_)) T(std::forward<Arg>(arg));
      flag_.post();
    }
    T takeItem() {
      flag_.wait();
      T* p = std::launder(reinterpret_cast<T*>(&item_));
      T out(std::move(*p));
      p->~T();
      return out;
    }
    void destroyItem() { std::launder(reinterpret_cast<T*>(&item_))->~T(); }

   private:
    SaturatingSemaphore<MayBlock> flag_;
    alignas(T) unsigned char item_[sizeof(T)];
  };

  struct alignas(Align) Segment : hazptr_obj {
    // Two events end a segment: its own reclamation and its predecessor's
    // deletion (only one for the first segment); the last one deletes it.
    std::atomic<std::int32_t> links{2};
    std::atomic<Segment*> next{nullptr};
    const Ticket minTicket;
    alignas(Align) Entry entries[SegmentSize];

    explicit Segment(Ticket t) : minTicket(t) {}
    Entry& entry(std::size_t i) { return entries[i]; }

    void retireSegment() { retire_with(&reclaimSegment, default_hazptr_domain()); }

    static void reclaimSegment(hazptr_obj* obj, hazptr_obj_list&) {
      releaseLink(static_cast<Segment*>(obj));
    }
    static void releaseLink(Segment* s) {
      while (s && s->links.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Segment* next = s->next.load(std::memory_order_acquire);
        delete s;
        s = next;
      }
    }
  };

  struct alignas(Align) Consumer {
    std::atomic<Segment*> head{nullptr};
    std::atomic<Ticket> ticket{0};
    hazptr_obj_cohort cohort;
  };
  struct alignas(Align) Producer {
    std::atomic<Segment*> tail{nullptr};
    std::atomic<Ticket> ticket{0};
  };

  static std::size_t index(Ticket t) { return std::size_t((t * Stride) & (SegmentSize - 1)); }

  template <class Arg>
  void enqueueImpl(Arg&& arg) {
    if constexpr (SPSC) {
      enqueueCommon(p_.tail.load(std::memory_order_relaxed), std::forward<Arg>(arg));
    } else {
      auto hptr = make_hazard_pointer();
      enqueueCommon(hptr.protect(p_.tail), std::forward<Arg>(arg));
    }
  }

  template <class Arg>
  void enqueueCommon(Segment* s, Arg&& arg) {
    Ticket t;
    if constexpr (SingleProducer) {
      t = p_.ticket.load(std::memory_order_relaxed);
      p_.ticket.store(t + 1, std::memory_order_release);
    } else {
      t = p_.ticket.fetch_add(1, std::memory_order_acq_rel);
    }
    s = findSegment(s, t);
    const Ticket offset = t & (SegmentSize - 1);
    if constexpr (SingleProducer) {
      // Once the segment's last item is published, its consumer may take it
      // and free the segment (nothing protects it in the single-producer,
      // single-consumer queue): the producer moves the tail on first, so
      // that it never touches the segment again and the consumer's own
      // advance of the tail finds nothing to do (the tail has one writer).
      if (offset == 0) allocNextSegment(s);  // ahead of need
      if (offset == SegmentSize - 1) advanceTail(s->minTicket + SegmentSize);
      s->entry(index(t)).putItem(std::forward<Arg>(arg));
    } else {
      // The hazard pointer keeps the segment while this producer ends.
      s->entry(index(t)).putItem(std::forward<Arg>(arg));
      if (offset == 0) allocNextSegment(s);  // ahead of need
      if (offset == SegmentSize - 1) advanceTail(s->minTicket + SegmentSize);
    }
  }

  T dequeueCommon(Segment* s) {
    Ticket t;
    if constexpr (SingleConsumer) {
      t = c_.ticket.load(std::memory_order_relaxed);
      c_.ticket.store(t + 1, std::memory_order_release);
    } else {
      t = c_.ticket.fetch_add(1, std::memory_order_acq_rel);
    }
    s = findSegment(s, t);
    T item = s->entry(index(t)).takeItem();
    if ((t & (SegmentSize - 1)) == SegmentSize - 1) advanceHead(s->minTicket + SegmentSize);
    return item;
  }

  Segment* findSegment(Segment* s, Ticket t) {
    while (t >= s->minTicket + SegmentSize) s = getAllocNextSegment(s, t);
    return s;
  }

  Segment* getAllocNextSegment(Segment* s, Ticket t) {
    Segment* next = s->next.load(std::memory_order_acquire);
    if (next) return next;
    const Ticket first = s->minTicket + SegmentSize;
    if (t != first) {
      // Another thread is expected to allocate it: wait 1 µs per ticket of
      // distance.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(t - first);
      while (std::chrono::steady_clock::now() < until) {
        next = s->next.load(std::memory_order_acquire);
        if (next) return next;
        detail::asm_volatile_pause();
      }
    }
    return allocNextSegment(s);
  }

  Segment* allocNextSegment(Segment* s) {
    Segment* next = s->next.load(std::memory_order_acquire);
    if (next) return next;
    auto* fresh = new Segment(s->minTicket + SegmentSize);
    if constexpr (!SPSC) fresh->set_cohort_tag(&c_.cohort);
    Segment* expected = nullptr;
    if (!s->next.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      delete fresh;
      return expected;
    }
    return fresh;
  }

  void advanceTail(Ticket m) {
    Segment* s = p_.tail.load(std::memory_order_acquire);
    while (s->minTicket < m) {
      Segment* next = s->next.load(std::memory_order_acquire);
      if (!next) next = allocNextSegment(s);
      if (SingleProducer) {
        p_.tail.store(next, std::memory_order_release);
        s = next;
      } else if (p_.tail.compare_exchange_weak(s, next, std::memory_order_acq_rel)) {
        s = next;
      }
    }
  }

  void advanceHead(Ticket m) {
    advanceTail(m);  // the tail never lags the head
    Segment* s = c_.head.load(std::memory_order_acquire);
    while (s->minTicket < m) {
      Segment* next = s->next.load(std::memory_order_acquire);
      if (SingleConsumer) {
        c_.head.store(next, std::memory_order_release);
      } else if (!c_.head.compare_exchange_weak(s, next, std::memory_order_acq_rel)) {
        continue;
      }
      if constexpr (SPSC) {
        delete s;
      } else {
        s->retireSegment();
      }
      s = next;
    }
  }

  Consumer c_;
  Producer p_;
};

template <class T, bool MayBlock, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 7>
using USPSCQueue = UnboundedQueue<T, true, true, MayBlock, LgSegmentSize, LgAlign>;
template <class T, bool MayBlock, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 7>
using UMPSCQueue = UnboundedQueue<T, false, true, MayBlock, LgSegmentSize, LgAlign>;
template <class T, bool MayBlock, std::size_t LgSegmentSize = 8, std::size_t LgAlign = 7>
using UMPMCQueue = UnboundedQueue<T, false, false, MayBlock, LgSegmentSize, LgAlign>;

}  // namespace veloxa
