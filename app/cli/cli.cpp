#include "app/cli/cli.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app/common/platform_choice.h"
#include "app/cli/update_command.h"
#include "device/chid.h"
#include "device/diagnostics.h"
#include "device/feature_report.h"
#include "tolv_config.h"
#include "ui/window_host.h"
#include "update/identify.h"

namespace tolv::cli {

namespace {

constexpr const char* kUdevRule = "70-tolv-update.rules";
constexpr double kMaxWaitSeconds = 24 * 3600;

std::string Hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

std::string VerdictText(const InterfaceSurvey& row) {
    switch (row.verdict) {
        case InterfaceVerdict::Accepted:
            return "accepted";
        case InterfaceVerdict::UsableNotChosen:
            return "usable, not chosen (an earlier interface is accepted)";
        case InterfaceVerdict::OtherIds:
            return "other vendor/product";
        case InterfaceVerdict::OtherUsage:
            return "other usage";
        case InterfaceVerdict::CannotOpen:
            if (row.error.kind == ErrorKind::AccessDenied) {
                return std::string("cannot open: permission denied (install the udev rule ") + kUdevRule +
                       " into /etc/udev/rules.d/ and plug the device in again)";
            }
            return "cannot open: " + (row.error.text.empty() ? std::string("unknown error") : row.error.text);
        case InterfaceVerdict::NoDetails:
            return "cannot read its details: " + row.error.text;
        case InterfaceVerdict::NoAttributes:
            return "cannot read its attributes: " + row.error.text;
        case InterfaceVerdict::NoCaps:
            return "cannot read its capabilities: " + row.error.text;
    }
    return "unknown";
}

int RunList(const std::string* scenario, std::ostream& out, std::ostream& err) {
    SteadyClock clock;
    app::PlatformChoice choice = app::MakePlatform(scenario, clock);
    if (!choice.platform) {
        err << "tolv-update: bad scenario: " << choice.error << "\n";
        return kExitUsage;
    }
    const std::vector<InterfaceSurvey> rows = SurveyInterfaces(*choice.platform, kSupportedVendorId);
    if (rows.empty()) {
        out << "No HID interfaces present\n";
        return kExitOk;
    }
    for (const InterfaceSurvey& row : rows) {
        // Prefer what the open interface said; fall back on the listing.
        std::optional<std::uint16_t> vid = row.info.vendorId, pid = row.info.productId,
                                     rel = row.info.versionNumber, usage = row.info.usage;
        if (row.attributes) {
            vid = row.attributes->vendorId;
            pid = row.attributes->productId;
            rel = row.attributes->versionNumber;
        }
        if (row.caps) usage = row.caps->usage;
        out << row.info.path << "  " << (vid ? Hex4(*vid) : "????") << ":" << (pid ? Hex4(*pid) : "????")
            << "  release " << (rel ? "0x" + Hex4(*rel) : "-") << "  usage "
            << (usage ? "0x" + Hex4(*usage) : "-") << "  " << VerdictText(row) << "\n";
    }
    return kExitOk;
}

int RunStatus(const std::string* scenario, double waitSeconds, std::ostream& out, std::ostream& err) {
    SteadyClock clock;
    app::PlatformChoice choice = app::MakePlatform(scenario, clock);
    if (!choice.platform) {
        err << "tolv-update: bad scenario: " << choice.error << "\n";
        return kExitUsage;
    }
    StreamSink diagnostics(err);
    CHID hid(*choice.platform, diagnostics, kSupportedVendorId);

    // The window's own rhythm: one search now, then one every 100 ms.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(waitSeconds));
    bool found = hid.FindDevice();
    while (!found && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = hid.FindDevice();
    }
    if (!found) {
        out << kTextDeviceNotFound << "\n" << kTextWaiting << "\n";
        return kExitNotFound;
    }
    FeatureChannel channel(hid, clock);
    const DeviceStatus status = ShowDeviceStatus(channel, hid);
    out << status.deviceLine << "\n" << status.stateLine << "\n";
    if (IsOpenHandle(hid.readHandle)) choice.platform->Close(hid.readHandle);
    choice.platform->Close(hid.controlHandle);
    return kExitOk;
}

}  // namespace

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, Terminal terminal) {
    CLI::App app{
        "Brings the firmware of a supported USB HID device up to date with the image built into this tool.\n"
        "Without --simulate the system's HID devices are used (Linux: /dev/hidraw*).",
        "tolv-update"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tolv-update ") + kVersionText);

    std::string scenarioHelp =
        "Use simulated devices described by SPEC instead of the system's: DEVICE(;DEVICE)*, "
        "DEVICE = KEY=VALUE(,KEY=VALUE)*, keys vid pid rel usage inlen class block max info fail echo "
        "unplug open after reboot at dev (see README)";

    std::string scenario;
    double waitSeconds = 0;
    double rebootSeconds = 30;

    auto* status = app.add_subcommand("status", "Find the device once and print its version line and state line.\n"
                                                "Exit 0 when found, 3 when not.");
    status->add_option("--simulate", scenario, scenarioHelp)->type_name("SPEC");
    status->add_option("--wait", waitSeconds, "Keep searching every 100 ms for up to SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, kMaxWaitSeconds));

    auto* list = app.add_subcommand("list", "List every HID interface with the search's verdict on it.");
    list->add_option("--simulate", scenario, scenarioHelp)->type_name("SPEC");

    auto* update = app.add_subcommand(
        "update",
        "Find the device and, when its state is \"FW ready to update\", send it the firmware and wait for it to "
        "restart.\nExit 0 when it then reports \"FW up to date\", 1 on any failure, 2 when already up to date, "
        "3 when not found.");
    update->add_option("--simulate", scenario, scenarioHelp)->type_name("SPEC");
    update->add_option("--wait", waitSeconds, "Keep searching every 100 ms for up to SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, kMaxWaitSeconds));
    update->add_option("--reboot-timeout", rebootSeconds,
                       "How long to wait for the device to go away and come back after the update (default 30)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, kMaxWaitSeconds));

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // --help (of the command or a subcommand) and --version
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        if (what.empty()) what = "bad command line";
        err << "tolv-update: " << what << " (see tolv-update --help)\n";
        return kExitUsage;
    }

    const std::string* simulated = nullptr;
    for (auto* sub : {status, list, update}) {
        if (*sub && sub->count("--simulate") > 0) simulated = &scenario;
    }
    if (*status) return RunStatus(simulated, waitSeconds, out, err);
    if (*list) return RunList(simulated, out, err);
    UpdateOptions options;
    options.waitSeconds = waitSeconds;
    options.rebootTimeoutSeconds = rebootSeconds;
    options.progressBar = terminal.stdoutIsTerminal;
    return RunUpdate(simulated, options, out, err);
}

}  // namespace tolv::cli
