#include "session/device_session.h"

#include <algorithm>
#include <cstdio>

#include "device/identity.h"
#include "update/identify.h"

namespace tolv {

namespace {

// A device pulled out during its download is noticed by its monitor a
// moment after the failed exchange.
constexpr std::uint64_t kLossNoticedMs = 500;

// Every block acknowledged, then the commit and the finish: nothing after
// that can leave the device with less than the whole image.
bool WholeImageSent(const DownloadReport& download) {
    return download.commitSent && download.finishSent && download.failure.empty();
}

std::uint64_t Ms(double seconds) { return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5); }

}  // namespace

std::string VersionText(std::int32_t release) {
    char text[16];
    std::snprintf(text, sizeof text, "%X.%.2X", static_cast<unsigned>(release >> 8) & 0xFFu,
                  static_cast<unsigned>(release % 256));
    return text;
}

DeviceSession::DeviceSession(HidPlatform& platform, DeviceFilter& filter, Clock& clock, DiagnosticSink& diagnostics,
                             std::uint16_t supportedVendorId, SessionListener& listener, SessionOptions options)
    : filter_(filter),
      clock_(clock),
      listener_(listener),
      options_(std::move(options)),
      platform_(platform),
      host_(clock, EventLoopHost::Time::Real) {
    dialog_ =
        std::make_unique<CTolv_updateDlg>(host_, platform_, clock, diagnostics, supportedVendorId, monitors_.Starter());
}

DeviceSession::~DeviceSession() = default;

void DeviceSession::Wake() {
    host_.PostToUiThread([] {});
}

DeviceFacts DeviceSession::Facts() const {
    const WindowState& state = shown_;
    DeviceFacts facts{DeviceLineOf(state), StateLineOf(state),
                      state.release,       KindCode(state.kind),
                      state.updateEnabled, {},
                      options_.location,   {}};
    // A connection the session has not shown (another device in its place)
    // is not its device's.
    if (const CHID* hid = dialog_->Hid(); hid != nullptr && hid->IsConnected() && state.phase != WindowPhase::Waiting) {
        facts.path = hid->connection.device.path;
        facts.location = hid->connection.device.location;
        facts.serial = hid->connection.device.serial;
    }
    return facts;
}

void DeviceSession::StateChanged(const WindowState& state) {
    // The device's going is its own news; a device the window finds after
    // it (found, it is never downloading) waits for the verdict on who it is.
    if (holdingBack_ && state.phase != WindowPhase::Waiting && state.phase != WindowPhase::Downloading) return;
    Show(state);
}

void DeviceSession::Show(const WindowState& state) {
    const WindowState told = shown_;
    shown_ = state;
    const std::string deviceLine = DeviceLineOf(state);
    const std::string stateLine = StateLineOf(state);
    if (deviceLine != DeviceLineOf(told)) listener_.DeviceLineChanged(deviceLine);
    if (stateLine != StateLineOf(told)) listener_.StateLineChanged(stateLine);
    if (state.progress != told.progress) listener_.Progress(state.progress, state.bytesSent, state.bytesTotal);
}

void DeviceSession::MessageShown(const std::string& text) {
    // The one box of a restart is the window's verdict on who came back,
    // which the session tells as its own failure.
    if (holdingBack_) return;
    listener_.Message(text);
}

SessionResult DeviceSession::Run() {
    SessionResult result = Drive();
    // The device it talked to went and was not seen back as itself: it ends
    // on no device, whatever the window found meanwhile (a device back at
    // once from a bounce is another insertion).
    if (result.outcome == SessionOutcome::Failed && result.deviceLeft && shown_.phase != WindowPhase::Waiting) {
        WindowState gone = shown_;
        gone.phase = WindowPhase::Waiting;
        gone.release = 0;
        gone.kind = kKindNone;
        gone.updateEnabled = false;
        Show(gone);
    }
    const DownloadReport& download = dialog_->Download().report;
    result.sent.blocksAcknowledged = download.blocksAcknowledged;
    result.sent.bytesSent = download.bytesSent;
    result.sent.commitSent = download.commitSent;
    result.sent.finishSent = download.finishSent;
    result.sent.blockWritten = download.blockWritten;
    if (busy_) {
        --*options_.busy;
        busy_ = false;
    }
    EnterPhase(SessionPhase::Ended);
    listener_.Finished(result);
    return result;
}

void DeviceSession::WindUp() {
    // Woken before its handle closes: the close then frees the handle at
    // once, and no wake can reach a handle value given out again.
    dialog_->StopMonitor();
    if (CHID* hid = dialog_->Hid(); hid != nullptr) hid->connection.CloseReadHandle();
    monitors_.JoinAll();
}

SessionResult DeviceSession::Fail(std::string error, SessionOutcome outcome) {
    SessionResult result;
    result.outcome = outcome;
    result.before = before_;  // what it runs after a failure is not known
    result.error = std::move(error);
    listener_.Error(result.error);
    return result;
}

