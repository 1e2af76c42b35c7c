// The main window's logic, written once against WindowHost: it polls for the
// device while none is connected, shows what it found, starts the connection
// monitor, and routes the Update FW button and the download tick to the
// firmware download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/chid.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/feature_report.h"
#include "device/read_thread.h"
#include "ui/window_host.h"
#include "update/download.h"
#include "update/identify.h"

namespace tolv {

inline constexpr const char* kTextCloseDuringDownload =
    "A firmware download is running. Closing now leaves the device with an incomplete firmware. Close anyway?";

class CTolv_updateDlg final : private DownloadWindow {
public:
    // The connection monitors run on threads from startThread; without one
    // the window keeps its own and joins them when it goes.
    CTolv_updateDlg(WindowHost& host, HidPlatform& platform, Clock& clock, DiagnosticSink& diagnostics,
                    std::uint16_t supportedVendorId, ThreadStarter startThread = {});
    // Stops the connection's monitor; joins it when the thread is the
    // window's own.
    ~CTolv_updateDlg() override;
    CTolv_updateDlg(const CTolv_updateDlg&) = delete;
    CTolv_updateDlg& operator=(const CTolv_updateDlg&) = delete;

    bool OnInitDialog();
    void OnTimer(unsigned timerId);
    void OnPollTimer();
    void OnDeviceFound();
    void OnDeviceLost();
    void OnUpdateFw();
    void OnDownloadTick();
    // OK, Esc or the close box: true when the window may close now. During a
    // download the user is asked first (the download goes on meanwhile).
    bool CanClose();
    // The user's session is ending: true when it may end now. During a
    // download it is held back, unless mayAsk (which asks the system for
    // leave to put a question to the user, so it is called only then) says
    // yes and the user answers Yes.
    bool CanEndSession(const std::function<bool()>& mayAsk);

    // The monitor of the current connection stops reading and its thread
    // returns, the device still there; whoever started the thread joins it.
    // Its hand-over still comes, as for a device gone, and ends the
    // connection if the window is still there to run it.
    void StopMonitor();

    // The device record; null before OnInitDialog.
    CHID* Hid() const { return hid_.get(); }
    const DownloadRecord& Download() const;
    // True from the start of a connection's monitor until its hand-over has
    // run on the UI thread.
    bool ConnectionMonitored() const { return monitoredSerial_ != 0; }
    // What the window shows, as it last published it.
    const WindowState& State() const { return state_; }
    // Set when the device found after a download's restart is not the one
    // that was sent the firmware: what came back instead, in words (shown
    // in a box before anything of that device). Empty otherwise.
    const std::string& ReturnVerdict() const { return returnVerdict_; }

private:
    // The monitor's hand-over, on the UI thread: closes the handles of the
    // connection it watched and returns the window to waiting. A hand-over
    // from an earlier connection finds another serial and leaves the record
    // alone.
    void EndConnection(std::uint64_t serial);
    void CloseConnectionHandles();
    void Publish() { host_.ShowState(state_); }
    // Empty when the device connected now is the one the download left
    // with; otherwise what it is instead.
    std::string AnotherDeviceBack(DeviceKind kind) const;

    // DownloadWindow
    void EnterDownloadPhase() override;
    void DisableUpdateButton() override;
    void SetProgress(int position, std::uint32_t sent, std::uint32_t total) override;
    void StartDownloadTimer() override;
    void StopDownloadTimer() override;
    void ShowMessage(const std::string& text) override;

    WindowHost& host_;
    HidPlatform& platform_;
    Clock& clock_;
    DiagnosticSink& diagnostics_;
    const std::uint16_t supportedVendorId_;
    KeptThreads ownThreads_;  // when no starter was given
    ThreadStarter startThread_;

    std::unique_ptr<CHID> hid_;
    std::unique_ptr<FeatureChannel> channel_;
    std::unique_ptr<FirmwareDownload> download_;
    std::uint64_t monitoredSerial_ = 0;
    bool downloadRunning_ = false;  // from the download's start until its timer stops
    bool asking_ = false;           // the close question is open
    WindowState state_;
    // The device as it began its download, and whether the device found next
    // is its return from the restart the finish command began.
    struct LeftWith {
        DeviceKind kind = kKindNone;
        std::int32_t productId = 0;
        std::string identity, serial;
        std::uint64_t connection = 0;
    } leftWith_;
    bool returnPending_ = false;
    std::string returnVerdict_;
    // Hand-overs still in the host's queue when the window goes must not run.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolv
