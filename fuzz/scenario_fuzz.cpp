// Scenario strings come from the command line: any text must give either a
// scenario or an error that says what is wrong, and a scenario must make a
// platform that can be listed and opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/clock.h"
#include "device/simulated/scenario.h"
#include "device/simulated/simulated_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tolv::sim::ScenarioResult result = tolv::sim::ParseScenario(text, 0xF055);
    if (result.scenario.has_value() == !result.error.empty()) std::abort();
    if (!result.scenario) return 0;
    if (result.scenario->devices.empty()) std::abort();
    // Thousands of devices are a valid text but no use here.
    if (result.scenario->devices.size() > 64) return 0;

    tolv::VirtualClock clock;
    tolv::sim::SimulatedPlatform platform(std::move(*result.scenario), clock, {});
    for (const auto& info : platform.ListInterfaces()) {
        const tolv::HidHandle h = platform.Open(info.path);
        if (h != tolv::kFailedOpen) platform.Close(h);
    }
    return 0;
}
