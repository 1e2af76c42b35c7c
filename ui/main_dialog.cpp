#include "ui/main_dialog.h"

#include <cstdio>

#include "device/identity.h"

namespace tolv {

CTolv_updateDlg::CTolv_updateDlg(WindowHost& host, HidPlatform& platform, Clock& clock, DiagnosticSink& diagnostics,
                                 std::uint16_t supportedVendorId, ThreadStarter startThread)
    : host_(host),
      platform_(platform),
      clock_(clock),
      diagnostics_(diagnostics),
      supportedVendorId_(supportedVendorId),
      startThread_(startThread ? std::move(startThread) : ownThreads_.Starter()) {}

CTolv_updateDlg::~CTolv_updateDlg() {
    // Hand-overs from here on find the window gone and do nothing.
    *alive_ = false;
    StopMonitor();
    ownThreads_.JoinAll();
}

void CTolv_updateDlg::StopMonitor() {
    // A monitor that has ended has had its handles closed by its hand-over
    // (on this thread): its handle may already belong to another open.
    if (hid_ && hid_->monitor && hid_->monitor->Running()) hid_->monitor->Stop();
}

const DownloadRecord& CTolv_updateDlg::Download() const {
    // Static, so the returned reference stays valid while there is no download object.
    static const DownloadRecord kBeforeInit{};
    return download_ ? download_->Record() : kBeforeInit;
}

bool CTolv_updateDlg::OnInitDialog() {
    hid_ = std::make_unique<CHID>(platform_, diagnostics_, supportedVendorId_);
    channel_ = std::make_unique<FeatureChannel>(*hid_, clock_);
    download_ = std::make_unique<FirmwareDownload>(*channel_, static_cast<DownloadWindow&>(*this));

    if (hid_->FindDevice()) {
        OnDeviceFound();
    } else {
        host_.StartTimer(POLL_TIMER_ID, kPollPeriodMs);
    }
    host_.SetProgressRange(0, 100);
    host_.SetProgressPos(0);
    return true;
}

void CTolv_updateDlg::OnTimer(unsigned timerId) {
    if (timerId == POLL_TIMER_ID) {
        OnPollTimer();
    } else if (timerId == DOWNLOAD_TIMER_ID) {
        OnDownloadTick();
    }
    host_.DefaultTimerHandling(timerId);
}

void CTolv_updateDlg::OnPollTimer() {
    if (!hid_) return;
    if (hid_->FindDevice()) {
        // Stopped before OnDeviceFound, which starts this timer again when the monitor cannot
        // start; the other order would end the polling.
        host_.StopTimer(POLL_TIMER_ID);
        OnDeviceFound();
    }
}

void CTolv_updateDlg::OnDeviceFound() {
    // The monitor comes first: a device that vanishes while we identify it
    // must still bring the window back to waiting.
    const std::uint64_t serial = hid_->connectionSerial;
    std::weak_ptr<bool> alive = alive_;
    WindowHost& host = host_;
    const HidConnection& connection = hid_->connection;
    auto monitor = std::make_shared<CReadThread>(platform_, diagnostics_, connection.readHandle,
                                                 connection.inputReportLength, [&host, alive, serial, this] {
                                                     host.PostToUiThread([alive, serial, this] {
                                                         const auto stillHere = alive.lock();
                                                         if (stillHere && *stillHere) EndConnection(serial);
                                                     });
                                                 });
    hid_->monitor = monitor;
    monitoredSerial_ = serial;
    if (!monitor->Start(startThread_)) {
        // Without a monitor the loss of this device would go unnoticed and
        // an update would run into closed handles. Give the connection up
        // and keep polling: the next tick tries again with a new thread.
        ReportError(diagnostics_,
                    "CreateThread: ", SystemError{ErrorKind::Other, "no thread for the connection monitor"});
        monitoredSerial_ = 0;
        hid_->monitor.reset();
        CloseConnectionHandles();
        host_.StartTimer(POLL_TIMER_ID, kPollPeriodMs);
        return;
    }

    const DeviceStatus status = ShowDeviceStatus(*channel_, *hid_);
    if (returnPending_) {
        // The first device found after the restart is judged before anything
        // of it is shown: another one in the updated device's place (up to
        // date, say) would read as that device's success.
        returnPending_ = false;
        returnVerdict_ = AnotherDeviceBack(status.kind);
        if (!returnVerdict_.empty()) {
            ShowMessage(returnVerdict_);
            // The box waits for the user; the device may have gone meanwhile.
            if (monitoredSerial_ != serial || hid_->connectionSerial != serial) return;
        }
    }
    download_->Record().deviceKind = status.kind;
    state_.phase = status.offerUpdate ? WindowPhase::Ready
                   : status.upToDate  ? WindowPhase::UpToDate
                                      : WindowPhase::NotSupported;
    state_.release = hid_->connection.releaseNumber;
    state_.kind = status.kind;
    state_.updateEnabled = status.offerUpdate;
    Publish();
}

std::string CTolv_updateDlg::AnotherDeviceBack(DeviceKind kind) const {
    // A device without a serial is known by its port, which any other device
    // plugged in there shares. One of another kind or product, or at another
    // identity, is not the device that was sent the image, and what became
    // of that one is not known.
    const HidConnection& connection = hid_->connection;
    const std::string identity = IdentityKeyOf(connection.device);
    if (kind == leftWith_.kind && connection.matchedProductId == leftWith_.productId &&
        identity == leftWith_.identity && connection.device.serial == leftWith_.serial) {
        return {};
    }
    char what[96];
    std::snprintf(what, sizeof what, "a kind-%d device (product 0x%04X)", static_cast<int>(KindCode(kind)),
                  static_cast<unsigned>(connection.matchedProductId));
    char left[96];
    std::snprintf(left, sizeof left, "the kind-%d device (product 0x%04X)", static_cast<int>(KindCode(leftWith_.kind)),
                  static_cast<unsigned>(leftWith_.productId));
    const std::string at = connection.device.location.empty() ? IdentityText(identity) : connection.device.location;
    return "another device came back after the update: at " + at + " is now " + what + ", not " + left +
           " that was sent the firmware; whether that device took the update is not known";
}

void CTolv_updateDlg::CloseConnectionHandles() { hid_->connection.Close(); }

void CTolv_updateDlg::EndConnection(std::uint64_t serial) {
    if (!hid_ || serial != monitoredSerial_ || serial != hid_->connectionSerial) return;
    monitoredSerial_ = 0;
    // The finish command restarts the device: whatever is found next is
    // judged as its return.
    const DownloadReport& download = download_->Record().report;
    if (serial == leftWith_.connection && download.finishSent && download.failure.empty()) {
        returnPending_ = true;
        leftWith_.connection = 0;
    }
    CloseConnectionHandles();
    OnDeviceLost();
}

void CTolv_updateDlg::OnDeviceLost() {
    host_.StartTimer(POLL_TIMER_ID, kPollPeriodMs);
    state_.phase = WindowPhase::Waiting;
    state_.release = 0;
    state_.kind = kKindNone;
    state_.updateEnabled = false;
    Publish();
}

void CTolv_updateDlg::OnUpdateFw() {
    if (!download_) return;
    if (hid_->IsConnected()) {
        const HidConnection& connection = hid_->connection;
        leftWith_ = {state_.kind, connection.matchedProductId, IdentityKeyOf(connection.device),
                     connection.device.serial, hid_->connectionSerial};
    }
    returnVerdict_.clear();
    download_->OnUpdateFw();
}

void CTolv_updateDlg::OnDownloadTick() {
    if (download_) download_->OnDownloadTick();
}

bool CTolv_updateDlg::CanClose() {
    if (!downloadRunning_) return true;
    // Asked once at a time: a second close while the question is open (the
    // session ending, another press) waits for the answer to the first.
    if (asking_) return false;
    // Timers and posted tasks can run while the question is open, so the flag must be set before
    // the call. The answer stands even if the download ends meanwhile.
    asking_ = true;
    const bool close = host_.AskYesNo(kTextCloseDuringDownload);
    asking_ = false;
    return close;
}

bool CTolv_updateDlg::CanEndSession(const std::function<bool()>& mayAsk) {
    if (!downloadRunning_) return true;
    // mayAsk is tested last, so no leave is requested while a question is already open; an empty
    // function counts as a no.
    if (asking_ || !mayAsk || !mayAsk()) return false;
    return CanClose();
}

void CTolv_updateDlg::EnterDownloadPhase() {
    // The download has one state line of its own.
    state_.phase = WindowPhase::Downloading;
    state_.bytesSent = 0;
    state_.bytesTotal = download_ ? download_->Record().total : 0;
    Publish();
    host_.EnableControl(IDC_STATE_TEXT, true);
}

void CTolv_updateDlg::DisableUpdateButton() {
    state_.updateEnabled = false;
    Publish();
}

void CTolv_updateDlg::SetProgress(int position, std::uint32_t sent, std::uint32_t total) {
    state_.progress = position;
    state_.bytesSent = sent;
    state_.bytesTotal = total;
    Publish();
}

void CTolv_updateDlg::StartDownloadTimer() {
    host_.StartTimer(DOWNLOAD_TIMER_ID, kDownloadPeriodMs);
    downloadRunning_ = true;
    // Ending the session now would cut the download off as surely as
    // closing the window.
    host_.HoldSessionEnd(kTextCloseDuringDownload);
}

void CTolv_updateDlg::StopDownloadTimer() {
    host_.StopTimer(DOWNLOAD_TIMER_ID);
    // The timer is stopped on every call, but the hold on the session is released only once for
    // each download.
    if (!downloadRunning_) return;
    downloadRunning_ = false;
    host_.ReleaseSessionEnd();
}

void CTolv_updateDlg::ShowMessage(const std::string& text) {
    state_.lastMessage = text;
    // Published before the box opens, since the host's call may not return until the user closes
    // it.
    Publish();
    host_.ShowMessage(text);
}

}  // namespace tolv
