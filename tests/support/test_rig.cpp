#include "support/test_rig.h"

#include <gtest/gtest.h>

#include "app/common/platform_choice.h"

namespace tolv::test {

sim::Scenario ScenarioOf(const std::string& text) {
    sim::ScenarioResult parsed = sim::ParseScenario(text, kTestVendorId);
    EXPECT_TRUE(parsed.scenario.has_value()) << "scenario '" << text << "': " << parsed.error;
    return parsed.scenario.value_or(sim::Scenario{});
}

ThreadStarter JoiningThreads::Starter() {
    // Monitors are started on the UI thread only, so the counters need no lock.
    return [this, start = kept_.Starter()](std::function<void()> body) {
        if (refuse_) return false;
        ++started_;
        return start(std::move(body));
    };
}

Rig::Rig(const std::string& scenario, std::function<std::unique_ptr<HidPlatform>(HidPlatform&)> decorate) {
    sim::Scenario parsed = ScenarioOf(scenario);
    interfaces = parsed.devices.size();
    sim = std::make_unique<sim::SimulatedPlatform>(std::move(parsed), clock, app::CatalogFirmwareModel());
    platform = sim.get();
    if (decorate) {
        decorator = decorate(*sim);
        platform = decorator.get();
    }
    dialog = std::make_unique<CTolv_updateDlg>(host, *platform, clock, diagnostics, kTestVendorId, threads.Starter());
    host.SetTimerHandler([this](unsigned id) { dialog->OnTimer(id); });
    host.SetHandOverPending([this] {
        const CHID* hid = dialog->Hid();
        return hid != nullptr && dialog->ConnectionMonitored() && sim->ReadWouldFail(hid->connection.readHandle);
    });
}

Rig::~Rig() {
    // Unplugging everything wakes every monitor still reading, whichever
    // connection it belongs to; then wait for them all before the platform
    // they read from goes.
    for (std::size_t i = 0; i < interfaces; ++i) sim->Unplug(i);
    threads.JoinAll();
    EXPECT_EQ(host.Fault(), "");
    EXPECT_TRUE(sim->Violations().empty()) << ::testing::PrintToString(sim->Violations());
}

void Rig::Open() { dialog->OnInitDialog(); }

bool Rig::RunUntil(const std::function<bool()>& done, std::uint64_t forMs) {
    return host.RunUntil(done, clock.NowMs() + forMs);
}

bool Rig::PressUpdate() {
    if (!host.Enabled(IDC_UPDATE_FW)) return false;
    dialog->OnUpdateFw();
    return true;
}

bool Rig::RunDownload() {
    // 28,672 bytes in blocks of one byte would be the slowest (287 s of
    // ticks); ten minutes of virtual time cover it with room to spare.
    return RunUntil([this] { return !host.TimerRunning(DOWNLOAD_TIMER_ID); }, 600'000);
}

}  // namespace tolv::test
