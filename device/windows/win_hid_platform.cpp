#include "device/windows/win_hid_platform.h"

#include <windows.h>
#include <setupapi.h>

// hid.dll's headers are C headers without C++ linkage guards.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <cctype>
#include <cstddef>
#include <vector>

#include "device/windows/win_identity.h"
#include "device/windows/win_text.h"

namespace tolv::win {

namespace {

// The fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_W, which is what cbSize
// must say: the record is byte-packed on 32-bit Windows (6) and 8-aligned on
// 64-bit (8). Any other value and the second detail call fails with
// ERROR_INVALID_USER_BUFFER.
constexpr DWORD kDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
static_assert(kDetailFixedSize == (sizeof(void*) == 8 ? 8 : 6));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (sizeof(void*) == 8 ? 32 : 28));
// What HidD_GetAttributes wants to find in Size.
static_assert(sizeof(HIDD_ATTRIBUTES) == 12);

HANDLE ToHandle(HidHandle h) { return reinterpret_cast<HANDLE>(h); }
HidHandle FromHandle(HANDLE h) { return reinterpret_cast<HidHandle>(h); }

SystemError ErrorOf(DWORD code) {
    SystemError error;
    error.kind = KindOfError(code);
    error.text = SystemMessage(code);
    return error;
}

// The code of this thread's last failing call, kept from the moment of the
// failure: whatever runs before someone asks (the search's next step, a
// diagnostic's own FormatMessageW, a console write) may overwrite the
// thread's last error.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Notes code as the failure of the call that just ran; false, for the caller
// to return.
bool Fail(DWORD code) {
    t_lastError = code;
    SetLastError(code);
    return false;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Four hex digits at text[at], and no fifth.
std::optional<std::uint16_t> FourHexDigits(const std::string& text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    if (at + 4 < text.size() && IsHexDigit(text[at + 4])) return std::nullopt;
    std::uint16_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!IsHexDigit(text[i])) return std::nullopt;
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        value = static_cast<std::uint16_t>(value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10));
    }
    return value;
}

// One interface's detail record: the size query, then the call into a
// buffer of that size. The buffer lives for this step only.
bool InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, std::string& path, SP_DEVINFO_DATA& device,
                   SystemError& error) {
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    if (required < kDetailFixedSize) required = kDetailFixedSize + sizeof(WCHAR);
    // A vector of WCHAR-sized units keeps the record aligned for its DWORD.
    std::vector<DWORD> buffer((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = kDetailFixedSize;
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &device)) {
        error = ErrorOf(GetLastError());
        return false;
    }
    // The path ends at its terminator or at the end of what the system said
    // it needed, whichever comes first.
    const std::size_t maxChars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    std::size_t length = 0;
    while (length < maxChars && detail->DevicePath[length] != L'\0') ++length;
    path = Narrow(std::wstring(detail->DevicePath, length));
    return true;
}

}  // namespace

std::optional<PathIds> IdsInInterfacePath(const std::string& path) {
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::string kVid = "vid_";
    static const std::string kPid = "&pid_";
    for (std::size_t at = lower.find(kVid); at != std::string::npos; at = lower.find(kVid, at + 1)) {
        const std::size_t pidAt = at + kVid.size() + 4;
        const auto vendor = FourHexDigits(lower, at + kVid.size());
        if (!vendor || lower.compare(pidAt, kPid.size(), kPid) != 0) continue;
        const auto product = FourHexDigits(lower, pidAt + kPid.size());
        if (!product) continue;
        return PathIds{*vendor, *product};
    }
    return std::nullopt;
}

ErrorKind KindOfError(unsigned long code) {
    switch (code) {
        case ERROR_SUCCESS: return ErrorKind::None;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return ErrorKind::AccessDenied;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_REMOVED: return ErrorKind::DeviceGone;
        case ERROR_INVALID_HANDLE: return ErrorKind::BadHandle;
        default: return ErrorKind::Other;
    }
}

