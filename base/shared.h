// Fields shared between the command thread and lock-free readers, and the
// counters every thread adds to. Used by the tables, the library and the
// host alike.
#pragma once

#include <atomic>

namespace zelko {

// Relaxed atomics compile to plain moves on x86 and tell the memory model
// (and ThreadSanitizer) that the race is intended.

template <class T>
[[gnu::always_inline]] inline T rd(const T& x) {
    return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_relaxed);
}
template <class T, class V>
[[gnu::always_inline]] inline void wr(T& x, V v) {
    std::atomic_ref<T>(x).store(T(v), std::memory_order_relaxed);
}
// Publish a pointer after the memory it points to is fully written.
template <class T>
inline void publish(T*& p, T* v) {
    std::atomic_ref<T*>(p).store(v, std::memory_order_release);
}
template <class T>
inline T* acquire(T* const& p) {
    return std::atomic_ref<T*>(const_cast<T*&>(p)).load(std::memory_order_acquire);
}
// Counters: load-add-store, no locked instruction; lost updates between
// threads are accepted.
template <class T, class V>
[[gnu::always_inline]] inline void bump(T& c, V v) {
    std::atomic_ref<T> r(c);
    r.store(r.load(std::memory_order_relaxed) + T(v), std::memory_order_relaxed);
}
}  // namespace zelko
