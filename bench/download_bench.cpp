// What one update costs the tool itself: whole downloads on a simulated
// device in virtual time (so the 10 ms ticks and the pauses cost nothing and
// only our own work is measured), one search over many foreign interfaces
// on the simulated platform and on the Linux backend, and parsing a report
// descriptor.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/common/platform_choice.h"
#include "bench/download_run.h"
#include "bench/fake_sysfs.h"
#include "bench/search_sizes.h"
#include "device/chid.h"
#include "device/linux/hidraw_platform.h"
#include "device/linux/report_descriptor.h"
#include "device/simulated/simulated_platform.h"

namespace tolv::bench {
namespace {

void Download(benchmark::State& state, const std::string& scenario) {
    int blocks = 0;
    for (auto _ : state) {
        const DownloadRun run = RunDownload(scenario);
        if (!run.ok) state.SkipWithError("download failed");
        blocks = run.blocks;
    }
    state.counters["blocks"] = blocks;
}

void BM_WholeDownloadKind3(benchmark::State& state) { Download(state, "rel=0x0137"); }
BENCHMARK(BM_WholeDownloadKind3)->Unit(benchmark::kMillisecond);

void BM_WholeDownloadKind2(benchmark::State& state) { Download(state, "pid=0x1001,class=none,rel=0x0203"); }
BENCHMARK(BM_WholeDownloadKind2)->Unit(benchmark::kMillisecond);

// A device that asks for small blocks: four times the exchanges.
void BM_WholeDownloadKind3Block8(benchmark::State& state) { Download(state, "rel=0x0137,block=8"); }
BENCHMARK(BM_WholeDownloadKind3Block8)->Unit(benchmark::kMillisecond);

// One search past n foreign interfaces to the device, as every 100 ms poll
// of a waiting window does it; the table fits a line through the sizes.
void Search(benchmark::State& state, HidPlatform& platform) {
    NullSink sink;
    for (auto _ : state) {
        CHID hid(platform, sink, kVendor);
        if (!hid.FindDevice()) state.SkipWithError("not found");
        platform.Close(hid.connection.readHandle);
        platform.Close(hid.connection.controlHandle);
    }
}

void BM_SearchSimulated(benchmark::State& state) {
    std::string scenario;
    for (int i = 0; i < state.range(0); ++i) scenario += "vid=0x1234;";
    scenario += "dev=1,usage=1;dev=1";
    VirtualClock clock;
    sim::SimulatedPlatform platform(*sim::ParseScenario(scenario, kVendor).scenario, clock,
                                    app::CatalogFirmwareModel());
    Search(state, platform);
}
BENCHMARK(BM_SearchSimulated)->Apply(SearchSizes);

// The Linux backend reads three sysfs files per node, ours or not.
void BM_SearchHidraw(benchmark::State& state) {
    // One tree per size, made once: the benchmark comes back to each size
    // several times. They go when the program ends.
    static std::map<int, std::unique_ptr<FakeSysfs>> trees;
    auto& made = trees[static_cast<int>(state.range(0))];
    if (!made) made = std::make_unique<FakeSysfs>(static_cast<int>(state.range(0)), kVendor);
    const FakeSysfs& tree = *made;
    if (!tree.Ok()) {
        state.SkipWithError("cannot make the fake sysfs tree");
        return;
    }
    hidraw::HidrawPlatform platform(tree.ClassRoot(), tree.DevRoot());
    Search(state, platform);
}
BENCHMARK(BM_SearchHidraw)->Apply(SearchSizes);

// A tree of n foreign keyboards and no device, made once per size.
const FakeSysfs& WaitingTree(int foreign) {
    static std::map<int, std::unique_ptr<FakeSysfs>> trees;
    auto& made = trees[foreign];
    if (!made) made = std::make_unique<FakeSysfs>(foreign, kVendor, false);
    return *made;
}

// The search a waiting window makes ten times a second, past n foreign
// interfaces and finding nothing, on a platform that has seen them before.
void BM_WaitingSearchHidraw(benchmark::State& state) {
    const FakeSysfs& tree = WaitingTree(static_cast<int>(state.range(0)));
    if (!tree.Ok()) {
        state.SkipWithError("cannot make the fake sysfs tree");
        return;
    }
    hidraw::HidrawPlatform platform(tree.ClassRoot(), tree.DevRoot());
    NullSink sink;
    for (auto _ : state) {
        CHID hid(platform, sink, kVendor);
        if (hid.FindDevice()) state.SkipWithError("found a device in a tree without one");
    }
}
BENCHMARK(BM_WaitingSearchHidraw)->Apply(WaitingSizes);

// Its floor on the same tree: list the class directory, read each node's link.
void BM_WaitingFloorHidraw(benchmark::State& state) {
    const FakeSysfs& tree = WaitingTree(static_cast<int>(state.range(0)));
    if (!tree.Ok()) {
        state.SkipWithError("cannot make the fake sysfs tree");
        return;
    }
    for (auto _ : state) {
        if (ListNodeLinks(tree.ClassRoot()) != state.range(0)) state.SkipWithError("a node's link is missing");
    }
}
BENCHMARK(BM_WaitingFloorHidraw)->Apply(WaitingSizes);

void BM_ParseReportDescriptor(benchmark::State& state) {
    // A vendor collection and a keyboard with report IDs.
    const std::vector<std::uint8_t> descriptor = {
        0x06, 0x00, 0xFF, 0x09, 0x00, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09,
        0x01, 0x81, 0x02, 0x95, 0x27, 0x09, 0x02, 0xB1, 0x02, 0xC0, 0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85,
        0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
        0x95, 0x06, 0x75, 0x08, 0x26, 0xFF, 0x00, 0x19, 0x00, 0x29, 0xFF, 0x81, 0x00, 0xC0};
    for (auto _ : state) benchmark::DoNotOptimize(hidraw::ParseReportDescriptor(descriptor));
}
BENCHMARK(BM_ParseReportDescriptor)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tolv::bench