SessionResult DeviceSession::Stopped(StoppedAt at, std::string error) {
    SessionResult result;
    result.outcome = SessionOutcome::Interrupted;
    result.before = result.after = before_;
    result.stoppedAt = at;
    result.error = std::move(error);
    return result;
}

bool DeviceSession::FollowTheDeviceFound() {
    // From now on the search sees only this device, by its identity: another
    // device present, arriving or leaving while it restarts is none of this
    // update's business, and the kernel may give it another node when it
    // comes back. A device whose identity cannot be known is followed by its
    // node, which is all there is to go on; one whose serial number another
    // device present shares (chosen by its port) is followed by its port.
    // False when it could not be told from another device even so: then
    // nothing may be sent, since its restart could not be judged.
    const HidInterfaceInfo& device = dialog_->Hid()->connection.device;
    const std::string identity = IdentityKeyOf(device);
    if (identity.empty()) {
        filter_.Choose(device.path);
        return true;
    }
    filter_.Follow(identity, device.location);
    // One look now, while nothing has been sent, at who else answers to it.
    (void)filter_.ListInterfaces();
    if (!Ambiguous()) return true;
    if (device.location.empty()) return false;
    filter_.FollowLocation(device.location);
    (void)filter_.ListInterfaces();
    return !Ambiguous();
}

bool DeviceSession::RunWatched(const std::function<bool()>& done, std::uint64_t deadlineMs) {
    // A stop only adds to a count that done() looks at between the things
    // the loop runs; a wait with nothing to run (a restart that has not
    // begun, a turn) would not look again before its deadline, so the loop
    // never sleeps longer than a glance at it.
    constexpr std::uint64_t kGlanceMs = 100;
    if (!options_.stop) return host_.RunUntil(done, deadlineMs);
    for (;;) {
        const std::uint64_t now = clock_.NowMs();
        const std::uint64_t left = deadlineMs - std::min(now, deadlineMs);
        const std::uint64_t until = left > kGlanceMs ? now + kGlanceMs : deadlineMs;
        if (host_.RunUntil(done, until)) return true;
        if (until == deadlineMs) return false;
    }
}

bool DeviceSession::WentAwayWhileIdentified() {
    // Its monitor notices the loss a moment after the exchange that failed;
    // a device back at once is a connection of its own.
    const std::uint64_t connection = dialog_->Hid()->connectionSerial;
    auto gone = [&] { return !Connected() || dialog_->Hid()->connectionSerial != connection; };
    RunWatched(gone, clock_.NowMs() + kLossNoticedMs);
    return gone() || filter_.ListInterfaces().empty();
}

bool DeviceSession::WentAwayDuringTheDownload() {
    RunWatched([&] { return !Connected(); }, clock_.NowMs() + kLossNoticedMs);
    return !Connected();
}

