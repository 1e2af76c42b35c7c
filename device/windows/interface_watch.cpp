#include "device/windows/interface_watch.h"

#include <windows.h>
#include <dbt.h>

extern "C" {
#include <hidsdi.h>
}

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolv::win {

namespace {

// cfgmgr32's notification records as Windows 8 declares them; the build
// targets Windows 7, whose headers leave them out, and the call is looked up
// at run time, so a system without it falls back to the window.
constexpr DWORD kFilterDeviceInterface = 0;  // CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE
constexpr DWORD kActionArrival = 0;          // CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL
constexpr DWORD kActionRemoval = 1;          // CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL
constexpr DWORD kConfigSuccess = 0;          // CR_SUCCESS

struct NotifyFilter {
    DWORD cbSize;
    DWORD Flags;
    DWORD FilterType;
    DWORD Reserved;
    union {
        GUID ClassGuid;
        HANDLE hTarget;
        WCHAR InstanceId[200];  // MAX_DEVICE_ID_LEN
    } u;
};

using NotifyCallback = DWORD(CALLBACK*)(HANDLE notification, void* context, DWORD action, void* eventData,
                                        DWORD eventDataSize);
using RegisterNotification = DWORD(WINAPI*)(NotifyFilter* filter, void* context, NotifyCallback callback,
                                            HANDLE* notification);
using UnregisterNotification = DWORD(WINAPI*)(HANDLE notification);

constexpr wchar_t kWindowClass[] = L"TolvHidInterfaceWatch";

}  // namespace

bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct InterfaceWatch::Impl {
    explicit Impl(WatchOptions o) : options(o) {
        HidD_GetHidGuid(&hidClass);
        if (options.safetyLookUnderWineMs != 0 && RunningUnderWine())
            options.safetyLookMs = options.safetyLookUnderWineMs;
    }

    WatchOptions options;
    GUID hidClass{};

    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t count = 1;
    std::uint64_t heard = 0;
    bool woken = false;
    bool blind = true;
    std::string source = "none";
    std::chrono::steady_clock::time_point nextLook{};

    // CM_Register_Notification's.
    HMODULE cfgmgr = nullptr;
    HANDLE notification = nullptr;
    UnregisterNotification unregister = nullptr;

    // The window's.
    std::thread thread;
    HWND window = nullptr;  // written by the thread before it says it is ready

    void Changed() {
        std::lock_guard lock(mutex);
        ++count;
        ++heard;
        cv.notify_all();
    }

    // Under the lock: the safety look, when due, is a change.
    void LookDueLocked() {
        if (options.safetyLookMs == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook) {
            ++count;
            nextLook = now + std::chrono::milliseconds(options.safetyLookMs);
        }
    }

    static DWORD CALLBACK OnNotification(HANDLE, void* context, DWORD action, void*, DWORD) {
        if (action == kActionArrival || action == kActionRemoval) static_cast<Impl*>(context)->Changed();
        return ERROR_SUCCESS;
    }

    bool RegisterWithConfigManager() {
        cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
        if (cfgmgr == nullptr) return false;
        const auto registerNotification =
            reinterpret_cast<RegisterNotification>(GetProcAddress(cfgmgr, "CM_Register_Notification"));
        unregister = reinterpret_cast<UnregisterNotification>(GetProcAddress(cfgmgr, "CM_Unregister_Notification"));
        if (registerNotification != nullptr && unregister != nullptr) {
            NotifyFilter filter{};
            filter.cbSize = sizeof filter;
            filter.FilterType = kFilterDeviceInterface;
            filter.u.ClassGuid = hidClass;
            HANDLE handle = nullptr;
            if (registerNotification(&filter, this, &OnNotification, &handle) == kConfigSuccess && handle != nullptr) {
                notification = handle;
                return true;
            }
        }
        FreeLibrary(cfgmgr);
        cfgmgr = nullptr;
        return false;
    }

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
            auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (impl != nullptr) impl->Changed();
            return TRUE;
        }
        if (message == WM_CLOSE) {
            DestroyWindow(hwnd);
            return 0;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    // The window lives on a thread of its own: its notifications come as
    // messages, and nobody else of ours runs a message loop that would
    // pump them (the command line has none; the window's thread is busy
    // with exchanges).
    bool RegisterWithWindow() {
        std::mutex readyMutex;
        std::condition_variable readyCv;
        bool ready = false;
        bool ok = false;
        thread = std::thread([&] {
            const HINSTANCE instance = GetModuleHandleW(nullptr);
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = &WindowProc;
            windowClass.hInstance = instance;
            windowClass.lpszClassName = kWindowClass;
            // A second watch in the process finds the class there already.
            (void)RegisterClassExW(&windowClass);
            HWND hwnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
            HDEVNOTIFY registration = nullptr;
            if (hwnd != nullptr) {
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
                DEV_BROADCAST_DEVICEINTERFACE_W filter{};
                filter.dbcc_size = sizeof filter;
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_classguid = hidClass;
                registration = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            }
            {
                std::lock_guard lock(readyMutex);
                window = registration != nullptr ? hwnd : nullptr;
                ok = registration != nullptr;
                ready = true;
            }
            readyCv.notify_all();
            if (registration == nullptr) {
                if (hwnd != nullptr) DestroyWindow(hwnd);
                return;
            }
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            UnregisterDeviceNotification(registration);
        });
        std::unique_lock lock(readyMutex);
        readyCv.wait(lock, [&] { return ready; });
        if (!ok) {
            lock.unlock();
            thread.join();
        }
        return ok;
    }
};

InterfaceWatch::InterfaceWatch(WatchOptions options) : impl_(std::make_unique<Impl>(options)) {
    const bool configManager = impl_->RegisterWithConfigManager();
    const bool window = !configManager && impl_->RegisterWithWindow();
    std::lock_guard lock(impl_->mutex);
    impl_->blind = !configManager && !window;
    impl_->source = configManager ? "CM_Register_Notification" : window ? "RegisterDeviceNotification" : "none";
    impl_->nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(impl_->options.safetyLookMs);
}

InterfaceWatch::~InterfaceWatch() {
    // Both wait for a notification being delivered to return, so none
    // reaches the watch once it is gone.
    if (impl_->notification != nullptr) impl_->unregister(impl_->notification);
    if (impl_->cfgmgr != nullptr) FreeLibrary(impl_->cfgmgr);
    if (impl_->thread.joinable()) {
        PostMessageW(impl_->window, WM_CLOSE, 0, 0);
        impl_->thread.join();
    }
}

std::uint64_t InterfaceWatch::Changes() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->blind) return ++impl_->count;
    impl_->LookDueLocked();
    return impl_->count;
}

std::uint64_t InterfaceWatch::Wait(std::uint64_t seen, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    Impl& w = *impl_;
    for (;;) {
        if (!w.blind) w.LookDueLocked();
        if (w.woken || (!w.blind && w.count != seen)) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        auto until = end;
        if (!w.blind && w.options.safetyLookMs != 0) until = std::min(until, w.nextLook);
        w.cv.wait_until(lock, until);
    }
    w.woken = false;
    // Blind, the wait was all it could do: say changed.
    if (w.blind) ++w.count;
    return w.count;
}

void InterfaceWatch::Wake() {
    std::lock_guard lock(impl_->mutex);
    impl_->woken = true;
    impl_->cv.notify_all();
}

std::string InterfaceWatch::Source() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->source;
}

std::uint64_t InterfaceWatch::Heard() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heard;
}

}  // namespace tolv::win
