/*
 * Replaces the program's operator new and delete with versions that keep atomic totals of live
 * bytes, their peak and the number of allocations. A watch stores the totals at its start and
 * reports differences from them, so StartHeapWatch has to run first, and a second call begins a
 * new watch.
 */
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_allocations{0};

void* Allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t peak = g_peak.load();
    // A failed exchange reloads `peak`, so the loop ends once this thread or another has stored a
    // mark at least as high as `live`.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void Release(void* p) noexcept {
    if (p == nullptr) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace tolv::bench {

namespace {
std::size_t g_startLive = 0;
std::size_t g_startAllocations = 0;
}  // namespace

void StartHeapWatch() {
    g_startLive = g_live.load();
    g_peak = g_startLive;
    g_startAllocations = g_allocations.load();
}

std::size_t HeapLiveNow() { return g_live.load(); }

HeapFigures StopHeapWatch() { return {g_peak.load() - g_startLive, g_allocations.load() - g_startAllocations}; }

}  // namespace tolv::bench