SessionResult DeviceSession::Drive() {
    host_.SetObserver(this);
    host_.SetTimerHandler([this](unsigned id) {
        if (id == DOWNLOAD_TIMER_ID && options_.onDownloadTick) options_.onDownloadTick();
        dialog_->OnTimer(id);
    });
    const bool followed = !options_.identity.empty();
    if (followed) filter_.Follow(options_.identity, options_.location);
    EnterPhase(SessionPhase::Identifying);
    dialog_->OnInitDialog();
    RunWatched([&] { return Connected() || Stop() != StopLevel::None || Ambiguous(); },
               clock_.NowMs() + options_.findWithinMs);
    if (Ambiguous()) return Fail(filter_.Ambiguity(), SessionOutcome::Ambiguous);
    if (!Connected()) {
        if (Stop() != StopLevel::None) return Stopped(StoppedAt::BeforeTheDownload, kTextNotBegun);
        if (!followed) {
            SessionResult result;
            result.outcome = SessionOutcome::NotFound;
            return result;
        }
        return Fail("the device went away before its update");
    }
    listener_.Found(Facts());
    before_ = host_.State().release;
    if (!followed && !FollowTheDeviceFound()) return Fail(filter_.Ambiguity(), SessionOutcome::Ambiguous);

    SessionResult result;
    result.before = result.after = before_;
    switch (host_.State().phase) {
        case WindowPhase::UpToDate: result.outcome = SessionOutcome::UpToDate; return result;
        case WindowPhase::Ready: break;
        default:
            // A device pulled out while it was asked what it is answers
            // nothing, which reads as a kind we do not support; one that is
            // no longer listed, or whose connection ended, went away,
            // whatever its answer said, even if it is back a moment later.
            if (WentAwayWhileIdentified()) {
                SessionResult failed = Fail("the device went away while it was identified");
                failed.deviceLeft = true;
                return failed;
            }
            result.outcome = SessionOutcome::NotSupported;
            return result;
    }
    if (options_.statusOnly) {
        result.outcome = SessionOutcome::Ready;
        return result;
    }

    // Its turn to download, unless a stop comes first.
    bool turn = !options_.takeTurn;
    if (!turn) {
        EnterPhase(SessionPhase::WaitingForTurn);
        RunWatched([&] { return Stop() != StopLevel::None || (turn = options_.takeTurn()); }, UINT64_MAX);
    }
    if (!turn) return Stopped(StoppedAt::BeforeTheDownload, kTextNotBegun);
    auto giveTurn = [&] {
        if (options_.giveTurn) options_.giveTurn();
    };
    if (host_.State().phase != WindowPhase::Ready || !host_.State().updateEnabled) {
        giveTurn();
        return Fail("the device went away before its update");
    }
    // Counted as downloading before the last look at the stop, so that a
    // stop weighed in between sees it and lets it run.
    if (options_.downloading != nullptr) ++*options_.downloading;
    if (options_.busy != nullptr && !busy_) {
        ++*options_.busy;
        busy_ = true;
    }
    auto downloadEnded = [&] {
        if (options_.downloading != nullptr) --*options_.downloading;
        giveTurn();
    };
    if (Stop() != StopLevel::None) {
        downloadEnded();
        return Stopped(StoppedAt::BeforeTheDownload, kTextNotBegun);
    }
    EnterPhase(SessionPhase::Downloading);
    dialog_->OnUpdateFw();
    // The download runs on the window's timer and says when it has ended,
    // after the finish command or with its message. done() is asked before
    // every tick, so a stop sends nothing more. Its end is looked at before
    // the stop: a stop that came while the last tick sent the commit and the
    // finish is a stop of the wait for the restart, since the device already
    // holds the whole image.
    const DownloadReport& download = dialog_->Download().report;
    bool stopped = false;
    RunWatched(
        [&] {
            if (!download.began || download.ended) return true;
            if (Stop() == StopLevel::Now) return stopped = true;
            return false;
        },
        UINT64_MAX);
    downloadEnded();
    if (stopped && WholeImageSent(download)) stopped = false;
    if (stopped) {
        host_.StopTimer(DOWNLOAD_TIMER_ID);
        return Stopped(StoppedAt::InTheDownload, kTextStoppedInTheDownload);
    }
    if (!download.failure.empty()) {
        result.outcome = SessionOutcome::Failed;
        result.error = download.failure;
        // A device pulled out reads as its own failure in the window's
        // words; the loss comes a moment later, from the monitor.
        if (WentAwayDuringTheDownload()) {
            result.wentAway = true;
            result.deviceLeft = true;
            listener_.Lost();
            listener_.Error(kTextWentAway);
            result.error += std::string("; ") + kTextWentAway;
        }
        return result;
    }

    // It restarts with its new firmware: it goes away, and its own search
    // finds it again by its identity, wherever it comes back. Its going is
    // expected and says nothing.
    EnterPhase(SessionPhase::Restarting);
    holdingBack_ = true;
    if (options_.holdOpenFailures) options_.holdOpenFailures(true);
    bool wentAway = false;
    const bool back = RunWatched(
        [&] {
            if (Stop() == StopLevel::Now || Ambiguous()) return true;
            if (!Connected() && !wentAway) {
                wentAway = true;
                listener_.Lost();
            }
            return wentAway && Connected();
        },
        clock_.NowMs() + Ms(options_.rebootTimeoutSeconds));
    if (options_.holdOpenFailures) options_.holdOpenFailures(false);
    // The device holds the image now: which device came back being unknown
    // is a failure of this update, not the ambiguity of one never sent any.
    if (Ambiguous()) return Fail(filter_.Ambiguity());
    if (back && !(wentAway && Connected())) return Stopped(StoppedAt::InTheRestart, kTextStoppedInTheRestart);
    if (!back) {
        if (options_.restartGaveUp) options_.restartGaveUp();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", options_.rebootTimeoutSeconds);
        std::string why = std::string(wentAway ? "the device did not come back" : "the device did not restart") +
                          " within " + seconds + " s after the update";
        if (std::string elsewhere = filter_.Elsewhere(); !elsewhere.empty()) why += "; " + elsewhere;
        SessionResult failed = Fail(std::move(why));
        failed.deviceLeft = wentAway;
        return failed;
    }
    // The window judged the device it found against the one that left.
    if (std::string other = dialog_->ReturnVerdict(); !other.empty()) {
        SessionResult failed = Fail(std::move(other));
        failed.deviceLeft = true;
        return failed;
    }
    holdingBack_ = false;
    Show(host_.State());
    listener_.Back(Facts());
    result.after = host_.State().release;
    if (host_.State().phase != WindowPhase::UpToDate) {
        SessionResult failed =
            Fail("the update did not take: the device now reports FW version " + VersionText(result.after));
        failed.after = result.after;
        return failed;
    }
    result.outcome = SessionOutcome::Updated;
    return result;
}

}  // namespace tolv
