// The station's board, which both station windows draw: read over and over
// from another thread while the station's sessions write it (as a window's
// timer does), each tile goes through its states in order and ends where its
// device's insertion ended, and the ledger holds what the header counts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/platform_choice.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "session/device_runner.h"
#include "session/station_board.h"
#include "tolv_config.h"
#include "support/temp_name.h"

namespace tolv::test {
namespace {

namespace fs = std::filesystem;

const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";

std::size_t LinesIn(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
}

TEST(StationBoard, EachTileThroughItsStatesWhileAWindowReads) {
    const fs::path dir = tolv::test::UniqueTempPath("tolv-board");
    fs::create_directories(dir);
    const std::string ledger = (dir / "ledger.jsonl").string();
    const std::string scenario = kKind2 + ",port=1,serial=READY,reboot=800;" +          // updated
                                 kKind2 + ",port=2,serial=FAILS,fail=5:5;" +            // failed at block 5
                                 kKind2 + ",port=3,serial=PULLED,at=200,leave=900;" +   // pulled out
                                 "pid=0x1001,class=none,rel=0x0202,port=4,serial=OLD";  // not supported
    {
        SteadyClock clock;
        MemorySink diagnostics;
        app::PlatformChoice choice = app::MakePlatform(&scenario, clock);
        ASSERT_TRUE(choice.platform) << choice.error;
        RunnerOptions options;
        options.settings.name = "board";
        options.settings.ports = {"port:1", "port:2", "port:3", "port:4", "port:5"};
        options.settings.rebootTimeoutSeconds = 5;
        std::vector<std::string> said;
        Result<RunLedger> opened = OpenRunLedger(ledger);
        ASSERT_TRUE(opened) << opened.Err().text;
        DeviceRunner run(*choice.platform, nullptr, clock, diagnostics, kSupportedVendorId, nullptr, options,
                         std::move(opened->ledger));
        run.Board().OnSay([&](const std::string& text) { said.push_back(text); });
        std::vector<std::size_t> lookChanges(5, 0);
        run.Board().OnLookChanged([&](std::size_t row) {
            if (row < lookChanges.size()) ++lookChanges[row];
        });

        // The words each tile showed, as a window reading every few ms saw
        // them (a repeat only once).
        std::map<std::string, std::vector<std::string>> seen;
        run.Start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<Tile> tiles;
        while (std::chrono::steady_clock::now() < deadline) {
            tiles = run.Board().Tiles();
            (void)run.Board().Header();
            for (const Tile& tile : tiles) {
                std::string word = tile.word.rfind("Downloading", 0) == 0 ? "Downloading" : tile.word;
                std::vector<std::string>& words = seen[tile.location];
                if (words.empty() || words.back() != word) words.push_back(word);
            }
            if (LinesIn(ledger) == 4 && tiles.size() == 5 && tiles[2].look == TileLook::Empty &&
                tiles[0].look == TileLook::Done) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(tiles.size(), 5u);

        // The ports in the order given; the fifth never had a device. The
        // devices there from the start arrive in the look that lays the
        // ports out, so a reader may or may not see their tiles empty first.
        for (const char* port : {"port:1", "port:2"}) {
            if (seen[port].size() > 1 && seen[port].front() == "Empty") seen[port].erase(seen[port].begin());
        }
        EXPECT_EQ(seen["port:1"], (std::vector<std::string>{"Checking", "Downloading", "Restarting", "Updated"}));
        EXPECT_EQ(seen["port:2"], (std::vector<std::string>{"Checking", "Downloading", "Failed"}));
        EXPECT_EQ(seen["port:3"].back(), "Empty");
        EXPECT_EQ(seen["port:4"].back(), "Not supported");
        EXPECT_EQ(seen["port:5"], std::vector<std::string>{"Empty"});

        EXPECT_EQ(tiles[0].before, 0x0203);
        EXPECT_EQ(tiles[0].after, 0x0205);
        EXPECT_EQ(VersionsText(tiles[0]), "2.03 \u2192 2.05");
        EXPECT_EQ(AccessibleName(tiles[0]) + ": " + AccessibleDescription(tiles[0]),
                  "Port port:1, serial READY: updated from 2.03 to 2.05");
        EXPECT_EQ(AccessibleDescription(tiles[1]), "failed: Programming failure, Device reports 5 error");
        EXPECT_EQ(ColourOf(tiles[1].look), TileColour::Red);
        // Pulled out: no serial or versions left, what became of it kept.
        EXPECT_EQ(tiles[2].serial, "");
        EXPECT_EQ(tiles[2].message.rfind("failed (", 0), 0u) << tiles[2].message;
        EXPECT_EQ(AccessibleDescription(tiles[3]).rfind("not supported", 0), 0u);
        EXPECT_EQ(ColourOf(tiles[3].look), TileColour::Purple);
        EXPECT_EQ(SymbolOf(tiles[3].look), std::string("!"));
        // A window is told of each change of state, not of each percent.
        EXPECT_EQ(lookChanges[0], 4u);  // checking, downloading, restarting, done

        const BoardHeader header = run.Board().Header();
        EXPECT_EQ(CountsText(header),
                  "1 updated \u00b7 0 up to date \u00b7 1 not supported \u00b7 2 failed \u00b7 0 ambiguous");
        EXPECT_EQ(LedgerText(header), "Ledger ledger.jsonl: chain intact, 4 records");
        EXPECT_EQ(run.Board().Downloading(), 0);

        run.Stop(StopLevel::LetRunningFinish);
        run.Join();
        EXPECT_TRUE(run.Ended());
        EXPECT_TRUE(said.empty()) << said.front();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(StationBoard, ALedgerThatCannotBeKeptIsNamed) {
    const std::string path = (fs::temp_directory_path() / "tolv-no-such-folder" / "ledger.jsonl").string();
    const Result<RunLedger> opened = OpenRunLedger(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.Err().text.rfind("cannot keep the ledger " + path + ": ", 0), 0u) << opened.Err().text;
}

}  // namespace
}  // namespace tolv::test