WinHidPlatform::WinHidPlatform(std::uint16_t supportedVendorId, WatchOptions watch)
    : identities_(supportedVendorId, ReadInterfaceLocation, ReadInterfaceSerial),
      watch_(std::make_unique<InterfaceWatch>(watch)) {}

std::uint64_t WinHidPlatform::Changes() { return watch_->Changes(); }

std::uint64_t WinHidPlatform::WaitForChanges(std::uint64_t seen, std::chrono::milliseconds timeout) {
    return watch_->Wait(seen, timeout);
}

void WinHidPlatform::WakeChangeWait() { watch_->Wake(); }

std::vector<HidInterfaceInfo> WinHidPlatform::ListInterfaces() {
    std::vector<HidInterfaceInfo> list;
    std::vector<unsigned long> devInsts;
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    const HDEVINFO set = SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return list;

    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, i, &data)) {
            // ERROR_NO_MORE_ITEMS past the last one; any other failure ends
            // the listing just the same, there being no interface i to show.
            break;
        }
        HidInterfaceInfo info;
        SystemError error;
        SP_DEVINFO_DATA device{};
        if (!InterfacePath(set, data, info.path, device, error)) info.detailError = error;
        // Windows refuses our read/write open of a keyboard or a mouse, and
        // it is none of our business anyway: the path of a USB collection
        // names its device, so the search can pass over another vendor's
        // or product's without opening it. A path that does not say is
        // opened and asked.
        if (const auto ids = IdsInInterfacePath(info.path)) {
            info.vendorId = ids->vendorId;
            info.productId = ids->productId;
        }
        list.push_back(std::move(info));
        devInsts.push_back(device.DevInst);
    }
    // The set lives for one search.
    SetupDiDestroyDeviceInfoList(set);
    identities_.Identify(list, devInsts);
    return list;
}

HidHandle WinHidPlatform::Open(const std::string& path) {
    const HANDLE h = static_cast<HANDLE>(OpenInterfacePath(path));
    if (h == INVALID_HANDLE_VALUE) Fail(GetLastError());
    // INVALID_HANDLE_VALUE is -1: the record's "failed open".
    return FromHandle(h);
}

bool WinHidPlatform::GetAttributes(HidHandle handle, HidAttributes& attributes) {
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!HidD_GetAttributes(ToHandle(handle), &a)) return Fail(GetLastError());
    attributes.vendorId = a.VendorID;
    attributes.productId = a.ProductID;
    attributes.versionNumber = a.VersionNumber;
    return true;
}

bool WinHidPlatform::GetCaps(HidHandle handle, HidCaps& caps) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(ToHandle(handle), &preparsed)) return Fail(GetLastError());
    HIDP_CAPS c{};
    const NTSTATUS status = HidP_GetCaps(preparsed, &c);
    HidD_FreePreparsedData(preparsed);
    // HidP_ calls answer with a status, not the thread's last error.
    if (status != HIDP_STATUS_SUCCESS) return Fail(ERROR_INVALID_DATA);
    caps.usagePage = c.UsagePage;
    caps.usage = c.Usage;
    caps.inputReportByteLength = c.InputReportByteLength;
    caps.outputReportByteLength = c.OutputReportByteLength;
    caps.featureReportByteLength = c.FeatureReportByteLength;
    return true;
}

bool WinHidPlatform::SetFeature(HidHandle handle, const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0 || length > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER);
    // hid.dll takes a non-const buffer even for a Set.
    std::vector<std::uint8_t> report(data, data + length);
    if (!HidD_SetFeature(ToHandle(handle), report.data(), static_cast<ULONG>(length))) return Fail(GetLastError());
    return true;
}

bool WinHidPlatform::GetFeature(HidHandle handle, std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0 || length > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER);
    // The report ID in byte 0 tells the driver which report to fetch; the
    // buffer comes back with it in place.
    if (!HidD_GetFeature(ToHandle(handle), data, static_cast<ULONG>(length))) return Fail(GetLastError());
    return true;
}

