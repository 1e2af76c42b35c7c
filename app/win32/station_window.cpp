#include "app/win32/station_window.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "device/windows/win_text.h"
#include "ui/main_dialog.h"

namespace tolv::win {

namespace {

COLORREF Ref(const Rgb& colour) { return RGB(colour.r, colour.g, colour.b); }

// The page behind the tiles and the header on it, as the Qt window has them.
const COLORREF kPage = Ref(StationPagePaint().background);
const COLORREF kPageText = Ref(StationPagePaint().text);
const COLORREF kLedgerTrouble = Ref(StationPagePaint().trouble);
const COLORREF kFrame = Ref(StationPagePaint().frame);

constexpr int kMargin = 8;  // around the header and the grid, and between tiles
// The header: the station's name in large type over the counts.
constexpr int kHeaderBigPx = 30;
constexpr int kHeaderSmallPx = 20;
constexpr int kHeaderHeight = kMargin + 38 + 28 + kMargin;
// Tiles are wider than tall; the grid is chosen for the largest tiles that
// keep this shape.
constexpr double kTileAspect = 2.1;
// The least size of a message's font: a long message gets smaller type
// rather than lose its end, down to this.
constexpr int kLeastMessagePx = 9;
// How long the system may wait for us at the session's end once the
// station has been told to stop.
constexpr auto kEndSessionWait = std::chrono::seconds(3);

// The longest words a tile shows: its word's font is made small enough for
// them to fit.
constexpr const wchar_t* kWidestWords[] = {L"Already up to date", L"Downloading 100 %", L"Not supported"};

HFONT MakeFont(int pixels, bool bold, const wchar_t* face) {
    return CreateFontW(-pixels, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, face);
}

// The shared text sizes (points, for a tile of kTileTextSizes.tileHeight
// pixels on a 96 dpi screen) for a tile of this height.
int Pixels(int points, int tileHeight) {
    return std::max(1, static_cast<int>(std::lround(points * 96.0 / 72.0 * tileHeight / kTileTextSizes.tileHeight)));
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

void Free(HFONT& font) {
    if (font != nullptr) DeleteObject(font);
    font = nullptr;
}

// Sets a control's text only when it differs: a static repaints on every
// WM_SETTEXT, and ten repaints a second of an unchanged line flicker.
void SetText(HWND control, const std::wstring& text) {
    if (control == nullptr) return;
    const int length = GetWindowTextLengthW(control);
    std::wstring now(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(control, now.data(), length + 1);
    now.resize(static_cast<std::size_t>(length));
    if (now != text) SetWindowTextW(control, text.c_str());
}

HWND MakeStatic(HWND parent, int id, DWORD style, HINSTANCE instance) {
    return CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

void Place(HWND control, int x, int y, int width, int height) {
    SetWindowPos(control, nullptr, x, y, std::max(width, 0), std::max(height, 0), SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetFont(HWND control, HFONT font) { SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE); }

}  // namespace

std::string TileText(const Tile& tile) { return AccessibleName(tile) + ": " + AccessibleDescription(tile); }

TilePaint PaintOf(TileColour colour) {
    const tolv::TilePaint paint = TilePaintOf(colour);
    return {Ref(paint.background), Ref(paint.text)};
}

HFONT MakeTileFont(int pixels, bool bold) { return MakeFont(pixels, bold, L"Segoe UI"); }

TileBoxes TileBoxesFor(int width, int height) {
    TileBoxes boxes{};
    const int pad = std::max(height * 4 / 100, 3);
    const int inner = std::max(width - 2 * pad, 0);
    int top = pad;
    for (const TileRow& row : kTileRows) {
        const int rowHeight = row.heightPercent > 0 ? height * row.heightPercent / 100 : height - pad - top;
        const RECT whole{pad, top, pad + inner, top + std::max(rowHeight, 0)};
        RECT first = whole, second = whole;
        if (row.partCount == 2) {
            // The state's symbol is about square; the location leaves the
            // serial the right part of its row.
            const int split =
                row.parts[0] == TilePart::Symbol ? std::min(rowHeight * 11 / 10, inner / 3) : inner * 55 / 100;
            first.right = pad + split;
            second.left = pad + split;
        }
        for (int i = 0; i < row.partCount; ++i) {
            const RECT& box = i == 0 ? first : second;
            switch (row.parts[i]) {
                case TilePart::Location: boxes.location = box; break;
                case TilePart::Serial: boxes.serial = box; break;
                case TilePart::Symbol: boxes.symbol = box; break;
                case TilePart::Word: boxes.word = box; break;
                case TilePart::Versions: boxes.versions = box; break;
                case TilePart::Bar: boxes.bar = {box.left, box.top + 1, box.right, box.bottom - 1}; break;
                case TilePart::Message: boxes.message = box; break;
            }
        }
        top += std::max(rowHeight, 0);
    }
    return boxes;
}

int MessagePixels(HDC dc, const std::wstring& text, const RECT& box, int tileHeight) {
    const int preferred = Pixels(kTileTextSizes.detail, tileHeight);
    const int least = std::min(kLeastMessagePx, preferred);
    if (text.empty()) return preferred;
    for (int pixels = preferred; pixels > least; --pixels) {
        const HFONT font = MakeTileFont(pixels, false);
        const HGDIOBJ old = SelectObject(dc, font);
        RECT need{0, 0, Width(box), 0};
        // As the static control breaks it (SS_EDITCONTROL, SS_NOPREFIX).
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &need,
                  DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
        SelectObject(dc, old);
        DeleteObject(font);
        if (Height(need) <= Height(box)) return pixels;
    }
    return least;
}

StationWindow::StationWindow(HINSTANCE instance, std::wstring appName, DeviceRunner& run, bool portsGiven,
                             SessionEndBlock sessionEndBlock)
    : instance_(instance),
      appName_(std::move(appName)),
      run_(run),
      portsGiven_(portsGiven),
      sessionEndBlock_(std::move(sessionEndBlock)) {
    bigIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kMainIcon), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kMainIcon), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    pageBrush_ = CreateSolidBrush(kPage);
    frameBrush_ = CreateSolidBrush(kFrame);
    headerBig_ = MakeFont(kHeaderBigPx, true, L"Segoe UI");
    headerSmall_ = MakeFont(kHeaderSmallPx, false, L"Segoe UI");
}

StationWindow::~StationWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
    for (TileView& view : tiles_) {
        if (view.brush != nullptr) DeleteObject(view.brush);
        if (view.messageFont != nullptr) DeleteObject(view.messageFont);
    }
    FreeFonts();
    Free(headerBig_);
    Free(headerSmall_);
    if (pageBrush_ != nullptr) DeleteObject(pageBrush_);
    if (frameBrush_ != nullptr) DeleteObject(frameBrush_);
    if (bigIcon_ != nullptr) DestroyIcon(bigIcon_);
    if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

void StationWindow::FreeFonts() {
    Free(location_);
    Free(line_);
    Free(symbol_);
    Free(word_);
    fontsFor_ = 0;
}

bool StationWindow::Run(int show) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &StationWindow::WindowProc;
    windowClass.hInstance = instance_;
    windowClass.hIcon = bigIcon_;
    windowClass.hIconSm = smallIcon_;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = pageBrush_;
    windowClass.lpszClassName = kStationWindowClass;
    RegisterClassExW(&windowClass);
    WNDCLASSEXW tileClass{};
    tileClass.cbSize = sizeof tileClass;
    tileClass.lpfnWndProc = &StationWindow::TileProc;
    tileClass.hInstance = instance_;
    tileClass.hCursor = windowClass.hCursor;
    tileClass.lpszClassName = kStationTileClass;
    RegisterClassExW(&tileClass);

    // The whole screen the system opens it on: a bench's screen is the
    // station's. Restored, it keeps that screen's work area.
    window_ =
        CreateWindowExW(WS_EX_APPWINDOW, kStationWindowClass, kStationCaption, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_, this);
    if (window_ == nullptr) return false;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        const RECT& work = monitor.rcWork;
        SetWindowPos(window_, nullptr, work.left, work.top, Width(work), Height(work), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The first ShowWindow takes what the program was started with (the
    // system may put its own in its place); then maximised, unless it was
    // started hidden or minimised.
    ShowWindow(window_, show);
    switch (show) {
        case SW_HIDE:
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
        case SW_FORCEMINIMIZE: break;
        default: ShowWindow(window_, SW_SHOWMAXIMIZED); break;
    }
    UpdateWindow(window_);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

LRESULT CALLBACK StationWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<StationWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->window_ = window;
    }
    auto* self = reinterpret_cast<StationWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || self->window_ != window) return DefWindowProcW(window, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
}

LRESULT CALLBACK StationWindow::TileProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* view = reinterpret_cast<TileView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_ERASEBKGND: {
            if (view == nullptr || view->brush == nullptr) break;
            RECT rect{};
            GetClientRect(window, &rect);
            FillRect(reinterpret_cast<HDC>(wParam), &rect, view->brush);
            // The line around the tile, in the page's frame colour.
            if (view->frame != nullptr) FrameRect(reinterpret_cast<HDC>(wParam), &rect, view->frame);
            return 1;
        }
        case WM_CTLCOLORSTATIC: {
            if (view == nullptr || view->brush == nullptr) break;
            const HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, view->paint.text);
            SetBkColor(dc, view->paint.background);
            return reinterpret_cast<LRESULT>(view->brush);
        }
        default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT StationWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: Create(); return 0;
        case WM_SIZE: Layout(); return 0;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            info->ptMinTrackSize = {480, 320};
            return 0;
        }
        case WM_TIMER:
            if (wParam == kBoardTimerId) OnTimer();
            return 0;
        case WM_CTLCOLORSTATIC: {
            const HDC dc = reinterpret_cast<HDC>(wParam);
            const bool trouble = reinterpret_cast<HWND>(lParam) == ledger_ && ledgerShownBroken_;
            SetTextColor(dc, trouble ? kLedgerTrouble : kPageText);
            SetBkColor(dc, kPage);
            return reinterpret_cast<LRESULT>(pageBrush_);
        }
        case WM_CLOSE: AskToClose(); return 0;
        case WM_QUERYENDSESSION:
            // No question here: the system shows the held reason itself.
            return run_.Board().Downloading() > 0 ? FALSE : TRUE;
        case WM_ENDSESSION:
            if (wParam != FALSE) {
                // The session ends now, whatever we do: the sessions stop
                // before their next step, and each insertion's record is
                // written before the process goes.
                run_.Stop(StopLevel::Now);
                const auto until = std::chrono::steady_clock::now() + kEndSessionWait;
                while (!run_.Ended() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            return 0;
        case WM_DESTROY:
            KillTimer(window_, kBoardTimerId);
            HoldSessionEnd(false);
            window_ = nullptr;
            PostQuitMessage(0);
            return 0;
        default: break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

void StationWindow::Create() {
    name_ = MakeStatic(window_, kHeaderNameId, SS_LEFT | SS_ENDELLIPSIS, instance_);
    running_ = MakeStatic(window_, kHeaderRunningId, SS_RIGHT, instance_);
    counts_ = MakeStatic(window_, kHeaderCountsId, SS_LEFT | SS_ENDELLIPSIS, instance_);
    ledger_ = MakeStatic(window_, kHeaderLedgerId, SS_RIGHT | SS_PATHELLIPSIS, instance_);
    SetFont(name_, headerBig_);
    SetFont(running_, headerBig_);
    SetFont(counts_, headerSmall_);
    SetFont(ledger_, headerSmall_);
    // The tiles the board has already (every --port has one from the
    // start), drawn before the window first shows.
    OnTimer();
    SetTimer(window_, kBoardTimerId, kBoardPeriodMs, nullptr);
}

void StationWindow::AddTile() {
    const std::size_t index = tiles_.size();
    TileView& view = tiles_.emplace_back();
    view.window =
        CreateWindowExW(0, kStationTileClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, 0, window_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstTileId + index)), instance_, nullptr);
    view.frame = frameBrush_;
    SetWindowLongPtrW(view.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&view));
    view.location = MakeStatic(view.window, kTileLocationId, SS_LEFT | SS_CENTERIMAGE | SS_ENDELLIPSIS, instance_);
    view.serial = MakeStatic(view.window, kTileSerialId, SS_RIGHT | SS_CENTERIMAGE | SS_ENDELLIPSIS, instance_);
    view.versions = MakeStatic(view.window, kTileVersionsId, SS_LEFT | SS_CENTERIMAGE | SS_ENDELLIPSIS, instance_);
    view.symbol = MakeStatic(view.window, kTileSymbolId, SS_CENTER | SS_CENTERIMAGE, instance_);
    view.word = MakeStatic(view.window, kTileWordId, SS_LEFT | SS_CENTERIMAGE | SS_ENDELLIPSIS, instance_);
    view.message = MakeStatic(view.window, kTileMessageId, SS_LEFT | SS_EDITCONTROL, instance_);
    view.bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, view.window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTileBarId)), instance_, nullptr);
    SendMessageW(view.bar, PBM_SETRANGE32, 0, 100);
}

