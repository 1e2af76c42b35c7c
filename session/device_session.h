// One device's whole update, the same for every front end: find it, look at
// its state, wait for a turn, send the firmware, follow its restart to the
// device it comes back as, and say what became of it. The main window's
// logic runs it in a loop of its own, on its own 10 ms cadence; the session
// runs on the thread that calls Run and tells what happens as typed events.
// The single update, the shelf of `--all` and `status` are front ends that
// print these events; a station or a window of tiles can draw them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/read_thread.h"
#include "session/device_filter.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"

namespace tolv {

// "1.37" for release 0x0137: the window's version without its padding.
std::string VersionText(std::int32_t release);

// What is known of a connected device.
struct DeviceFacts {
    std::string deviceLine;
    std::string stateLine;
    std::int32_t release = 0;
    std::int32_t kind = 0;
    bool updateOffered = false;
    std::string path;
    std::string location;  // empty: unknown
    std::string serial;    // empty: none
};

enum class SessionOutcome {
    NotFound,
    Ready,  // found ready to update, and only its status was asked
    Updated,
    UpToDate,
    NotSupported,
    Failed,
    Ambiguous,
    Interrupted,
};

// What a stop before the download says in a shelf's table.
inline constexpr const char* kTextNotBegun = "stopped before its update began";
inline constexpr const char* kTextStoppedInTheDownload =
    "stopped: the device holds a partial image; run the update again";
inline constexpr const char* kTextStoppedInTheRestart = "the firmware was sent and the device is restarting";
// Said beside the window's own message when the device was pulled out
// during the download: the window then shows only the failed exchange.
inline constexpr const char* kTextWentAway = "the device went away during the download";

// Where a stop found the session, for a front end that words it.
enum class StoppedAt { BeforeTheDownload, InTheDownload, InTheRestart };

// What the device was sent, as its exchanges tell it. All zero when no
// download began.
struct SentToDevice {
    std::uint32_t blocksAcknowledged = 0;  // write blocks the device said it programmed
    std::uint32_t bytesSent = 0;           // image bytes in write blocks that reached it
    bool commitSent = false;
    bool finishSent = false;
    bool blockWritten = false;  // any write block reached it: its image is no longer what it was
};

// Where a session is, as it moves on; each is told once as it begins.
enum class SessionPhase {
    Identifying,     // looking for the device and asking it what it is
    WaitingForTurn,  // ready to update, waiting for a turn to download
    Downloading,     // the download has begun
    Restarting,      // the download ended without a failure: waiting for the device to come back
    Ended,           // the session is over; Finished follows
};

struct SessionResult {
    SessionOutcome outcome = SessionOutcome::Failed;
    std::int32_t before = 0;  // releases; 0: never seen
    std::int32_t after = 0;
    std::string error;                                   // what went wrong, in plain words; empty when nothing did
    StoppedAt stoppedAt = StoppedAt::BeforeTheDownload;  // for Interrupted
    bool wentAway = false;                               // the device was pulled out during its download
    // The device it talked to went before the session's end and was not
    // seen back as itself: a device there now is another insertion.
    bool deviceLeft = false;
    SentToDevice sent;
};

// How far a request to stop has gone. A session looks at it between the
// things it runs: None goes on; LetRunningFinish starts no download but
// lets one that runs finish and follows its restart; Now stops a download
// before its next block and ends every wait.
enum class StopLevel { None, LetRunningFinish, Now };

// Hears what happens, on the session's thread.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void Phase(SessionPhase /*phase*/) {}
    virtual void Found(const DeviceFacts& /*facts*/) {}
    // The window's two lines, each as it changes (the device line first).
    virtual void DeviceLineChanged(const std::string& /*text*/) {}
    virtual void StateLineChanged(const std::string& /*text*/) {}
    virtual void Progress(int /*percent*/, std::uint32_t /*sent*/, std::uint32_t /*total*/) {}
    // A message box of the window: the download failed.
    virtual void Message(const std::string& /*text*/) {}
    // A failure the window has no box for (it did not come back, an
    // ambiguity), in plain words.
    virtual void Error(const std::string& /*text*/) {}
    virtual void Lost() {}
    virtual void Back(const DeviceFacts& /*facts*/) {}
    virtual void Diagnostic(const std::string& /*text*/) {}
    virtual void Finished(const SessionResult& /*result*/) {}
};

