#pragma once
// Counts the heap allocations of a test program or benchmark by replacing the
// global operator new and delete. Include it in exactly ONE source file of a
// program (each test program and benchmark is one file).
//
//   kaldrin::test::AllocationScope scope;      // counts this thread's allocations
//   decode(...);
//   scope.count(); scope.bytes(); scope.largest();
//
//   auto t0 = kaldrin::test::allocation_totals();   // this thread, since it started
//
//   kaldrin::test::track_live_bytes();              // from now on, every thread:
//   kaldrin::test::live_bytes(); kaldrin::test::peak_live_bytes();
//   kaldrin::test::reset_peak_live_bytes();
//
// Scopes nest: an allocation counts in the innermost scope open on its thread.
// Every block carries a 16-octet header with its size, so the live total is
// exact once tracked. Counting takes no atomic operation (benchmarks measure
// through it); only live-byte tracking does, and only once switched on.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kaldrin::test {

struct AllocationTotals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

namespace counting_allocator_detail {

inline thread_local std::uint64_t t_count = 0;
inline thread_local std::uint64_t t_bytes = 0;
inline std::atomic<bool> g_track_live{false};
inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};

struct ScopeState {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t largest = 0;
};
inline thread_local ScopeState* t_scope = nullptr;

// The header before each block: its size. 16 octets keep malloc's alignment.
constexpr std::size_t HEADER = 16;

inline void note(std::size_t n) noexcept {
    ++t_count;
    t_bytes += n;
    if (g_track_live.load(std::memory_order_relaxed)) {
        const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
        std::size_t peak = g_peak.load(std::memory_order_relaxed);
        while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {}
    }
    if (ScopeState* s = t_scope) {
        ++s->count;
        s->bytes += n;
        s->largest = std::max(s->largest, n);
    }
}

// Block layout: [padding][size (8 octets)][8 spare] user bytes. `align` is at
// least HEADER, so the header always fits in front of the user bytes.
inline void* allocate(std::size_t n, std::size_t align) noexcept {
    align = std::max(align, HEADER);
    void* raw = nullptr;
    if (align == HEADER) {
        raw = std::malloc(n + HEADER);
    } else {
        raw = std::aligned_alloc(align, (n + align + align - 1) / align * align);
    }
    if (raw == nullptr) return nullptr;
    auto* user = static_cast<unsigned char*>(raw) + align;
    // The size when it counts in the live total, else 0 (a block allocated
    // before tracking began leaves the total alone).
    reinterpret_cast<std::size_t*>(user - HEADER)[0] = g_track_live.load(std::memory_order_relaxed) ? n : 0;
    note(n);
    return user;
}

inline void release(void* p, std::size_t align) noexcept {
    if (p == nullptr) return;
    align = std::max(align, HEADER);
    auto* user = static_cast<unsigned char*>(p);
    if (const std::size_t n = reinterpret_cast<std::size_t*>(user - HEADER)[0]; n != 0) {
        g_live.fetch_sub(n, std::memory_order_relaxed);
    }
    std::free(user - align);
}

inline void* allocate_or_throw(std::size_t n, std::size_t align) {
    if (void* p = allocate(n, align)) return p;
    throw std::bad_alloc();
}

}  // namespace counting_allocator_detail

// This thread's allocations since it started.
inline AllocationTotals allocation_totals() noexcept {
    return {counting_allocator_detail::t_count, counting_allocator_detail::t_bytes};
}
// Starts the live total (blocks allocated before are not in it).
inline void track_live_bytes() noexcept {
    counting_allocator_detail::g_track_live.store(true, std::memory_order_relaxed);
}
inline std::size_t live_bytes() noexcept { return counting_allocator_detail::g_live.load(std::memory_order_relaxed); }
inline std::size_t peak_live_bytes() noexcept {
    return counting_allocator_detail::g_peak.load(std::memory_order_relaxed);
}
inline void reset_peak_live_bytes() noexcept {
    counting_allocator_detail::g_peak.store(live_bytes(), std::memory_order_relaxed);
}

// Counts the allocations of the thread that opened it, until it closes.
class AllocationScope {
public:
    AllocationScope() noexcept : outer_(counting_allocator_detail::t_scope) {
        counting_allocator_detail::t_scope = &state_;
    }
    ~AllocationScope() { counting_allocator_detail::t_scope = outer_; }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t count() const noexcept { return state_.count; }
    std::size_t bytes() const noexcept { return state_.bytes; }
    std::size_t largest() const noexcept { return state_.largest; }
    void reset() noexcept { state_ = {}; }

private:
    counting_allocator_detail::ScopeState state_;
    counting_allocator_detail::ScopeState* outer_;
};

}  // namespace kaldrin::test

// GCC pairs the replaced new/delete with malloc/free only through these
// replacements, which its mismatch check cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) { return kaldrin::test::counting_allocator_detail::allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return kaldrin::test::counting_allocator_detail::allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return kaldrin::test::counting_allocator_detail::allocate(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return kaldrin::test::counting_allocator_detail::allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return kaldrin::test::counting_allocator_detail::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return kaldrin::test::counting_allocator_detail::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return kaldrin::test::counting_allocator_detail::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return kaldrin::test::counting_allocator_detail::allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { kaldrin::test::counting_allocator_detail::release(p, 0); }
void operator delete[](void* p) noexcept { kaldrin::test::counting_allocator_detail::release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { kaldrin::test::counting_allocator_detail::release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { kaldrin::test::counting_allocator_detail::release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, 0);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, 0);
}
void operator delete(void* p, std::align_val_t a) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
    kaldrin::test::counting_allocator_detail::release(p, static_cast<std::size_t>(a));
}

#pragma GCC diagnostic pop
