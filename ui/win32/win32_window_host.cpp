#include "ui/win32/win32_window_host.h"

#include <commctrl.h>
#include <mmsystem.h>

#include <utility>

#include "device/windows/win_text.h"

namespace tolv::win {

namespace {

// The monitor's hand-over: the posted tasks wait in our queue, this message
// tells the UI thread to run them.
constexpr UINT kRunPostedTasks = WM_APP + 1;

// Where the page's table puts its OK button: the lower right corner, a
// margin in from the edges, as tall as a dialog button.
constexpr int kOkButtonHeight = 23;
constexpr int kOkMarginRight = 12;
constexpr int kOkMarginBottom = 12;

}  // namespace

TimerResolution SystemTimerResolution() {
    return TimerResolution{[] { timeBeginPeriod(1); }, [] { timeEndPeriod(1); }};
}

SessionEndBlock SystemSessionEndBlock() {
    using CreateFn = BOOL(WINAPI*)(HWND, LPCWSTR);
    using DestroyFn = BOOL(WINAPI*)(HWND);
    const HMODULE user = GetModuleHandleW(L"user32.dll");
    const auto create =
        user == nullptr
            ? nullptr
            : reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(user, "ShutdownBlockReasonCreate")));
    const auto destroy =
        user == nullptr
            ? nullptr
            : reinterpret_cast<DestroyFn>(reinterpret_cast<void*>(GetProcAddress(user, "ShutdownBlockReasonDestroy")));
    // Without the calls the session's end is still refused while the
    // window says so; the user is only not told why.
    if (create == nullptr || destroy == nullptr) return SessionEndBlock{[](HWND, const std::wstring&) {}, [](HWND) {}};
    return SessionEndBlock{[create](HWND window, const std::wstring& reason) { create(window, reason.c_str()); },
                           [destroy](HWND window) { destroy(window); }};
}

std::wstring ApplicationName() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return L"Tolv_update";
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot != 0) name.resize(dot);
    return name;
}

Win32WindowHost::Win32WindowHost(HINSTANCE instance, std::wstring appName, TimerResolution resolution,
                                 SessionEndBlock sessionEndBlock)
    : instance_(instance),
      appName_(std::move(appName)),
      resolution_(std::move(resolution)),
      sessionEndBlock_(std::move(sessionEndBlock)) {
    // The window's icon is loaded with the window object, in the two sizes
    // the system shows.
    bigIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kMainIcon), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kMainIcon), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    pageBrush_ = CreateSolidBrush(kPageColour);
}

Win32WindowHost::~Win32WindowHost() {
    RestoreTimerResolution();
    if (bigIcon_ != nullptr) DestroyIcon(bigIcon_);
    if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
    if (pageBrush_ != nullptr) DeleteObject(pageBrush_);
}

INT_PTR Win32WindowHost::RunModal(CTolv_updateDlg& dialog) {
    dialog_ = &dialog;
    const INT_PTR result = DialogBoxParamW(instance_, MAKEINTRESOURCEW(kMainDialogTemplate), nullptr,
                                           &Win32WindowHost::DialogProc, reinterpret_cast<LPARAM>(this));
    // A dialog that never came up (no template, no window) has not said
    // goodbye either.
    WindowGone();
    dialog_ = nullptr;
    return result;
}

INT_PTR CALLBACK Win32WindowHost::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* host = reinterpret_cast<Win32WindowHost*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        host->InitWindow(window);
        return host->dialog_->OnInitDialog() ? TRUE : FALSE;
    }
    auto* host = reinterpret_cast<Win32WindowHost*>(GetWindowLongPtrW(window, DWLP_USER));
    if (host == nullptr || host->window_ != window) return FALSE;
    return host->HandleMessage(message, wParam);
}

void Win32WindowHost::InitWindow(HWND window) {
    {
        std::lock_guard lock(queueMutex_);
        window_ = window;
    }
    // The page's OK button, made here because the template has none; the
    // dialog's own font, like the controls of the template.
    okButton_ = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0,
                                kOkButtonWidth, kOkButtonHeight, window,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance_, nullptr);
    SendMessageW(okButton_, WM_SETFONT, SendMessageW(window, WM_GETFONT, 0, 0), FALSE);
    PlaceOkButton();
    if (bigIcon_ != nullptr) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    if (smallIcon_ != nullptr) SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
}

