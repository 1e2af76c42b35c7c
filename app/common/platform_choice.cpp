/*
 * Turns an optional scenario text into the platform a program runs on. Null gives the system's
 * devices, a text that parses gives simulated ones fed from the catalogue, and a text that does
 * not parse gives no platform, only the parser's words.
 */
#include "app/common/platform_choice.h"

#include "device/chid.h"
#include "device/simulated/simulated_platform.h"
#include "tolv_config.h"
#include "update/catalog.h"

namespace tolv::app {

sim::FirmwareModel CatalogFirmwareModel() {
    sim::FirmwareModel model;
    model.imageFor = [](int kind) { return FindFirmwareImage(static_cast<DeviceKind>(kind)); };
    model.upToDateRelease = [](int kind) -> std::uint16_t {
        const CatalogRow* row = FindCatalogRow(static_cast<DeviceKind>(kind));
        // A kind without a catalogue row reports release 0.
        return row != nullptr ? row->upToDate : 0;
    };
    return model;
}

PlatformChoice MakePlatform(const std::string* scenario, Clock& clock) {
    PlatformChoice choice;
    if (scenario == nullptr) {
        choice.platform = MakeSystemPlatform();
        return choice;
    }
    sim::ScenarioResult parsed = sim::ParseScenario(*scenario, kSupportedVendorId);
    // The caller knows a bad scenario by the null platform; simulated is still false then.
    if (!parsed.scenario) {
        choice.error = parsed.error;
        return choice;
    }
    choice.platform =
        std::make_unique<sim::SimulatedPlatform>(std::move(*parsed.scenario), clock, CatalogFirmwareModel());
    choice.simulated = true;
    return choice;
}

std::string ScenarioError(const std::string& scenario) {
    sim::ScenarioResult parsed = sim::ParseScenario(scenario, kSupportedVendorId);
    return parsed.scenario ? std::string() : parsed.error;
}

}  // namespace tolv::app
