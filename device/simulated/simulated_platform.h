// A HidPlatform whose interfaces come from a scenario and behave like the
// supported devices: they identify themselves, answer get-info, take image
// blocks into a flash model, take the commit and, on finish, go away for a
// while and come back with the new release number when the whole image of
// their kind arrived and the commit was good (the old one otherwise).
//
// Every feature report it receives must be exactly 40 bytes with report ID 0;
// anything else is refused and kept in Violations(), which tests check.
//
// Its time runs on the Clock it is given: virtual in tests, real in the CLI.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_platform.h"
#include "device/simulated/scenario.h"

namespace tolv::sim {

// What a device knows about its own firmware: the image that makes a
// complete update and the release it reports afterwards. Supplied by the
// app (from the firmware catalogue) so this layer stays below it.
struct FirmwareModel {
    // The device's idea of its kind: 3 when it answers class 3, otherwise
    // 2 for product 0x1001 and 18 for the rest.
    std::function<std::optional<std::span<const std::uint8_t>>(int kind)> imageFor;
    std::function<std::uint16_t(int kind)> upToDateRelease;
};

// What the simulated devices saw, for tests to check.
struct DeviceRecord {
    int writeBlocks = 0;  // write-block exchanges received (not the commit)
    int commits = 0;      // commit exchanges received
    int finishes = 0;     // finish commands received
    std::uint8_t lastCommitByte2 = 0;
    std::vector<std::uint32_t> offsets;  // offset of every write block, in order
    std::uint16_t currentRelease = 0;
    int incarnation = 0;  // increases every time the device comes back
};

class SimulatedPlatform final : public HidPlatform {
public:
    SimulatedPlatform(Scenario scenario, Clock& clock, FirmwareModel firmware);
    // Wakes every blocked Read (it returns false) and waits until those
    // readers have left Read, so a reader still blocked here is not left on
    // freed memory. The rule for callers: no call may START on the platform
    // once destruction has begun, and a reader woken this way must not call
    // it again (no Close after the failed Read); join reader threads before
    // destroying unless they only return.
    ~SimulatedPlatform() override;

    std::vector<HidInterfaceInfo> ListInterfaces() override;
    HidHandle Open(const std::string& path) override;
    bool GetAttributes(HidHandle handle, HidAttributes& attributes) override;
    bool GetCaps(HidHandle handle, HidCaps& caps) override;
    bool SetFeature(HidHandle handle, const std::uint8_t* data, std::size_t length) override;
    bool GetFeature(HidHandle handle, std::uint8_t* data, std::size_t length) override;
    bool Read(HidHandle handle, std::uint8_t* buffer, std::size_t length, std::size_t& bytesRead) override;
    void WakeRead(HidHandle handle) override;
    void Close(HidHandle handle) override;
    SystemError LastError() override;

    // Protocol violations seen so far (report length, report ID, ...).
    std::vector<std::string> Violations() const;
    // What interface `index` (scenario order) has seen.
    DeviceRecord Record(std::size_t index) const;
    // Handles not closed yet.
    std::size_t OpenHandleCount() const;
    // True when a read on this handle fails or would fail now: a failed open,
    // an unknown or closed handle, a woken read, or a device that has gone away. Tests use it
    // to wait for the connection monitor before moving virtual time on.
    bool ReadWouldFail(HidHandle handle) const;
    // Makes the physical device of interface `index` go away now, as if
    // unplugged; it comes back after its reboot time with the release it
    // had. Nothing happens while it is absent anyway.
    void Unplug(std::size_t index);
    // Reads blocked right now. Tests wait for their reader thread to be
    // inside Read before making the device go away, so the wake-up is what
    // they check rather than a read that fails at once.
    std::size_t BlockedReadCount() const;

private:
    // The xfer time of the handle's device.
    void TakeBusTime(HidHandle handle);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::sim
