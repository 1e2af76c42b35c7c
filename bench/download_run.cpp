/*
 * Plays one update through the real dialog code against a simulated platform, with platform, host
 * and dialog sharing one virtual clock. A scenario that does not parse returns the default result,
 * with ok false.
 */
#include "bench/download_run.h"

#include "app/common/platform_choice.h"
#include "device/read_thread.h"
#include "device/simulated/simulated_platform.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"

namespace tolv::bench {

DownloadRun RunDownload(const std::string& scenario) {
    DownloadRun run;
    VirtualClock clock;
    NullSink sink;
    sim::ScenarioResult parsed = sim::ParseScenario(scenario, kVendor);
    if (!parsed.scenario) return run;
    sim::SimulatedPlatform platform(std::move(*parsed.scenario), clock, app::CatalogFirmwareModel());
    EventLoopHost host(clock, EventLoopHost::Time::Virtual);
    KeptThreads threads;
    {
        CTolv_updateDlg dialog(host, platform, clock, sink, kVendor, threads.Starter());
        host.SetTimerHandler([&](unsigned id) { dialog.OnTimer(id); });
        dialog.OnInitDialog();
        // Read after OnInitDialog, so setup is not counted in downloadMs.
        const std::uint64_t start = clock.NowMs();
        dialog.OnUpdateFw();
        run.imageCopyBytes = dialog.Download().imageCopy.capacity();
        host.RunUntil([&] { return !host.TimerRunning(DOWNLOAD_TIMER_ID); }, 10'000'000);
        run.downloadMs = clock.NowMs() - start;
        // A stopped timer alone is not success: the state must still be Sending and no message
        // shown.
        run.ok = dialog.Download().state == DownloadState::Sending && host.Messages().empty();
        run.blocks = platform.Record(0).writeBlocks;
        // The finish command sends the device away; its monitor's read
        // fails and the thread ends.
        threads.JoinAll();
    }
    return run;
}

}  // namespace tolv::bench
