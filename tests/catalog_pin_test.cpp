// What a swap would break without any other test noticing: each kind has its
// own image, the images are the files the build was given (the generator's,
// pinned here, or a maker's), the device gets exactly that image byte for
// byte, and the protocol keeps its pace (one block per 10 ms tick, the
// 50/100/400/100 ms pauses) in a whole download.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "support/test_rig.h"
#include "tolv_config.h"
#include "update/catalog.h"

namespace tolv::test {
namespace {

// FNV-1a, 64 bits: written here rather than taken from the product, so the
// digests below do not depend on anything the product computes.
std::uint64_t Fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

struct PinnedImage {
    DeviceKind kind;
    int imageId;
    std::size_t size;
    std::uint64_t digest;  // of the generator's image_<id>.bin (the placeholder set)
    const char* scenario;  // a device of this kind that is offered the update
};

const PinnedImage kPinned[] = {
    {kKind3, 152, 28672, 0x1fcd34744b4d02b6ull, "rel=0x0137"},
    {kKind18, 142, 5964, 0x3b27db0370c9e2b5ull, "pid=0x1002,class=none,rel=0x0203"},
    {kKind2, 143, 5964, 0xe4e0c9435371e9b6ull, "pid=0x1001,class=none,rel=0x0203"},
};

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file the build carried the image from, read from the build tree or the
// maker's folder.
std::vector<std::uint8_t> ImageFile(int imageId) {
    return ReadFile(std::string(TOLV_FIRMWARE_IMAGE_DIR) + "/image_" + std::to_string(imageId) + ".bin");
}

TEST(CatalogPinTest, EachKindHasItsOwnImage) {
    for (const PinnedImage& pin : kPinned) {
        SCOPED_TRACE("kind " + std::to_string(KindCode(pin.kind)));
        const CatalogRow* row = FindCatalogRow(pin.kind);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->imageId, pin.imageId);

        const std::vector<std::uint8_t> file = ImageFile(pin.imageId);
        EXPECT_EQ(file.size(), pin.size);
        // A maker's images are its own; the placeholders are the generator's.
        if (!kMakersFirmware) {
            EXPECT_EQ(Fnv1a(file), pin.digest);
        }

        const auto image = FindFirmwareImage(pin.kind);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), pin.size);
        EXPECT_EQ(Fnv1a(*image), Fnv1a(file));
    }
    // The three digests differ, so a swap of two rows cannot go unseen.
    EXPECT_NE(kPinned[0].digest, kPinned[1].digest);
    EXPECT_NE(kPinned[1].digest, kPinned[2].digest);
    EXPECT_FALSE(FindFirmwareImage(kKindNone).has_value());
}

// Notes every report the device is sent and every Get, with the time.
class Timeline final : public PlatformDecorator {
public:
    Timeline(HidPlatform& inner, const Clock& clock) : PlatformDecorator(inner), clock_(clock) {}
    struct Event {
        bool set;
        std::uint64_t atMs;
        std::vector<std::uint8_t> report;  // Sets only
    };
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        events.push_back({true, clock_.NowMs(), std::vector<std::uint8_t>(d, d + n)});
        return inner_.SetFeature(h, d, n);
    }
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override {
        events.push_back({false, clock_.NowMs(), {}});
        return inner_.GetFeature(h, d, n);
    }
    std::vector<Event> events;

private:
    const Clock& clock_;
};

TEST(CatalogPinTest, TheDeviceReceivesExactlyItsKindsImageAtTheProtocolsPace) {
    for (const PinnedImage& pin : kPinned) {
        SCOPED_TRACE(pin.scenario);
        Timeline* timeline = nullptr;
        // The rig's clock is made before its platform, so the decorator may
        // take it while the rig is being built.
        Rig rig(pin.scenario, [&](HidPlatform& inner) {
            auto t = std::make_unique<Timeline>(inner, rig.clock);
            timeline = t.get();
            return t;
        });
        ASSERT_NE(timeline, nullptr);
        rig.Open();
        ASSERT_EQ(rig.StateLine(), kTextReadyToUpdate);
        const std::uint64_t pressedAt = rig.clock.NowMs();
        ASSERT_TRUE(rig.PressUpdate());
        ASSERT_TRUE(rig.RunDownload());
        ASSERT_TRUE(rig.host.Messages().empty());

        // Split the timeline into its exchanges.
        const auto& ev = timeline->events;
        std::vector<std::size_t> sets;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            if (ev[i].set) sets.push_back(i);
        }
        ASSERT_GE(sets.size(), 5u);
        const auto cmd = [&](std::size_t setIndex) { return ev[sets[setIndex]].report.at(1); };
        ASSERT_EQ(cmd(0), 0x08);                // identify
        ASSERT_EQ(cmd(1), 0x01);                // get info
        ASSERT_EQ(cmd(sets.size() - 1), 0xFF);  // finish
        const std::size_t firstBlock = 2, commit = sets.size() - 2;
        const std::size_t blocks = commit - firstBlock;
        ASSERT_EQ(blocks, (pin.size + 31) / 32);

        // Pauses: identify 50 ms, get info 100 ms, finish 400 ms before its
        // Set and 100 ms after it; block and commit replies at once.
        EXPECT_EQ(ev[sets[0] + 1].atMs - ev[sets[0]].atMs, 50u);
        EXPECT_EQ(ev[sets[1]].atMs, pressedAt);
        EXPECT_EQ(ev[sets[1] + 1].atMs - ev[sets[1]].atMs, 100u);
        // The tick timer starts when the reply is in; its first tick is one
        // period later, and every block follows the one before by a period.
        EXPECT_EQ(ev[sets[firstBlock]].atMs - ev[sets[1] + 1].atMs, 10u);
        for (std::size_t b = firstBlock + 1; b < commit; ++b) {
            ASSERT_EQ(ev[sets[b]].atMs - ev[sets[b - 1]].atMs, 10u) << "block " << b - firstBlock + 1;
            ASSERT_EQ(ev[sets[b] + 1].atMs, ev[sets[b]].atMs) << "block " << b - firstBlock + 1;
        }
        EXPECT_EQ(ev[sets[commit]].atMs, ev[sets[commit - 1]].atMs) << "the commit goes in the last block's tick";
        EXPECT_EQ(ev[sets[commit] + 1].atMs, ev[sets[commit]].atMs);
        const std::size_t finish = sets.back();
        EXPECT_EQ(ev[finish].atMs - ev[sets[commit] + 1].atMs, 400u);
        ASSERT_EQ(finish + 2, ev.size());
        EXPECT_EQ(ev[finish + 1].atMs - ev[finish].atMs, 100u);

        // What the blocks carried, put back together, is the pinned image.
        std::vector<std::uint8_t> received(pin.size);
        std::vector<bool> seen(pin.size, false);
        for (std::size_t b = firstBlock; b < commit; ++b) {
            const auto& r = ev[sets[b]].report;
            ASSERT_EQ(r.size(), 40u);
            const std::size_t offset = r[3] | (r[4] << 8);
            ASSERT_LT(offset, pin.size);
            for (std::size_t i = 0; i < 32 && offset + i < pin.size; ++i) {
                ASSERT_FALSE(seen[offset + i]) << "byte " << offset + i << " sent twice";
                received[offset + i] = r[5 + i];
                seen[offset + i] = true;
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
        EXPECT_EQ(Fnv1a(received), Fnv1a(ImageFile(pin.imageId)));

        // And the device, judging by its own copy, took it as complete.
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 1'000));
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 2'000));
        EXPECT_EQ(rig.StateLine(), kTextUpToDate);
    }
}

}  // namespace
}  // namespace tolv::test
