// The Windows backend against the system's own SetupAPI and hid.dll (Wine's,
// in the tests): what the search sees, the error texts, a handle that is not
// one, and the firmware images as resources of our own module.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/chid.h"
#include "device/diagnostics.h"
#include "device/feature_report.h"
#include "device/platform_decorator.h"
#include "device/windows/win_hid_platform.h"
#include "device/windows/win_text.h"
#include "update/catalog.h"

namespace tolv::win {
namespace {

constexpr std::uint16_t kVendor = 0xF055;

// Windows refuses a read/write open of a keyboard or a mouse (it keeps them
// for itself); Wine lets us in. This platform refuses the way Windows does:
// an interface that is not one of ours opens, is seen to be foreign, and is
// refused with "Access is denied".
class RefusesForeignCollections final : public PlatformDecorator {
public:
    using PlatformDecorator::PlatformDecorator;
    std::vector<std::string> refused;

    HidHandle Open(const std::string& path) override {
        refusing_ = false;
        const HidHandle h = inner_.Open(path);
        HidAttributes a;
        if (!IsOpenHandle(h) || !inner_.GetAttributes(h, a) ||
            (a.vendorId == kVendor && IsSupportedProduct(a.productId))) {
            return h;
        }
        inner_.Close(h);
        refused.push_back(path);
        refusing_ = true;
        return kFailedOpen;
    }
    SystemError LastError() override {
        return refusing_ ? SystemError{ErrorKind::AccessDenied, SystemMessage(ERROR_ACCESS_DENIED)}
                         : inner_.LastError();
    }

private:
    bool refusing_ = false;
};

TEST(WinHidSearch, InterfacesOfOtherDevicesAreRuledOutByTheirPathUnopened) {
    WinHidPlatform system;
    const std::vector<HidInterfaceInfo> list = system.ListInterfaces();
    // Wine always has HID devices of its own (a virtual mouse and keyboard);
    // none of them is ours.
    ASSERT_FALSE(list.empty()) << "SetupAPI listed no HID interface at all";
    int named = 0;
    for (const HidInterfaceInfo& info : list) {
        SCOPED_TRACE(info.path);
        EXPECT_FALSE(info.detailError) << info.detailError->text;
        EXPECT_FALSE(info.path.empty());
        // What the listing knows before the open is what the path says.
        const auto ids = IdsInInterfacePath(info.path);
        using Id = std::optional<std::uint16_t>;
        EXPECT_EQ(info.vendorId, ids ? Id(ids->vendorId) : std::nullopt);
        EXPECT_EQ(info.productId, ids ? Id(ids->productId) : std::nullopt);
        if (ids) ++named;
    }
    ASSERT_GT(named, 0) << "no listed path names its device; nothing here shows the rule";

    RefusesForeignCollections platform(system);
    for (const InterfaceSurvey& s : SurveyInterfaces(platform, kVendor)) {
        SCOPED_TRACE(s.info.path);
        EXPECT_NE(s.verdict, InterfaceVerdict::Accepted);
        EXPECT_NE(s.verdict, InterfaceVerdict::UsableNotChosen);
        if (s.info.vendorId) {
            EXPECT_EQ(s.verdict, InterfaceVerdict::OtherIds);
            EXPECT_FALSE(s.attributes) << "opened although its path rules it out";
        }
    }

    MemorySink diagnostics;
    CHID hid(platform, diagnostics, kVendor);
    EXPECT_FALSE(hid.FindDevice());
    EXPECT_EQ(hid.connection.controlHandle, kNoHandle);
    EXPECT_EQ(hid.connection.readHandle, kNoHandle);
    // Only a path that does not say which device it is may be tried (and
    // refused); one that names another device is never opened.
    for (const std::string& path : platform.refused) EXPECT_FALSE(IdsInInterfacePath(path)) << path;
    EXPECT_EQ(diagnostics.Texts().size(), platform.refused.size()) << ::testing::PrintToString(diagnostics.Texts());
}

TEST(WinHidSearch, IdsInInterfacePaths) {
    struct Case {
        const char* path;
        std::optional<PathIds> ids;
    } cases[] = {
        {"\\\\?\\hid#vid_046d&pid_c52b&mi_02&col01#8&2a7b7e3a&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         PathIds{0x046D, 0xC52B}},
        {"\\\\?\\HID#VID_F055&PID_1023#7&1d5b9c2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         PathIds{0xF055, 0x1023}},
        {"\\\\?\\hid#Vid_F055&Pid_1001&MI_00#x", PathIds{0xF055, 0x1001}},
        // A malformed mention first, a good one after it.
        {"\\\\?\\hid#vid_12#root&vid_abcd&pid_0001", PathIds{0xABCD, 0x0001}},
        // Paths that do not say: another form (a Bluetooth collection), no
        // IDs at all, or IDs that are not four hex digits.
        {"\\\\?\\hid#{00001124-0000-1000-8000-00805f9b34fb}_vid&0002046d_pid&b023#9&1#{4d1e55b2}", std::nullopt},
        {"\\\\?\\hid#hidclass&col01#1&2d595ca7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", std::nullopt},
        {"\\\\?\\hid#vid_046d&pid_c52#x", std::nullopt},
        {"\\\\?\\hid#vid_046d&pid_c52b1#x", std::nullopt},
        {"\\\\?\\hid#vid_04g6&pid_c52b#x", std::nullopt},
        {"\\\\?\\hid#vid_046d_pid_c52b#x", std::nullopt},
        {"vid_046d&pid_", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto ids = IdsInInterfacePath(c.path);
        ASSERT_EQ(ids.has_value(), c.ids.has_value());
        if (!ids) continue;
        EXPECT_EQ(ids->vendorId, c.ids->vendorId);
        EXPECT_EQ(ids->productId, c.ids->productId);
    }
}

TEST(WinHidErrors, SystemTextsAndKinds) {
    struct Case {
        DWORD code;
        ErrorKind kind;
    } cases[] = {
        {ERROR_ACCESS_DENIED, ErrorKind::AccessDenied},
        {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
        {ERROR_DEVICE_NOT_CONNECTED, ErrorKind::DeviceGone},
        {ERROR_INVALID_HANDLE, ErrorKind::BadHandle},
        {ERROR_GEN_FAILURE, ErrorKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(KindOfError(c.code), c.kind);
        const std::string text = SystemMessage(c.code);
        ASSERT_FALSE(text.empty());
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << "[" << text << "]";
    }
    // A code the system has no words for.
    EXPECT_EQ(SystemMessage(0x2FFFFFFF), "");
}

TEST(WinHidErrors, TheErrorIsTheFailingCallsEvenAfterOtherCallsRan) {
    WinHidPlatform platform;
    MemorySink sink;
    CHID hid(platform, sink, kVendor);
    ASSERT_EQ(platform.Open("\\\\?\\hid#vid_f055&pid_1023#nothing-here#{4d1e55b2-f16f-11cf-88cb-001111000030}"),
              kFailedOpen);
    const DWORD code = GetLastError();
    ASSERT_EQ(KindOfError(code), ErrorKind::NotFound);
    // Whatever runs before the question (a diagnostic's own formatting, a
    // console write) may leave another last error behind.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(hid.ReportLastError("CreateFile: "), "CreateFile: " + SystemMessage(code));
    EXPECT_EQ(platform.LastError().kind, ErrorKind::NotFound) << "asked twice, the answer is the same";

    // Each thread has its own.
    std::thread other([&] {
        HidAttributes attributes;
        EXPECT_FALSE(platform.GetAttributes(kFailedOpen, attributes));
        EXPECT_EQ(platform.LastError().kind, ErrorKind::BadHandle);
    });
    other.join();
    EXPECT_EQ(platform.LastError().kind, ErrorKind::NotFound);
}

TEST(WinHidHandles, NothingWorksOnAFailedOpen) {
    WinHidPlatform platform;
    const HidHandle h =
        platform.Open("\\\\?\\hid#vid_f055&pid_1023#nothing-here#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    ASSERT_EQ(h, kFailedOpen);
    EXPECT_EQ(platform.LastError().kind, ErrorKind::NotFound);

    HidAttributes attributes;
    EXPECT_FALSE(platform.GetAttributes(h, attributes));
    HidCaps caps;
    EXPECT_FALSE(platform.GetCaps(h, caps));
    std::uint8_t report[40] = {};
    report[1] = CMD_IDENTIFY;
    EXPECT_FALSE(platform.SetFeature(h, report, sizeof report));
    EXPECT_FALSE(platform.GetFeature(h, report, sizeof report));
    EXPECT_FALSE(platform.GetFeature(kNoHandle, report, sizeof report));
    std::size_t got = 99;
    EXPECT_FALSE(platform.Read(h, report, sizeof report, got));
    EXPECT_EQ(got, 0u);
    platform.Close(h);  // a failed open is not closed; must not crash
    platform.Close(kNoHandle);
}

// A read waits on the device and on a wake at once; without that, a monitor
// blocked in a read could not be joined while the device stays. A named pipe
// stands in for the device: our open takes its path as it takes a HID
// interface's, and a read on it blocks until the other end writes.
enum class WakeStep { BeforeTheRead, WhileBlocked, CloseWhileBlocked };

TEST(WinHidHandles, ABlockedReadIsWokenAndItsThreadJoined) {
    for (const WakeStep step : {WakeStep::BeforeTheRead, WakeStep::WhileBlocked, WakeStep::CloseWhileBlocked}) {
        SCOPED_TRACE(static_cast<int>(step));
        const std::wstring name = L"\\\\.\\pipe\\tolv-read-wake-" + std::to_wstring(GetCurrentProcessId());
        const HANDLE server =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        WinHidPlatform platform;
        const HidHandle h = platform.Open(Narrow(name));
        ASSERT_TRUE(IsOpenHandle(h)) << platform.LastError().text;
        std::uint8_t buffer[16] = {};
        std::size_t got = 0;
        DWORD written = 0;

        // What the other end sends is read as before.
        ASSERT_TRUE(WriteFile(server, "input", 5, &written, nullptr));
        ASSERT_TRUE(platform.Read(h, buffer, sizeof buffer, got)) << platform.LastError().text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "input");

        if (step == WakeStep::BeforeTheRead) platform.WakeRead(h);
        std::atomic<int> result{-1};  // -1: still reading, 0: failed, 1: read something
        std::thread reader([&] {
            std::uint8_t bytes[16];
            std::size_t n = 0;
            result = platform.Read(h, bytes, sizeof bytes, n) ? 1 : 0;
        });
        if (step != WakeStep::BeforeTheRead) {
            Sleep(50);
            EXPECT_EQ(result.load(), -1) << "the read did not block";
            if (step == WakeStep::WhileBlocked) {
                platform.WakeRead(h);
            } else {
                platform.Close(h);
            }
        }
        for (int i = 0; i < 500 && result.load() < 0; ++i) Sleep(10);
        // Whatever happened, the other end's write ends a read left blocked.
        if (result.load() < 0) WriteFile(server, "x", 1, &written, nullptr);
        reader.join();
        EXPECT_EQ(result.load(), 0);

        if (step != WakeStep::CloseWhileBlocked) {
            // The handle stays open and its reads stay woken.
            EXPECT_FALSE(platform.Read(h, buffer, sizeof buffer, got));
            EXPECT_NE(platform.LastError().kind, ErrorKind::BadHandle);
            platform.Close(h);
        }
        CloseHandle(server);
    }
}

// The count of changes stands still while no HID interface comes or goes,
// so a station that waits on it lists nothing; a wake ends a wait at once
// (or the next one, when none is under way), so the waiting thread can be
// joined; a blind platform would answer "changed" to every question.
TEST(WinHidChanges, StillWithoutNotificationsAndAWaitIsWoken) {
    WinHidPlatform platform(kSupportedVendorId, WatchOptions{0, 0});
    const std::string source = platform.Watch().Source();
    RecordProperty("source", source);
    ASSERT_NE(source, "none") << "neither kind of device-interface notification could be registered";
    const std::uint64_t seen = platform.Changes();
    EXPECT_EQ(platform.Changes(), seen);
    EXPECT_EQ(platform.WaitForChanges(seen, std::chrono::milliseconds(30)), seen);

    platform.WakeChangeWait();
    EXPECT_EQ(platform.WaitForChanges(seen, std::chrono::hours(1)), seen);

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        (void)platform.WaitForChanges(seen, std::chrono::hours(1));
        returned = true;
    });
    while (!returned.load()) {
        platform.WakeChangeWait();
        Sleep(5);
    }
    waiter.join();
    EXPECT_EQ(platform.Watch().Heard(), 0u);
}

// The safety look moves the count on its own, for a notification the
// system did not give.
TEST(WinHidChanges, TheSafetyLookMovesTheCount) {
    WinHidPlatform platform(kSupportedVendorId, WatchOptions{20, 20});
    const std::uint64_t seen = platform.Changes();
    EXPECT_NE(platform.WaitForChanges(seen, std::chrono::hours(1)), seen);
}

TEST(WinResources, EveryImageIsABinResourceOfOurModule) {
    struct Image {
        int id;
        std::size_t size;
    } images[] = {{142, 5964},  {143, 5964},  {144, 28672}, {145, 28672},
                  {147, 28672}, {148, 28672}, {150, 28672}, {152, 28672}};
    for (const Image& image : images) {
        SCOPED_TRACE(image.id);
        const auto bytes = FindImageResource(image.id);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), image.size);
        // The same bytes as the generator's file, not merely the same size.
        std::ifstream file(std::string(TOLV_FIRMWARE_IMAGE_DIR) + "/image_" + std::to_string(image.id) + ".bin",
                           std::ios::binary);
        ASSERT_TRUE(file) << "cannot read the generator's image file";
        const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(file)),
                                                 std::istreambuf_iterator<char>());
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), expected.begin(), expected.end()));
    }
    for (int id : {0, 1, 141, 146, 151, 153, 70000}) EXPECT_FALSE(FindImageResource(id)) << id;
    EXPECT_EQ(FindFirmwareImage(kKind3)->data(), FindImageResource(152)->data());
    EXPECT_EQ(FindFirmwareImage(kKind18)->data(), FindImageResource(142)->data());
    EXPECT_EQ(FindFirmwareImage(kKind2)->data(), FindImageResource(143)->data());
}

}  // namespace
}  // namespace tolv::win