struct SessionOptions {
    // The device to follow, by its identity key (IdentityKeyOf) and where
    // it was seen; empty:
    // whatever device the search finds first, which is then followed by its
    // identity (or, when another device shares its serial, its location).
    std::string identity;
    std::string location;
    // How long to search for the device at the start.
    std::uint64_t findWithinMs = 0;
    double rebootTimeoutSeconds = 30;
    // Stop once the device is found and identified: `status`.
    bool statusOnly = false;

    // The stop, asked between the things the session runs; Wake() makes it
    // look again. Null: never.
    std::function<StopLevel()> stop;
    // A turn to download (a bound on downloads at once): asked until it says
    // yes, given back after the download. Null: always a turn.
    std::function<bool()> takeTurn;
    std::function<void()> giveTurn;
    // Counted while the session's download runs, so that the one who
    // weighs a stop knows whether downloads run.
    std::atomic<int>* downloading = nullptr;
    // Counted from the download's start to the session's end, its restart
    // included: a station's first stop lets those finish.
    std::atomic<int>* busy = nullptr;
    // Around the wait for the restart: a node may refuse us for a moment
    // then, which is worth saying only when the device does not come back.
    std::function<void(bool)> holdOpenFailures;
    std::function<void()> restartGaveUp;
    // As each download tick begins (the benchmarks time the cadence).
    std::function<void()> onDownloadTick;
};

class DeviceSession final : private EventLoopHost::Observer {
public:
    // The window's logic searches through `platform`; `filter`, at or under
    // it, is where the session narrows the search to its device. The
    // monitors it starts are its own.
    DeviceSession(HidPlatform& platform, DeviceFilter& filter, Clock& clock, DiagnosticSink& diagnostics,
                  std::uint16_t supportedVendorId, SessionListener& listener, SessionOptions options);
    ~DeviceSession() override;
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // The whole session, on the calling thread. Tells Finished last.
    SessionResult Run();
    // Any thread: the session looks at its stop and its turn again.
    void Wake();
    // After Run: the connection monitor is woken and every monitor the
    // session started is joined, whether or not the device is still there.
    void WindUp();
    // Its connection monitors have all returned: the device it talked to
    // has gone, or the session was wound up.
    bool MonitorsEnded() const { return monitors_.AllEnded(); }

    // What the session has shown of its device (the window's state as told
    // to the listener), and the facts of that device. A device the window
    // found while the one followed restarts is shown only once it is known
    // to be that one: until then, and for good when it is another, these
    // stay on the device's going.
    const WindowState& State() const { return shown_; }
    DeviceFacts Facts() const;

private:
    // EventLoopHost::Observer
    void StateChanged(const WindowState& state) override;
    void MessageShown(const std::string& text) override;

    SessionResult Drive();
    SessionResult Fail(std::string error, SessionOutcome outcome = SessionOutcome::Failed);
    SessionResult Stopped(StoppedAt at, std::string error);
    bool FollowTheDeviceFound();
    bool WentAwayDuringTheDownload();
    bool WentAwayWhileIdentified();
    bool RunWatched(const std::function<bool()>& done, std::uint64_t deadlineMs);
    // Tells the listener what changed between what it was shown and `state`.
    void Show(const WindowState& state);
    bool Connected() const { return host_.State().phase != WindowPhase::Waiting; }
    bool Ambiguous() const { return !filter_.Ambiguity().empty(); }
    StopLevel Stop() const { return options_.stop ? options_.stop() : StopLevel::None; }
    void EnterPhase(SessionPhase phase) { listener_.Phase(phase); }

    DeviceFilter& filter_;
    Clock& clock_;
    SessionListener& listener_;
    const SessionOptions options_;
    HidPlatform& platform_;
    EventLoopHost host_;
    KeptThreads monitors_;
    std::unique_ptr<CTolv_updateDlg> dialog_;
    std::int32_t before_ = 0;
    WindowState shown_;  // as last told
    // From the restart until the device back is known to be the one that
    // left: a connection the window makes meanwhile is not shown.
    bool holdingBack_ = false;
    bool busy_ = false;
};

}  // namespace tolv