void StationWindow::ShowTile(TileView& view, const Tile& tile) {
    if (!view.drawn || view.look != tile.look) {
        view.paint = PaintOf(ColourOf(tile.look));
        if (view.brush != nullptr) DeleteObject(view.brush);
        view.brush = CreateSolidBrush(view.paint.background);
        view.look = tile.look;
        // The lines keep their text but take the new colour too.
        RedrawWindow(view.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
    view.drawn = true;
    view.revision = tile.revision;
    const TileWording wording = WordingOf(tile);
    SetText(view.window, Widen(TileText(tile)));
    SetText(view.location, Widen(wording.location));
    SetText(view.serial, Widen(wording.serial));
    SetText(view.versions, Widen(wording.versions));
    SetText(view.symbol, Widen(wording.symbol));
    SetText(view.word, Widen(wording.word));
    const std::wstring message = Widen(wording.message);
    if (message != view.messageText) {
        view.messageText = message;
        FitMessage(view);
    }
    SetText(view.message, message);
    SendMessageW(view.bar, PBM_SETPOS, static_cast<WPARAM>(wording.percent), 0);
    if (wording.bar != view.barShown) {
        view.barShown = wording.bar;
        ShowWindow(view.bar, wording.bar ? SW_SHOWNA : SW_HIDE);
    }
}

void StationWindow::FitMessage(TileView& view) {
    if (tileHeight_ <= 0 || window_ == nullptr) return;
    const TileBoxes boxes = TileBoxesFor(tileWidth_, tileHeight_);
    const HDC dc = GetDC(view.window);
    const int pixels = MessagePixels(dc, view.messageText, boxes.message, tileHeight_);
    ReleaseDC(view.window, dc);
    if (pixels == view.messagePixels && view.messageFont != nullptr) return;
    const HFONT old = view.messageFont;
    view.messageFont = MakeTileFont(pixels, false);
    view.messagePixels = pixels;
    SetFont(view.message, view.messageFont);
    if (old != nullptr) DeleteObject(old);
}

void StationWindow::ShowHeader() {
    const BoardHeader header = run_.Board().Header();
    SetText(name_, Widen(StationTitle(header)));
    SetText(counts_, Widen(CountsText(header)));
    SetText(ledger_, Widen(LedgerText(header)));
    // A ledger that could not be written turns its line red, once.
    if (!header.ledgerWritten && !ledgerShownBroken_) {
        ledgerShownBroken_ = true;
        InvalidateRect(ledger_, nullptr, TRUE);
    }
    std::string running = RunningText(header);
    if (closing_)
        running = run_.Board().Downloading() > 0 ? "stopping the downloads\u2026" : "closing\u2026";
    else if (run_.Ended())
        running = "stopped";
    SetText(running_, Widen(running));
}

void StationWindow::OnTimer() {
    const std::vector<Tile> tiles = run_.Board().Tiles();
    while (tiles_.size() < tiles.size()) AddTile();
    // A new port may stand before those already shown.
    std::vector<std::size_t> order = DisplayOrder(tiles, portsGiven_);
    if (order != order_) {
        order_ = std::move(order);
        Layout();
    }
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (!tiles_[i].drawn || tiles_[i].revision != tiles[i].revision) ShowTile(tiles_[i], tiles[i]);
    }
    ShowHeader();
    HoldSessionEnd(run_.Board().Downloading() > 0);
    if (asking_ && !questionTakenDown_ && run_.Board().Downloading() == 0 && window_ != nullptr) {
        // The close question no longer applies: no download is left to stop.
        if (const HWND box = GetWindow(window_, GW_ENABLEDPOPUP); box != nullptr) {
            questionTakenDown_ = true;
            PostMessageW(box, WM_COMMAND, IDNO, 0);
        }
    }
    if (closing_ && run_.Ended() && window_ != nullptr) DestroyWindow(window_);
}

void StationWindow::HoldSessionEnd(bool hold) {
    if (hold == sessionHeld_ || window_ == nullptr) return;
    sessionHeld_ = hold;
    // The reason the system shows is the window's own question.
    if (hold) {
        sessionEndBlock_.create(window_, Widen(kTextCloseDuringDownload));
    } else {
        sessionEndBlock_.destroy(window_);
    }
}

void StationWindow::AskToClose() {
    if (asking_) return;
    if (run_.Board().Downloading() > 0) {
        // The question runs a message loop of its own: the timer goes on
        // and the tiles keep moving meanwhile. No is the default: Enter must
        // not give the downloads up.
        asking_ = true;
        questionTakenDown_ = false;
        const bool yes = MessageBoxW(window_, Widen(kTextCloseDuringDownload).c_str(), appName_.c_str(),
                                     MB_YESNO | MB_DEFBUTTON2) == IDYES;
        asking_ = false;
        if (window_ == nullptr) return;
        // The downloads ended while it was asked (the timer took it down):
        // those devices hold their whole images, and the close goes on as
        // one with nothing downloading.
        const bool nothingDownloads = questionTakenDown_ || run_.Board().Downloading() == 0;
        if (!yes && !questionTakenDown_) return;
        run_.Stop(nothingDownloads ? StopLevel::LetRunningFinish : StopLevel::Now);
    } else {
        // Nothing is downloading, so letting the running sessions finish
        // ends them about at once: those being checked or waiting for their
        // turn stop before they download, and one restarting after its
        // update is waited for until it is back, so that the ledger says it
        // was updated rather than interrupted. Stopping Now instead could cut
        // a download that began in the moment since the board was read,
        // without the question. A second close while we wait stops them now.
        run_.Stop(closing_ ? StopLevel::Now : StopLevel::LetRunningFinish);
    }
    closing_ = true;
    ShowHeader();
    if (run_.Ended() && window_ != nullptr) DestroyWindow(window_);
}

void StationWindow::MakeFonts(int tileWidth, int tileHeight) {
    if (fontsFor_ == tileHeight * 10000 + tileWidth) return;
    FreeFonts();
    fontsFor_ = tileHeight * 10000 + tileWidth;
    const int h = std::max(tileHeight, 40);
    location_ = MakeTileFont(Pixels(kTileTextSizes.location, h), true);
    line_ = MakeTileFont(Pixels(kTileTextSizes.detail, h), false);
    symbol_ = MakeFont(Pixels(kTileTextSizes.symbol, h), true, L"Segoe UI Symbol");
    // The word: the shared size for a tile of this height, and small
    // enough that the longest word fits beside the symbol.
    const int room = Width(TileBoxesFor(tileWidth, tileHeight).word);
    int pixels = Pixels(kTileTextSizes.word, h);
    const HDC dc = GetDC(window_);
    for (; pixels > 10; --pixels) {
        const HFONT font = MakeTileFont(pixels, true);
        const HGDIOBJ old = SelectObject(dc, font);
        int widest = 0;
        for (const wchar_t* word : kWidestWords) {
            SIZE size{};
            GetTextExtentPoint32W(dc, word, static_cast<int>(wcslen(word)), &size);
            widest = std::max<int>(widest, size.cx);
        }
        SelectObject(dc, old);
        DeleteObject(font);
        if (widest <= room) break;
    }
    ReleaseDC(window_, dc);
    word_ = MakeTileFont(pixels, true);
}

void StationWindow::Layout() {
    if (window_ == nullptr) return;
    RECT client{};
    GetClientRect(window_, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;

    const int half = (width - 3 * kMargin) / 2;
    Place(name_, kMargin, kMargin, half + half / 3, 38);
    Place(running_, 2 * kMargin + half + half / 3, kMargin, half - half / 3, 38);
    Place(counts_, kMargin, kMargin + 38, half + half / 4, 28);
    Place(ledger_, 2 * kMargin + half + half / 4, kMargin + 38, half - half / 4, 28);

    const std::size_t count = tiles_.size();
    if (count == 0) return;
    // The grid with the largest tiles of the tiles' shape: 16 tiles on a
    // 1366x768 screen are four rows of four.
    const int gridWidth = width - kMargin;
    const int gridHeight = height - kHeaderHeight;
    std::size_t columns = 1;
    double best = -1;
    for (std::size_t c = 1; c <= count; ++c) {
        const std::size_t rows = (count + c - 1) / c;
        const double w = static_cast<double>(gridWidth) / c - kMargin;
        const double h = static_cast<double>(gridHeight) / rows - kMargin;
        const double size = std::min(w / kTileAspect, h);
        if (size > best) {
            best = size;
            columns = c;
        }
    }
    const std::size_t rows = (count + columns - 1) / columns;
    const int tileWidth = gridWidth / static_cast<int>(columns) - kMargin;
    // Tiles no taller than their shape wants: few of them do not become
    // towers.
    const int tileHeight = std::min(gridHeight / static_cast<int>(rows) - kMargin,
                                    static_cast<int>(std::lround(tileWidth / kTileAspect * 1.4)));
    const bool resized = tileWidth != tileWidth_ || tileHeight != tileHeight_;
    tileWidth_ = tileWidth;
    tileHeight_ = tileHeight;
    MakeFonts(tileWidth, tileHeight);
    const TileBoxes boxes = TileBoxesFor(tileWidth, tileHeight);

    // The tiles left to right and top to bottom in their order (the
    // board's, until the first reading gives one).
    for (std::size_t slot = 0; slot < count; ++slot) {
        TileView& view = tiles_[order_.size() == count ? order_[slot] : slot];
        const int x = kMargin + static_cast<int>(slot % columns) * (tileWidth + kMargin);
        const int y = kHeaderHeight + static_cast<int>(slot / columns) * (tileHeight + kMargin);
        Place(view.window, x, y, tileWidth, tileHeight);
        const auto put = [](HWND control, HFONT font, const RECT& box) {
            if (font != nullptr) SetFont(control, font);
            Place(control, box.left, box.top, Width(box), Height(box));
        };
        put(view.location, location_, boxes.location);
        put(view.serial, line_, boxes.serial);
        put(view.symbol, symbol_, boxes.symbol);
        put(view.word, word_, boxes.word);
        put(view.versions, line_, boxes.versions);
        put(view.bar, nullptr, boxes.bar);
        if (resized || view.messageFont == nullptr) FitMessage(view);
        put(view.message, view.messageFont, boxes.message);
    }
    InvalidateRect(window_, nullptr, TRUE);
}

}  // namespace tolv::win
