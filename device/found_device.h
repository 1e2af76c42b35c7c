// A platform that answers a session's first search with the device a look
// has just examined: the search lists that interface alone, as the look
// listed it, and its first open of it gets the handle the look kept open.
// Everything after that (the read handle's open, the searches of a restart)
// goes to the platform underneath. A device that arrives is so listed once
// and opened once for each handle of its connection: an open of a USB
// device's node is most of what a plug-in costs before its first exchange.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/chid.h"
#include "device/platform_decorator.h"

namespace tolv {

class FoundDevicePlatform final : public PlatformDecorator {
public:
    // `examined` may be null, or without a kept handle: then the first
    // search lists as any search does.
    FoundDevicePlatform(HidPlatform& inner, std::shared_ptr<const InterfaceSurvey> examined)
        : PlatformDecorator(inner), examined_(std::move(examined)) {
        listed_ = !examined_ || !examined_->kept;
    }

    std::vector<HidInterfaceInfo> ListInterfaces() override {
        {
            std::lock_guard lock(mutex_);
            if (!listed_) {
                listed_ = true;
                return {examined_->info};
            }
        }
        return inner_.ListInterfaces();
    }

    HidHandle Open(const std::string& path) override {
        std::shared_ptr<const InterfaceSurvey> examined;
        {
            std::lock_guard lock(mutex_);
            examined = std::move(examined_);
            examined_ = nullptr;
        }
        if (examined && examined->kept && path == examined->info.path) {
            const HidHandle kept = examined->kept->Take();
            if (IsOpenHandle(kept)) return kept;
        }
        // What was not taken is closed with the last holder of it.
        return inner_.Open(path);
    }

    // The kept handle, if no open took it, is closed now.
    void LetGo() {
        std::lock_guard lock(mutex_);
        examined_ = nullptr;
        listed_ = true;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const InterfaceSurvey> examined_;
    bool listed_ = true;
};

}  // namespace tolv
