// What one update costs the tool itself: a whole kind-3 download on a
// simulated device in virtual time (so the 10 ms ticks and the pauses cost
// nothing and only our own work is measured), one search over many
// interfaces, and parsing a report descriptor.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "app/common/platform_choice.h"
#include "device/chid.h"
#include "device/linux/report_descriptor.h"
#include "device/read_thread.h"
#include "device/simulated/simulated_platform.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"

namespace tolv {
namespace {

constexpr std::uint16_t kVendor = 0xF055;

sim::Scenario Parse(const std::string& text) { return *sim::ParseScenario(text, kVendor).scenario; }

void BM_WholeDownload(benchmark::State& state) {
    const std::string scenario = "rel=0x0137,block=" + std::to_string(state.range(0));
    for (auto _ : state) {
        VirtualClock clock;
        NullSink sink;
        sim::SimulatedPlatform platform(Parse(scenario), clock, app::CatalogFirmwareModel());
        EventLoopHost host(clock, EventLoopHost::Time::Virtual);
        KeptThreads threads;
        CTolv_updateDlg dialog(host, platform, clock, sink, kVendor, threads.Starter());
        host.SetTimerHandler([&](unsigned id) { dialog.OnTimer(id); });
        dialog.OnInitDialog();
        dialog.OnUpdateFw();
        host.RunUntil([&] { return !host.TimerRunning(DOWNLOAD_TIMER_ID); }, 1'000'000);
        if (dialog.Download().state != Sending || !host.Messages().empty()) state.SkipWithError("download failed");
        threads.JoinAll();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 28672);
}
BENCHMARK(BM_WholeDownload)->Arg(32)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_SearchAmongManyInterfaces(benchmark::State& state) {
    std::string scenario;
    for (int i = 0; i < state.range(0); ++i) scenario += "vid=0x1234;";
    scenario += "dev=1,usage=1;dev=1";
    VirtualClock clock;
    NullSink sink;
    sim::SimulatedPlatform platform(Parse(scenario), clock, app::CatalogFirmwareModel());
    for (auto _ : state) {
        CHID hid(platform, sink, kVendor);
        if (!hid.FindDevice()) state.SkipWithError("not found");
        platform.Close(hid.readHandle);
        platform.Close(hid.controlHandle);
    }
}
BENCHMARK(BM_SearchAmongManyInterfaces)->Arg(8)->Arg(64);

void BM_ParseReportDescriptor(benchmark::State& state) {
    // A vendor collection and a keyboard with report IDs.
    const std::vector<std::uint8_t> descriptor = {
        0x06, 0x00, 0xFF, 0x09, 0x00, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
        0x09, 0x01, 0x81, 0x02, 0x95, 0x27, 0x09, 0x02, 0xB1, 0x02, 0xC0, 0x05, 0x01, 0x09, 0x06, 0xA1,
        0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
        0x08, 0x81, 0x02, 0x95, 0x06, 0x75, 0x08, 0x26, 0xFF, 0x00, 0x19, 0x00, 0x29, 0xFF, 0x81, 0x00,
        0xC0};
    for (auto _ : state) benchmark::DoNotOptimize(hidraw::ParseReportDescriptor(descriptor));
}
BENCHMARK(BM_ParseReportDescriptor);

}  // namespace
}  // namespace tolv
