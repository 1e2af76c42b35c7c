// What a command leaves to the process when it ends: a real device's
// monitor may still be blocked in its read, so it and everything it uses
// are never destroyed. They stay reachable from here until the process
// exits, so that a leak checker (and a reader) can tell them from a leak.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace tolv::app {

template <typename T>
void Abandon(std::unique_ptr<T>& owner) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>();  // never destroyed
    T* raw = owner.release();
    if (raw == nullptr) return;
    std::lock_guard lock(mutex);
    kept->push_back(std::shared_ptr<void>(raw, [](void*) {}));
}

}  // namespace tolv::app
