// A platform that passes every call on to another one: the base for a layer
// that bends or watches a few calls (the command line's --device filter and
// its watch on opens, the tests' injected faults) and leaves the rest alone.
#pragma once

#include "device/hid_platform.h"

namespace tolv {

class PlatformDecorator : public HidPlatform {
public:
    explicit PlatformDecorator(HidPlatform& inner) : inner_(inner) {}
    std::vector<HidInterfaceInfo> ListInterfaces() override { return inner_.ListInterfaces(); }
    HidHandle Open(const std::string& path) override { return inner_.Open(path); }
    bool GetAttributes(HidHandle h, HidAttributes& a) override { return inner_.GetAttributes(h, a); }
    bool GetCaps(HidHandle h, HidCaps& c) override { return inner_.GetCaps(h, c); }
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override { return inner_.SetFeature(h, d, n); }
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override { return inner_.GetFeature(h, d, n); }
    bool Read(HidHandle h, std::uint8_t* b, std::size_t n, std::size_t& got) override {
        return inner_.Read(h, b, n, got);
    }
    void WakeRead(HidHandle h) override { inner_.WakeRead(h); }
    void Close(HidHandle h) override { inner_.Close(h); }
    SystemError LastError() override { return inner_.LastError(); }
    std::uint64_t Changes() override { return inner_.Changes(); }
    std::uint64_t WaitForChanges(std::uint64_t seen, std::chrono::milliseconds timeout) override {
        return inner_.WaitForChanges(seen, timeout);
    }
    void WakeChangeWait() override { inner_.WakeChangeWait(); }

protected:
    HidPlatform& inner_;
};

}  // namespace tolv
