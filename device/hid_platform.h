// The operations the device search, the feature exchanges and the connection
// monitor need from the operating system's HID stack. One implementation per
// platform (Windows: SetupAPI + hid.dll, Linux: sysfs + hidraw, and the
// simulated device); the app picks one where it is assembled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolv {

// A device handle as the Windows API hands it out: 0 is "no handle", -1 is
// what a failed open yields. Kept as a plain integer so the record stays a
// plain record on every platform.
using HidHandle = std::intptr_t;
inline constexpr HidHandle kNoHandle = 0;
inline constexpr HidHandle kFailedOpen = -1;

inline bool IsOpenHandle(HidHandle h) { return h != kNoHandle && h != kFailedOpen; }

struct HidAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;  // the HID release number
};

// The capability values of one top-level collection, counted the way
// Windows counts them (report-ID byte included, 0 = no report of that type).
struct HidCaps {
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    std::uint16_t inputReportByteLength = 0;
    std::uint16_t outputReportByteLength = 0;
    std::uint16_t featureReportByteLength = 0;
};

enum class ErrorKind {
    None,
    AccessDenied,  // the interface exists but this user may not open it
    NotFound,      // gone between listing and opening
    DeviceGone,    // the device went away while open
    BadHandle,     // no such handle, or a failed open used as a handle
    Other,
};

struct SystemError {
    ErrorKind kind = ErrorKind::None;
    std::string text;  // the system's own words for it; may be empty
};

// One present HID interface (on Windows, one top-level collection).
struct HidInterfaceInfo {
    std::string path;
    // Set when the platform could not produce the interface's details; the
    // search reports it and goes on to the next interface.
    std::optional<SystemError> detailError;
    // What the platform knows without opening the interface, which lets the
    // search leave unrelated devices unopened. Linux reads it all from
    // sysfs; Windows knows vendor and product where the path names them (a
    // USB collection's does), nothing else before the open.
    std::optional<std::uint16_t> vendorId;
    std::optional<std::uint16_t> productId;
    std::optional<std::uint16_t> versionNumber;
    std::optional<std::uint16_t> usage;
    // Which physical device the interface belongs to. location: where it is
    // plugged in (the USB port path, never a hub number or a node path);
    // serial: its serial number, the device's own text escaped as every
    // device's text is shown (device/device_text.h), so it can be printed,
    // compared and recorded as it is. Each is empty when the system cannot
    // tell or the device has none; see device/identity.h for how they are
    // used.
    std::string location;
    std::string serial;
};

class HidPlatform {
public:
    virtual ~HidPlatform() = default;

    // The interfaces present right now, in the platform's enumeration order.
    virtual std::vector<HidInterfaceInfo> ListInterfaces() = 0;
    // Opens a path for read and write, shared read and write. Returns
    // kFailedOpen and sets the calling thread's last error on failure.
    virtual HidHandle Open(const std::string& path) = 0;
    virtual bool GetAttributes(HidHandle handle, HidAttributes& attributes) = 0;
    virtual bool GetCaps(HidHandle handle, HidCaps& caps) = 0;
    // Feature reports: data[0] is the report ID; length counts it.
    virtual bool SetFeature(HidHandle handle, const std::uint8_t* data, std::size_t length) = 0;
    // On failure the buffer may have been touched; callers that care keep a copy.
    virtual bool GetFeature(HidHandle handle, std::uint8_t* data, std::size_t length) = 0;
    // Blocks until an input report arrives, the device is gone, or the read
    // is woken (WakeRead).
    virtual bool Read(HidHandle handle, std::uint8_t* buffer, std::size_t length, std::size_t& bytesRead) = 0;
    // Any thread: a Read blocked on handle returns false now, and every later
    // Read on it returns false at once, so the thread that reads can be
    // joined while the device is still there. The handle stays open until
    // it is closed; a handle unknown to the platform is left alone.
    virtual void WakeRead(HidHandle handle) = 0;
    virtual void Close(HidHandle handle) = 0;
    // The calling thread's last error from this platform's calls.
    virtual SystemError LastError() = 0;

    // How a caller learns, without searching, that a search may now find
    // something else: a number that moves whenever the system told us an
    // interface came, went, or changed whether it can be opened. Read it
    // before the search it decides on: whatever happens during that search
    // moves it again. A platform that cannot know moves it on every call,
    // so "changed" is always the answer and a caller polls as it always has.
    virtual std::uint64_t Changes() {
        std::lock_guard lock(changeWait_.mutex);
        return ++changeWait_.count;
    }
    // Blocks until Changes() may differ from `seen`, the timeout passes, or
    // WakeChangeWait(); returns Changes() then. A platform that cannot know
    // waits out the timeout (or the wake) and says changed: a loop that only
    // waits on this then searches once per timeout.
    virtual std::uint64_t WaitForChanges(std::uint64_t seen, std::chrono::milliseconds timeout) {
        (void)seen;
        std::unique_lock lock(changeWait_.mutex);
        if (!changeWait_.woken) {
            changeWait_.cv.wait_for(lock, timeout, [this] { return changeWait_.woken; });
        }
        changeWait_.woken = false;
        return ++changeWait_.count;
    }
    // Any thread: the WaitForChanges under way returns now; when none is,
    // the next one returns at once. Lets the thread that waits be joined.
    virtual void WakeChangeWait() {
        std::lock_guard lock(changeWait_.mutex);
        changeWait_.woken = true;
        changeWait_.cv.notify_all();
    }

private:
    // Only for the "cannot know" answers above; platforms that know keep
    // their own.
    struct {
        std::mutex mutex;
        std::condition_variable cv;
        std::uint64_t count = 0;
        bool woken = false;
    } changeWait_;
};

}  // namespace tolv
