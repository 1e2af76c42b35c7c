#include "session/open_watcher.h"

namespace tolv {

HidHandle OpenWatcher::Open(const std::string& path) {
    const HidHandle handle = inner_.Open(path);
    // Reading the last error leaves it in place for the search, which asks next.
    const SystemError error = handle == kFailedOpen ? inner_.LastError() : SystemError{};
    if (handle != kFailedOpen) return handle;
    std::lock_guard lock(mutex_);
    // The search tries every 100 ms; once per node and reason is enough.
    if (!said_.insert({path, error.text + "/" + std::to_string(static_cast<int>(error.kind))}).second) return handle;
    const std::string text = words_(path, error);
    if (text.empty()) return handle;
    if (hold_) {
        held_.push_back(text);
    } else {
        say_(text);
    }
    return handle;
}

void OpenWatcher::Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    if (hold) said_.clear();
}

void OpenWatcher::SayHeld() {
    std::lock_guard lock(mutex_);
    for (const std::string& text : held_) say_(text);
    held_.clear();
}

}  // namespace tolv
