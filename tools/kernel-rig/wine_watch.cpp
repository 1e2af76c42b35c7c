// Under wine64 in the guest: whether Wine tells a program of the HID
// interfaces that arrive, and how soon, through the watch the Windows
// programs wait on (device/windows/interface_watch.h) with no safety look at
// all, so that only a notification can move it.
//
//   wine-watch ARRIVALS
//
// Prints "source NAME" (how the watch hears), then for each of the next
// ARRIVALS interfaces of vendor f055 that arrive: "heard N" when the watch
// moves, and, as soon as the interface opens, "sent PATH" once the identify
// request (the first feature report a search sends) has gone to it: the
// floor a program woken by Wine's notification can reach. Each line is
// written at once, for the reader on the pipe to stamp. Exits 1 when the
// watch hears nothing within 60 s of an arrival being due, 2 when it cannot
// hear at all.
#include <windows.h>
#include <setupapi.h>

extern "C" {
#include <hidsdi.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/windows/interface_watch.h"

namespace {

// The paths of the HID interfaces present now.
std::vector<std::wstring> HidPaths() {
    std::vector<std::wstring> paths;
    GUID hid{};
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<unsigned char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

bool Ours(std::wstring path) {
    for (wchar_t& c : path) c = static_cast<wchar_t>(towlower(c));
    return path.find(L"vid_f055") != std::wstring::npos;
}

bool AnyOfOurs() {
    for (const std::wstring& path : HidPaths()) {
        if (Ours(path)) return true;
    }
    return false;
}

// Sends the identify request to the first interface of ours that opens;
// its path, or empty when none does.
std::wstring Identify() {
    for (const std::wstring& path : HidPaths()) {
        if (!Ours(path)) continue;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        unsigned char report[40] = {0, 0x08};
        const bool sent = HidD_SetFeature(h, report, sizeof report) != FALSE;
        CloseHandle(h);
        if (sent) return path;
    }
    return {};
}

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int arrivals = argc > 1 ? std::atoi(argv[1]) : 1;
    tolv::win::InterfaceWatch watch(tolv::win::WatchOptions{0, 0});
    Say("source " + watch.Source());
    if (watch.Source() == "none") return 2;
    std::uint64_t seen = watch.Changes();
    // An interface of ours present at the start is not an arrival.
    bool present = !Identify().empty();
    int done = 0;
    while (done < arrivals) {
        const std::uint64_t now = watch.Wait(seen, std::chrono::seconds(60));
        if (now == seen) {
            Say("heard nothing for 60 s");
            return 1;
        }
        seen = now;
        Say("heard " + std::to_string(watch.Heard()));
        // Woken: the interface is sent to at once, or as soon as it opens
        // (Wine may tell before its HID stack has the device ready), for up
        // to 5 s; a removal finds none of ours and waits on.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::wstring path;
        int tries = 0;
        while (!present && (path = Identify()).empty() && std::chrono::steady_clock::now() < until) {
            ++tries;
            Sleep(5);
        }
        if (present) {
            // The next arrival counts once ours has gone.
            present = AnyOfOurs();
            continue;
        }
        if (path.empty()) continue;
        Say("sent " + Narrow(path) + " after " + std::to_string(tries) + " retries");
        present = true;
        ++done;
    }
    return 0;
}