void Win32WindowHost::PlaceOkButton() {
    if (okButton_ == nullptr) return;
    RECT client{};
    GetClientRect(window_, &client);
    SetWindowPos(okButton_, nullptr, client.right - kOkMarginRight - kOkButtonWidth,
                 client.bottom - kOkMarginBottom - kOkButtonHeight, kOkButtonWidth, kOkButtonHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(window_, nullptr, TRUE);
}

INT_PTR Win32WindowHost::HandleMessage(UINT message, WPARAM wParam) {
    switch (message) {
        case WM_TIMER:
            dialog_->OnTimer(static_cast<unsigned>(wParam));
            // ...and on to the dialog manager's default handling.
            return FALSE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_UPDATE_FW && HIWORD(wParam) == BN_CLICKED) {
                dialog_->OnUpdateFw();
                return TRUE;
            }
            // The page's OK button, Enter, Esc and the close box (which the
            // dialog manager turns into IDCANCEL) all end the dialog, if the
            // dialog lets them. The question it may ask runs a message loop of
            // its own: the window, its timers included, stays alive meanwhile.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                if (dialog_->CanClose() && window_ != nullptr) EndDialog(window_, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        case WM_QUERYENDSESSION:
            // A dialog procedure gives its answer through DWLP_MSGRESULT. No
            // question here: the system shows the held reason itself.
            SetWindowLongPtrW(window_, DWLP_MSGRESULT, dialog_->CanEndSession(nullptr) ? TRUE : FALSE);
            return TRUE;
        case kRunPostedTasks: RunPostedTasks(); return TRUE;
        case WM_SIZE: PlaceOkButton(); return FALSE;
        case WM_CTLCOLORDLG: return reinterpret_cast<INT_PTR>(pageBrush_);
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN: {
            // The status lines and the buttons' corners stand on the page.
            const HDC dc = reinterpret_cast<HDC>(wParam);
            SetBkColor(dc, kPageColour);
            return reinterpret_cast<INT_PTR>(pageBrush_);
        }
        case WM_DESTROY: WindowGone(); return FALSE;
        default: return FALSE;
    }
}

void Win32WindowHost::WindowGone() {
    // The download timer dies with the window; so must its claim on the
    // timer resolution, and its hold on the session's end.
    RestoreTimerResolution();
    ReleaseSessionEnd();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queueMutex_);
        window_ = nullptr;
        okButton_ = nullptr;
        dropped.swap(queue_);
    }
}

void Win32WindowHost::SetControlText(int controlId, const std::string& text) {
    if (window_ != nullptr) SetDlgItemTextW(window_, controlId, Widen(text).c_str());
}

void Win32WindowHost::EnableControl(int controlId, bool enable) {
    if (window_ == nullptr) return;
    if (const HWND control = GetDlgItem(window_, controlId)) EnableWindow(control, enable ? TRUE : FALSE);
}

void Win32WindowHost::SetProgressRange(int low, int high) {
    if (window_ != nullptr) SendDlgItemMessageW(window_, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void Win32WindowHost::SetProgressPos(int position) {
    if (window_ != nullptr) SendDlgItemMessageW(window_, IDC_PROGRESS, PBM_SETPOS, position, 0);
}

void Win32WindowHost::StartTimer(unsigned timerId, unsigned periodMs) {
    if (window_ == nullptr) return;
    if (timerId == DOWNLOAD_TIMER_ID && !resolutionRaised_) {
        resolution_.raise();
        resolutionRaised_ = true;
    }
    // A window timer never queues more than one WM_TIMER: a tick that comes
    // late is simply late, the missed ones are not made up.
    SetTimer(window_, timerId, periodMs, nullptr);
}

void Win32WindowHost::StopTimer(unsigned timerId) {
    if (window_ != nullptr) KillTimer(window_, timerId);
    if (timerId == DOWNLOAD_TIMER_ID) RestoreTimerResolution();
}

void Win32WindowHost::RestoreTimerResolution() {
    if (!resolutionRaised_) return;
    resolutionRaised_ = false;
    resolution_.restore();
}

void Win32WindowHost::ShowMessage(const std::string& text) {
    MessageBoxW(window_, Widen(text).c_str(), appName_.c_str(), MB_OK);
}

bool Win32WindowHost::AskYesNo(const std::string& text) {
    // No is the default button: Enter must not give the download up.
    return MessageBoxW(window_, Widen(text).c_str(), appName_.c_str(), MB_YESNO | MB_DEFBUTTON2) == IDYES;
}

void Win32WindowHost::HoldSessionEnd(const std::string& reason) {
    if (window_ == nullptr) return;
    sessionEndBlock_.create(window_, Widen(reason));
    sessionEndHeld_ = true;
}

void Win32WindowHost::ReleaseSessionEnd() {
    if (!sessionEndHeld_) return;
    sessionEndHeld_ = false;
    if (window_ != nullptr) sessionEndBlock_.destroy(window_);
}

void Win32WindowHost::PostToUiThread(std::function<void()> task) {
    std::lock_guard lock(queueMutex_);
    // Once the dialog has gone nobody would run the task.
    if (window_ == nullptr) return;
    queue_.push_back(std::move(task));
    PostMessageW(window_, kRunPostedTasks, 0, 0);
}

void Win32WindowHost::RunPostedTasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(queueMutex_);
        tasks.swap(queue_);
    }
    for (auto& task : tasks) task();
}

}  // namespace tolv::win
