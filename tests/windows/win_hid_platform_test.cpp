// The Windows backend against the system's own SetupAPI and hid.dll (Wine's,
// in the tests): what the search sees, the error texts, a handle that is not
// one, and the firmware images as resources of our own module.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "device/chid.h"
#include "device/diagnostics.h"
#include "device/feature_report.h"
#include "device/windows/win_hid_platform.h"
#include "update/catalog.h"

namespace tolv::win {
namespace {

constexpr std::uint16_t kVendor = 0xF055;

TEST(WinHidSearch, ForeignInterfacesAreListedExaminedAndRejected) {
    WinHidPlatform platform;
    const std::vector<HidInterfaceInfo> list = platform.ListInterfaces();
    // Wine always has HID devices of its own (a virtual mouse and keyboard);
    // none of them is ours.
    ASSERT_FALSE(list.empty()) << "SetupAPI listed no HID interface at all";
    for (const HidInterfaceInfo& info : list) {
        EXPECT_FALSE(info.detailError) << info.path << ": " << info.detailError->text;
        EXPECT_FALSE(info.path.empty());
        // Windows says nothing before the open.
        EXPECT_FALSE(info.vendorId);
    }
    for (const InterfaceSurvey& s : SurveyInterfaces(platform, kVendor)) {
        SCOPED_TRACE(s.info.path);
        EXPECT_NE(s.verdict, InterfaceVerdict::Accepted);
        EXPECT_NE(s.verdict, InterfaceVerdict::UsableNotChosen);
        if (s.verdict == InterfaceVerdict::OtherIds) {
            ASSERT_TRUE(s.attributes);
            EXPECT_FALSE(s.attributes->vendorId == kVendor && IsSupportedProduct(s.attributes->productId));
        }
    }

    MemorySink diagnostics;
    CHID hid(platform, diagnostics, kVendor);
    EXPECT_FALSE(hid.FindDevice());
    EXPECT_EQ(hid.controlHandle, kNoHandle);
    EXPECT_EQ(hid.readHandle, kNoHandle);
    EXPECT_EQ(hid.searchHandle, kNoHandle);
    EXPECT_EQ(hid.vendorId, 0);
}

TEST(WinHidErrors, SystemTextsAndKinds) {
    struct Case {
        DWORD code;
        ErrorKind kind;
    } cases[] = {
        {ERROR_ACCESS_DENIED, ErrorKind::AccessDenied},   {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
        {ERROR_DEVICE_NOT_CONNECTED, ErrorKind::DeviceGone}, {ERROR_INVALID_HANDLE, ErrorKind::BadHandle},
        {ERROR_GEN_FAILURE, ErrorKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(KindOfError(c.code), c.kind);
        const std::string text = SystemMessage(c.code);
        ASSERT_FALSE(text.empty());
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << "[" << text << "]";
    }
    // A code the system has no words for: the prefix stands alone.
    EXPECT_EQ(SystemMessage(0x2FFFFFFF), "");
    SetLastError(0x2FFFFFFF);
    WinHidPlatform platform;
    MemorySink sink;
    CHID hid(platform, sink, kVendor);
    EXPECT_EQ(hid.ReportLastError("Read Error"), "Read Error");
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(hid.ReportLastError("CreateFile: "), "CreateFile: " + SystemMessage(ERROR_ACCESS_DENIED));
}

TEST(WinHidHandles, NothingWorksOnAFailedOpen) {
    WinHidPlatform platform;
    const HidHandle h = platform.Open("\\\\?\\hid#vid_f055&pid_1023#nothing-here#{4d1e55b2-f16f-11cf-88cb-001111000030}");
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
