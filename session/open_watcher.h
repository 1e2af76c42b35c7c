// A platform decorator under the search: the opens it makes are watched for
// what a person has to be told.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/hid_platform.h"
#include "device/platform_decorator.h"

namespace tolv {

// Watches the opens of the search. A node we may not open is the one thing a
// person has to act on, so it is said in plain words, naming the node, once.
class OpenWatcher final : public PlatformDecorator {
public:
    // `words`: what to say of a node that cannot be opened (empty: nothing);
    // `say`: where it is said.
    using Words = std::function<std::string(const std::string& path, const SystemError& error)>;
    OpenWatcher(HidPlatform& inner, Words words, std::function<void(const std::string&)> say)
        : PlatformDecorator(inner), words_(std::move(words)), say_(std::move(say)) {}

    HidHandle Open(const std::string& path) override;

    // While held, failures are kept rather than said: the node of a device
    // that restarts can refuse us for a moment, until udev has given it its
    // permissions. Release says what was kept (when the wait was in vain).
    void Hold(bool hold);
    void SayHeld();

private:
    mutable std::mutex mutex_;
    const Words words_;
    std::function<void(const std::string&)> say_;
    std::set<std::pair<std::string, std::string>> said_;
    std::vector<std::string> held_;
    bool hold_ = false;
};

}  // namespace tolv
