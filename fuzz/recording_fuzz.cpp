// Recordings come from users' bug reports: any text must give either a
// recording or an error naming a line; what is read writes back to lines
// that read the same; and a replay of it answers a search and the opens it
// offers without crashing or waiting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/recording/recording_format.h"
#include "device/recording/replay_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tolv::recording::ParseResult parsed = tolv::recording::ParseRecording(text);
    if (parsed.recording.has_value() == !parsed.error.empty()) std::abort();
    if (!parsed.recording) {
        if (parsed.error.rfind("line ", 0) != 0 && parsed.error != "the recording is empty") std::abort();
        return 0;
    }
    const std::string header = tolv::recording::HeaderLine(parsed.recording->header) + "\n";
    for (const tolv::recording::Entry& e : parsed.recording->entries) {
        const std::string line = tolv::recording::EntryLine(e);
        const tolv::recording::ParseResult again = tolv::recording::ParseRecording(header + line + "\n");
        if (!again.recording || again.recording->entries.size() != 1) std::abort();
        if (tolv::recording::EntryLine(again.recording->entries[0]) != line) std::abort();
    }

    tolv::recording::ReplayOptions options;
    options.stuckMs = 0;  // a call out of turn is a difference at once
    tolv::recording::ReplayPlatform replay(std::move(*parsed.recording), options);
    for (const auto& info : replay.ListInterfaces()) {
        const tolv::HidHandle h = replay.Open(info.path);
        if (tolv::IsOpenHandle(h)) replay.Close(h);
    }
    (void)replay.Verdict();
    return 0;
}