struct WinHidPlatform::ReadState {
    HANDLE wake = nullptr;  // manual reset: once set, every later read fails at once too
    bool closed = false;    // Close came while a read was under way
    int readers = 0;
    ~ReadState() {
        if (wake != nullptr) CloseHandle(wake);
    }
};

std::shared_ptr<WinHidPlatform::ReadState> WinHidPlatform::ReadStateOf(HidHandle handle) {
    auto& state = reads_[handle];
    if (!state) {
        state = std::make_shared<ReadState>();
        state->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    return state;
}

bool WinHidPlatform::Read(HidHandle handle, std::uint8_t* buffer, std::size_t length, std::size_t& bytesRead) {
    bytesRead = 0;
    if (buffer == nullptr || length == 0 || length > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsOpenHandle(handle)) return Fail(ERROR_INVALID_HANDLE);
    std::shared_ptr<ReadState> state;
    {
        std::lock_guard lock(readsMutex_);
        state = ReadStateOf(handle);
        if (state->wake == nullptr) {
            const DWORD err = GetLastError();
            reads_.erase(handle);
            return Fail(err);
        }
        if (state->closed || WaitForSingleObject(state->wake, 0) == WAIT_OBJECT_0) return Fail(ERROR_OPERATION_ABORTED);
        ++state->readers;
    }
    const HANDLE device = ToHandle(handle);
    // The overlapped read waits on the device and on the wake event at once;
    // a synchronous ReadFile would block until the device sent a report or
    // went away, and no other thread could end it.
    DWORD err = ERROR_SUCCESS;
    DWORD got = 0;
    const HANDLE io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (io == nullptr) {
        err = GetLastError();
    } else {
        OVERLAPPED overlapped{};
        overlapped.hEvent = io;
        bool woken = false;
        if (!ReadFile(device, buffer, static_cast<DWORD>(length), nullptr, &overlapped)) {
            err = GetLastError();
            if (err == ERROR_IO_PENDING) {
                err = ERROR_SUCCESS;
                const HANDLE waits[2] = {io, state->wake};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    // Woken (or the wait failed): the read is cancelled, and
                    // waited for, since it writes into buffer and overlapped.
                    woken = true;
                    CancelIo(device);
                }
            }
        }
        if (err == ERROR_SUCCESS && !GetOverlappedResult(device, &overlapped, &got, TRUE)) err = GetLastError();
        // A report that came just before the cancel is still a report.
        if (woken && err != ERROR_SUCCESS) err = ERROR_OPERATION_ABORTED;
        CloseHandle(io);
    }
    bool closeNow = false;
    {
        std::lock_guard lock(readsMutex_);
        closeNow = --state->readers == 0 && state->closed;
        if (closeNow) reads_.erase(handle);
    }
    if (closeNow) CloseHandle(device);
    if (err != ERROR_SUCCESS) return Fail(err);
    bytesRead = got;
    return true;
}

void WinHidPlatform::WakeRead(HidHandle handle) {
    if (!IsOpenHandle(handle)) return;
    std::lock_guard lock(readsMutex_);
    const auto state = ReadStateOf(handle);
    if (state->wake != nullptr) SetEvent(state->wake);
}

void WinHidPlatform::Close(HidHandle handle) {
    if (!IsOpenHandle(handle)) return;
    {
        std::lock_guard lock(readsMutex_);
        const auto it = reads_.find(handle);
        if (it != reads_.end()) {
            if (it->second->readers > 0) {
                // The read returns on the wake and closes the handle itself.
                it->second->closed = true;
                if (it->second->wake != nullptr) SetEvent(it->second->wake);
                return;
            }
            reads_.erase(it);
        }
    }
    CloseHandle(ToHandle(handle));
}

SystemError WinHidPlatform::LastError() { return ErrorOf(t_lastError); }

}  // namespace tolv::win
