// Fields shared between the command thread and lock-free readers, and the
// counters every thread adds to. Used by the tables, the library and the
// host alike.
#pragma once

#include <atomic>
#include <type_traits>

namespace zelko {

// Relaxed atomics compile to plain moves on x86 and tell the memory model
// (and ThreadSanitizer) that the race is intended.
//
// Scalars go through the compiler's atomic built-ins, which is what
// atomic_ref's members do inside: those members are not always inlined, and
// in a large function the compiler would call one for every load of a
// shared field.
template <class T>
inline constexpr bool kBuiltinAtomic = (std::is_integral_v<T> || std::is_pointer_v<T> || std::is_enum_v<T>) &&
                                       (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <class T>
[[gnu::always_inline]] inline T rd(const T& x) {
    if constexpr (kBuiltinAtomic<T>) return __atomic_load_n(&x, __ATOMIC_RELAXED);
    else return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_relaxed);
}
template <class T, class V>
[[gnu::always_inline]] inline void wr(T& x, V v) {
    if constexpr (kBuiltinAtomic<T>) __atomic_store_n(&x, T(v), __ATOMIC_RELAXED);
    else std::atomic_ref<T>(x).store(T(v), std::memory_order_relaxed);
}
// Publish a pointer after the memory it points to is fully written.
template <class T>
[[gnu::always_inline]] inline void publish(T*& p, T* v) {
    __atomic_store_n(&p, v, __ATOMIC_RELEASE);
}
template <class T>
[[gnu::always_inline]] inline T* acquire(T* const& p) {
    return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}
// Counters: load-add-store, no locked instruction; lost updates between
// threads are accepted.
template <class T, class V>
[[gnu::always_inline]] inline void bump(T& c, V v) {
    static_assert(kBuiltinAtomic<T>);
    __atomic_store_n(&c, T(__atomic_load_n(&c, __ATOMIC_RELAXED) + T(v)), __ATOMIC_RELAXED);
}
}  // namespace zelko
