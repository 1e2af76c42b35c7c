// A whole window on a simulated device whose replies the input bends: each
// Set and each Get takes a byte that passes it, fails it, rewrites what comes
// back, or pulls the device out. Whatever the device does, the tool must send
// only 40-byte reports, never a block outside the image, end every download
// with a message or with the finish, give the image copy back, and never hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/read_thread.h"
#include "device/simulated/scenario.h"
#include "device/simulated/simulated_platform.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"
#include "update/catalog.h"

namespace {

constexpr std::uint16_t kVendor = 0xF055;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "download fuzz: %s\n", what);
        std::abort();
    }
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Past the end every exchange passes, so a short input is a clean run.
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class BentDevice final : public tolv::HidPlatform {
public:
    BentDevice(tolv::sim::SimulatedPlatform& sim, Input& input) : sim_(sim), in_(input) {}
    std::vector<tolv::HidInterfaceInfo> ListInterfaces() override { return sim_.ListInterfaces(); }
    tolv::HidHandle Open(const std::string& p) override { return sim_.Open(p); }
    bool GetAttributes(tolv::HidHandle h, tolv::HidAttributes& a) override { return sim_.GetAttributes(h, a); }
    bool GetCaps(tolv::HidHandle h, tolv::HidCaps& c) override { return sim_.GetCaps(h, c); }
    bool SetFeature(tolv::HidHandle h, const std::uint8_t* d, std::size_t n) override {
        switch (in_.Next() & 0x0F) {
            case 12: return false;  // stalled: the device never sees it
            case 13: {
                const bool ok = sim_.SetFeature(h, d, n);
                sim_.Unplug(0);
                return ok;
            }
            default: return sim_.SetFeature(h, d, n);
        }
    }
    bool GetFeature(tolv::HidHandle h, std::uint8_t* d, std::size_t n) override {
        switch (in_.Next() & 0x0F) {
            case 10:
                std::fill(d, d + n, 0xEE);  // a platform may scribble before it fails
                return false;
            case 11:
                if (!sim_.GetFeature(h, d, n)) return false;
                d[1] = in_.Next();
                return true;
            case 12:
                if (!sim_.GetFeature(h, d, n)) return false;
                d[2] = in_.Next();
                return true;
            case 13:
                // Another largest length and block size.
                if (!sim_.GetFeature(h, d, n)) return false;
                for (std::size_t i = 5; i <= 8; ++i) d[i] = in_.Next();
                return true;
            case 14: sim_.Unplug(0); return sim_.GetFeature(h, d, n);
            default: return sim_.GetFeature(h, d, n);
        }
    }
    bool Read(tolv::HidHandle h, std::uint8_t* b, std::size_t n, std::size_t& got) override {
        return sim_.Read(h, b, n, got);
    }
    void WakeRead(tolv::HidHandle h) override { sim_.WakeRead(h); }
    void Close(tolv::HidHandle h) override { sim_.Close(h); }
    tolv::SystemError LastError() override { return sim_.LastError(); }

private:
    tolv::sim::SimulatedPlatform& sim_;
    Input& in_;
};

tolv::sim::FirmwareModel Firmware() {
    tolv::sim::FirmwareModel model;
    model.imageFor = [](int kind) { return tolv::FindFirmwareImage(static_cast<tolv::DeviceKind>(kind)); };
    model.upToDateRelease = [](int kind) -> std::uint16_t {
        const tolv::CatalogRow* row = tolv::FindCatalogRow(static_cast<tolv::DeviceKind>(kind));
        return row != nullptr ? row->upToDate : 0;
    };
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolv;
    Input input(data, size);
    // The first byte picks the device, the second its block size (mostly
    // the usual 32, so most inputs get as far as the blocks).
    static const char* const kDevices[] = {
        "pid=0x1001,class=none,rel=0x0203",
        "pid=0x1002,class=none,rel=0x0204",
        "rel=0x0137",
    };
    std::string scenario = kDevices[input.Next() % 3];
    const std::uint8_t blockByte = input.Next();
    const int block = blockByte < 128 ? 32 : blockByte - 128;
    scenario += ",block=" + std::to_string(block);

    sim::ScenarioResult parsed = sim::ParseScenario(scenario, kVendor);
    Require(parsed.scenario.has_value(), "scenario");
    VirtualClock clock;
    sim::SimulatedPlatform sim(std::move(*parsed.scenario), clock, Firmware());
    BentDevice device(sim, input);
    EventLoopHost host(clock, EventLoopHost::Time::Virtual);
    NullSink diagnostics;
    KeptThreads threads;
    {
        CTolv_updateDlg dialog(host, device, clock, diagnostics, kVendor, threads.Starter());
        host.SetTimerHandler([&](unsigned id) { dialog.OnTimer(id); });
        host.SetHandOverPending([&] {
            const CHID* hid = dialog.Hid();
            return hid != nullptr && dialog.ConnectionMonitored() && sim.ReadWouldFail(hid->connection.readHandle);
        });
        const auto settle = [&] { host.RunUntil([] { return false; }, clock.NowMs()); };

        dialog.OnInitDialog();
        settle();
        const bool offered = host.State().updateEnabled;
        if (offered) {
            dialog.OnUpdateFw();
            // Ten minutes of virtual time cover the slowest download there is.
            const bool ended =
                host.RunUntil([&] { return !host.TimerRunning(DOWNLOAD_TIMER_ID); }, clock.NowMs() + 600'000);
            Require(ended, "the download never ended");
        }
        settle();
        Require(host.Fault().empty(), "a hand-over never arrived");
        Require(sim.Violations().empty(), "a feature report that is not 40 bytes with ID 0");

        const DownloadRecord& download = dialog.Download();
        const auto image = FindFirmwareImage(download.deviceKind);
        const sim::DeviceRecord record = sim.Record(0);
        for (const std::uint32_t offset : record.offsets) {
            Require(image.has_value() && offset < image->size(), "a block outside the image");
        }
        Require(download.imageCopy.empty() && download.imageCopy.capacity() == 0, "the image copy was kept");
        Require(host.Messages().size() <= 1, "more than one message");
        if (offered) {
            // A message, or the whole image sent and the finish made.
            const bool finished = host.Messages().empty() && download.remaining == 0 &&
                                  download.state == DownloadState::Sending && host.Progress() == 100;
            Require(host.Messages().size() == 1 || finished, "a download ended without a message");
        } else {
            Require(host.Messages().empty(), "a message without a download");
        }
        Require(!host.State().updateEnabled || host.State().phase == WindowPhase::Ready,
                "the button is on outside the ready state");

        // Wake the monitor that may still be reading, then let it go.
        sim.Unplug(0);
        threads.JoinAll();
    }
    return 0;
}
