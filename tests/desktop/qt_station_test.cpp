// The station's window on simulated devices, in real time on Qt's offscreen
// platform: every tile's word, symbol, colour, bar and accessible text as
// devices arrive, update, fail and go; what a screen reader is told; the
// header; the ledger; and the question on closing. The states are saved as
// screenshots (TOLV_SCREENSHOT_DIR) for the README.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleEvent>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/platform_choice.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "session/station_board.h"
#include "session/tile_style.h"
#include "tolv_config.h"
#include "ui/main_dialog.h"
#include "app/qt/station_window.h"

namespace tolv::test {
namespace {

// Only guards against a hang; the states come far sooner.
constexpr int kPatienceMs = 30'000;
const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";

void SaveScreenshot(const QPixmap& picture, const char* name) {
    QDir().mkpath(QStringLiteral(TOLV_SCREENSHOT_DIR));
    const QString path = QStringLiteral(TOLV_SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name));
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<nlohmann::json> Records(const std::string& path) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

// What a screen reader is told: each tile's description when its state
// changed, in order, by "Port LOCATION".
class Announcements {
public:
    explicit Announcements(qt::StationWindow& window) {
        window.OnAnnounced([this](qt::StationTile& tile, QAccessible::Event type) {
            if (type != QAccessible::DescriptionChanged) return;
            said_[tile.accessibleName().section(',', 0, 0).toStdString()].push_back(
                tile.accessibleDescription().toStdString());
        });
    }
    const std::vector<std::string>& Of(const std::string& port) { return said_[port]; }

private:
    std::map<std::string, std::vector<std::string>> said_;
};

struct StationRig {
    StationRig(const std::string& scenario, std::vector<std::string> ports = {}) {
        char folder[] = "/tmp/tolv-station-window-XXXXXX";
        dir = mkdtemp(folder);
        ledger = dir + "/ledger.jsonl";
        choice = app::MakePlatform(&scenario, clock);
        EXPECT_TRUE(choice.platform) << choice.error;
        RunnerOptions options;
        const bool portsGiven = !ports.empty();
        options.settings.name = "line-3";
        options.settings.ports = std::move(ports);
        options.settings.rebootTimeoutSeconds = 5;
        Result<RunLedger> opened = OpenRunLedger(ledger);
        EXPECT_TRUE(opened) << opened.Err().text;
        run = std::make_unique<DeviceRunner>(*choice.platform, nullptr, clock, diagnostics, kSupportedVendorId, nullptr,
                                             options, opened ? std::move(opened->ledger) : nullptr);
        run->Board().OnSay([this](const std::string& text) { said.push_back(text); });
        window = std::make_unique<qt::StationWindow>(*run, QStringLiteral("Tolv_update station"), portsGiven);
    }
    ~StationRig() {
        window.reset();
        run.reset();  // stops at once, waits for its thread
        std::remove(ledger.c_str());
        std::remove(dir.c_str());
    }
    void Open() {
        run->Start();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // The tile of a port, or null before the port was seen.
    qt::StationTile* TileOf(const std::string& location) const {
        for (qt::StationTile* tile : window->Tiles()) {
            if (tile->Location()->text().toStdString() == location) return tile;
        }
        return nullptr;
    }
    bool WaitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kPatienceMs); }
    bool WaitForWord(const std::string& location, const std::string& word) {
        return WaitFor([&] {
            const qt::StationTile* tile = TileOf(location);
            return tile != nullptr && tile->Word()->text().toStdString() == word;
        });
    }

    SteadyClock clock;
    MemorySink diagnostics;
    std::string dir;
    std::string ledger;
    app::PlatformChoice choice;
    std::vector<std::string> said;
    std::unique_ptr<DeviceRunner> run;
    std::unique_ptr<qt::StationWindow> window;
};

struct TileExpected {
    const char* location;
    const char* word;
    const char* symbol;
    const char* colour;
    int bar;  // -1: hidden
    const char* versions;
    const char* accessibleName;
    const char* description;  // the accessible description, whole
    const char* message;      // a part of the tile's message; "" for none
};

void ExpectTile(const StationRig& rig, const TileExpected& e) {
    SCOPED_TRACE(e.location);
    const qt::StationTile* tile = rig.TileOf(e.location);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->Word()->text().toStdString(), e.word);
    EXPECT_EQ(tile->Symbol()->text().toStdString(), e.symbol);
    EXPECT_EQ(tile->property("colour").toString().toStdString(), e.colour);
    EXPECT_EQ(tile->Bar()->isVisibleTo(tile), e.bar >= 0);
    if (e.bar >= 0) {
        EXPECT_EQ(tile->Bar()->value(), e.bar);
    }
    EXPECT_EQ(tile->Versions()->text().toStdString(), e.versions);
    EXPECT_EQ(tile->accessibleName().toStdString(), e.accessibleName);
    EXPECT_EQ(tile->accessibleDescription().toStdString(), e.description);
    const std::string message = tile->Message()->text().toStdString();
    if (*e.message == '\0') {
        EXPECT_EQ(message, "");
    } else {
        EXPECT_NE(message.find(e.message), std::string::npos) << message;
    }
    // The colour is the background the tile is drawn on, in the palette
    // both station windows share.
    const TilePaint paint = TilePaintOf(ColourOf([&] {
        for (TileLook look : {TileLook::Empty, TileLook::Checking, TileLook::Downloading, TileLook::Restarting,
                              TileLook::Done, TileLook::Failed, TileLook::Attention}) {
            if (std::string(qt::ColourName(ColourOf(look))) == e.colour) return look;
        }
        return TileLook::Empty;
    }()));
    EXPECT_EQ(tile->palette().color(QPalette::Window),
              QColor(paint.background.r, paint.background.g, paint.background.b));
    EXPECT_EQ(tile->palette().color(QPalette::WindowText), QColor(paint.text.r, paint.text.g, paint.text.b));
}

// The locations of the tiles as they stand on the screen, left to right and
// top to bottom.
std::vector<std::string> StandingOrder(const qt::StationWindow& window) {
    std::vector<const qt::StationTile*> tiles(window.Tiles().begin(), window.Tiles().end());
    std::sort(tiles.begin(), tiles.end(), [](const qt::StationTile* a, const qt::StationTile* b) {
        const QPoint pa = a->mapTo(a->window(), QPoint(0, 0)), pb = b->mapTo(b->window(), QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    std::vector<std::string> locations;
    for (const qt::StationTile* tile : tiles) locations.push_back(tile->Location()->text().toStdString());
    return locations;
}

// Devices on six ports: updated; already up to date; a failure at block 5;
// pulled out mid-download; updated, pulled and plugged in again; and two
// with one serial number (the second on a seventh port), which cannot be
// told apart.
const std::string kSixKinds = kKind2 + ",port=0,serial=READY;" +                                  //
                              "pid=0x1001,class=none,rel=0x0205,port=1,serial=CURRENT,at=200;" +  //
                              kKind2 + ",port=2,serial=FAILS,fail=5:5;" +                         //
                              kKind2 + ",port=3,serial=PULLED,at=300,leave=900;" +                //
                              kKind2 + ",port=4,serial=AGAIN,leave=4500,repeat=2:5000;" +         //
                              kKind2 + ",port=5,serial=TWIN;" + kKind2 + ",port=6,serial=TWIN";

TEST(QtStationWindow, EveryTileThroughItsStates) {
    StationRig rig(kSixKinds);
    Announcements announcements(*rig.window);
    rig.Open();
    EXPECT_EQ(rig.window->windowTitle(), "Tolv_update station");
    EXPECT_EQ(rig.window->Name()->text(), "Station line-3");

    // Downloading: the percent in the word and on the bar, blue.
    ASSERT_TRUE(rig.WaitFor([&] {
        const qt::StationTile* tile = rig.TileOf("port:0");
        return tile != nullptr && tile->Bar()->value() >= 20 && tile->Word()->text().startsWith("Downloading");
    }));
    {
        const qt::StationTile* tile = rig.TileOf("port:0");
        const int percent = tile->Bar()->value();
        const std::string word = "Downloading " + std::to_string(percent) + "\u00a0%";
        const std::string description = "downloading, " + std::to_string(percent) + " percent, from 2.03";
        ExpectTile(rig, {"port:0", word.c_str(), "\u2193", "blue", percent, "2.03", "Port port:0, serial READY",
                         description.c_str(), ""});
        SaveScreenshot(rig.window->grab(), "station-downloading");
    }

    // The ends. The pulled-out device's tile is empty again, with what
    // became of it; the re-plugged one was updated, then found up to date.
    ASSERT_TRUE(rig.WaitFor([&] { return Records(rig.ledger).size() >= 8; })) << ReadFile(rig.ledger);
    ASSERT_TRUE(rig.WaitForWord("port:4", "Already up to date"));
    ASSERT_TRUE(rig.WaitForWord("port:3", "Empty"));
    rig.window->Refresh();
    const TileExpected ends[] = {
        {"port:0", "Updated", "\u2713", "green", 100, "2.03 \u2192 2.05", "Port port:0, serial READY",
         "updated from 2.03 to 2.05", ""},
        {"port:1", "Already up to date", "\u2713", "green", -1, "2.05", "Port port:1, serial CURRENT",
         "already up to date at 2.05", ""},
        {"port:2", "Failed", "\u2715", "red", -1, "2.03", "Port port:2, serial FAILS",
         "failed: Programming failure, Device reports 5 error", "Device reports 5 error"},
        {"port:3", "Empty", "\u2013", "grey", -1, "", "Port port:3", nullptr, "failed ("},
        {"port:4", "Already up to date", "\u2713", "green", -1, "2.05", "Port port:4, serial AGAIN",
         "already up to date at 2.05", ""},
        {"port:5", "Ambiguous", "!", "purple", -1, "", "Port port:5, serial TWIN", nullptr, ""},
        {"port:6", "Ambiguous", "!", "purple", -1, "", "Port port:6, serial TWIN", nullptr, ""},
    };
    for (TileExpected e : ends) {
        const qt::StationTile* tile = rig.TileOf(e.location);
        ASSERT_NE(tile, nullptr) << e.location;
        // Where the description carries a time or the ambiguity's own words,
        // it is checked by its start below.
        const std::string description = tile->accessibleDescription().toStdString();
        const std::string message = tile->Message()->text().toStdString();
        if (e.description == nullptr) e.description = description.c_str();
        if (std::string(e.word) == "Ambiguous") e.message = message.c_str();
        ExpectTile(rig, e);
    }
    EXPECT_EQ(rig.TileOf("port:3")->accessibleDescription().toStdString().rfind("empty; last device: failed (", 0), 0u);
    // Each of the pair is an insertion at its own port, with its own tile,
    // whose message names both devices where they are plugged in.
    EXPECT_EQ(rig.window->Tiles().size(), 7u);
    for (const char* port : {"port:5", "port:6"}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(rig.TileOf(port)->accessibleDescription().toStdString().rfind("ambiguous", 0), 0u)
            << rig.TileOf(port)->accessibleDescription().toStdString();
        const std::string message = rig.TileOf(port)->Message()->text().toStdString();
        EXPECT_NE(message.find("more than one device answers to 'TWIN'"), std::string::npos) << message;
        EXPECT_NE(message.find("at port:5"), std::string::npos) << message;
        EXPECT_NE(message.find("at port:6"), std::string::npos) << message;
    }

    // Every state the window showed was announced once, in order; the
    // percents were not. A state shorter than a redraw (the check of a
    // device, a quarter of a second) may never be shown.
    std::vector<std::string> first = announcements.Of("Port port:0");
    if (!first.empty() && first.front() == "checking the device") first.erase(first.begin());
    ASSERT_EQ(first.size(), 3u) << ::testing::PrintToString(first);
    EXPECT_EQ(first[0].rfind("downloading, ", 0), 0u) << first[0];
    EXPECT_EQ(first[1], "restarting with its new firmware");
    EXPECT_EQ(first[2], "updated from 2.03 to 2.05");
    const std::vector<std::string>& again = announcements.Of("Port port:4");
    const auto emptied = std::find_if(again.begin(), again.end(), [](const std::string& said) {
        return said.rfind("empty; last device: updated to 2.05 (", 0) == 0;
    });
    ASSERT_NE(emptied, again.end()) << ::testing::PrintToString(again);
    EXPECT_EQ(std::count(again.begin(), emptied, "updated from 2.03 to 2.05"), 1);
    EXPECT_EQ(again.back(), "already up to date at 2.05");

    // The header counts every insertion once, and the ledger holds them.
    EXPECT_EQ(rig.window->Counts()->text().toStdString(),
              "2 updated \u00b7 2 up to date \u00b7 0 not supported \u00b7 2 failed \u00b7 2 ambiguous");
    EXPECT_EQ(rig.window->LedgerLine()->text().toStdString(), "Ledger ledger.jsonl: chain intact, 8 records");
    EXPECT_EQ(rig.window->RunningLine()->text().toStdString(), "running 0:00");
    std::map<std::string, std::vector<std::string>> results;
    for (const nlohmann::json& record : Records(rig.ledger)) {
        EXPECT_EQ(record["station"], "line-3");
        results[record["serial"].get<std::string>()].push_back(record["result"].get<std::string>());
    }
    EXPECT_EQ(results, (std::map<std::string, std::vector<std::string>>{{"READY", {"updated"}},
                                                                        {"CURRENT", {"up_to_date"}},
                                                                        {"FAILS", {"failed"}},
                                                                        {"PULLED", {"failed"}},
                                                                        {"AGAIN", {"updated", "up_to_date"}},
                                                                        {"TWIN", {"ambiguous", "ambiguous"}}}));
    SaveScreenshot(rig.window->grab(), "station-ends");
}

// Every state on one board, for the README: an empty port, a download, a
// restart, updated, up to date, failed, not supported and ambiguous; 16
// tiles on a 1366×768 screen.
TEST(QtStationWindow, EveryStateOnOneBoardOfSixteen) {
    const std::string scenario = "port=1,serial=TV-0041;" +                                   //
                                 kKind2 + ",port=2,serial=TV-0042,reboot=6000;" +             //
                                 kKind2 + ",port=3,serial=TV-0043;" +                         //
                                 "pid=0x1001,class=none,rel=0x0205,port=4,serial=TV-0044;" +  //
                                 kKind2 + ",port=5,serial=TV-0045,fail=5:5;" +                //
                                 "pid=0x1001,class=none,rel=0x0202,port=6,serial=TV-0046;" +  //
                                 kKind2 + ",port=7,serial=TV-0047;" + kKind2 + ",port=8,serial=TV-0047";
    std::vector<std::string> ports;
    for (int port = 1; port <= 16; ++port) ports.push_back("port:" + std::to_string(port));
    StationRig rig(scenario, ports);
    // The bench's screen, whatever screen the test has.
    rig.window->setWindowState(Qt::WindowNoState);
    rig.window->resize(1366, 768);
    rig.Open();
    // The ports come in the order given, empty until a device arrives.
    ASSERT_TRUE(rig.WaitFor([&] { return rig.window->Tiles().size() == 16; }));
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(rig.window->Tiles()[i]->Location()->text().toStdString(), ports[i]);
    }
    ExpectTile(rig, {"port:16", "Empty", "\u2013", "grey", -1, "", "Port port:16", "empty", ""});
    ASSERT_TRUE(rig.WaitFor([&] {
        const qt::StationTile* tile = rig.TileOf("port:2");
        return tile != nullptr && tile->Word()->text() == "Restarting" && rig.TileOf("port:3") != nullptr &&
               rig.TileOf("port:3")->Word()->text() == "Updated" && rig.TileOf("port:7")->Word()->text() == "Ambiguous";
    }));
    ExpectTile(rig, {"port:2", "Restarting", "\u21bb", "amber", 100, "2.03", "Port port:2, serial TV-0042",
                     "restarting with its new firmware", ""});
    ExpectTile(rig, {"port:6", "Not supported", "!", "purple", -1, "2.02", "Port port:6, serial TV-0046",
                     rig.TileOf("port:6")->accessibleDescription().toUtf8().constData(), ""});
    EXPECT_EQ(rig.TileOf("port:6")->accessibleDescription().toStdString().rfind("not supported", 0), 0u);
    EXPECT_TRUE(rig.TileOf("port:1")->Word()->text().startsWith("Downloading"));
    // The board fits the screen, and every tile's parts fit the tile.
    EXPECT_LE(rig.window->width(), 1366);
    EXPECT_LE(rig.window->height(), 768);
    for (const qt::StationTile* tile : rig.window->Tiles()) {
        // A long state may take two lines, never more room than it has.
        for (const QLabel* label : {tile->Word(), tile->Message(), tile->Location(), tile->Versions()}) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height())
                << tile->Location()->text().toStdString() << ": " << label->text().toStdString();
        }
        EXPECT_GE(tile->Word()->font().pointSize(), 20);
    }
    SaveScreenshot(rig.window->grab(), "station");
}

// Without --port the tiles stand in the order of their locations, whatever
// order the devices came in (a port seen later may stand before the others);
// with it, in the order given. The window fills its screen.
TEST(QtStationWindow, TilesStandInTheOrderOfTheirPorts) {
    const std::string current = "pid=0x1001,class=none,rel=0x0205,serial=S";
    const struct {
        std::string scenario;
        std::vector<std::string> ports;
        std::vector<std::string> standing;
    } cases[] = {
        {current + "10,port=10;" + current + "2,port=2,at=150;" + current + "9,port=9,at=300;" + current +
             "1,port=1,at=450",
         {},
         {"port:1", "port:2", "port:9", "port:10"}},
        {current + "1,port=1", {"port:3", "port:1", "port:10", "port:2"}, {"port:3", "port:1", "port:10", "port:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        StationRig rig(c.scenario, c.ports);
        rig.Open();
        ASSERT_TRUE(rig.WaitFor([&] {
            return rig.window->Tiles().size() == c.standing.size() &&
                   std::all_of(rig.window->Tiles().begin(), rig.window->Tiles().end(), [&](const qt::StationTile* t) {
                       return c.ports.empty() ? t->Word()->text() == "Already up to date" : true;
                   });
        }));
        rig.window->Refresh();
        QTest::qWait(50);  // the grid is laid out
        EXPECT_EQ(StandingOrder(*rig.window), c.standing);
        EXPECT_TRUE(rig.window->windowState() & Qt::WindowMaximized);
        EXPECT_EQ(rig.window->frameGeometry(), rig.window->screen()->availableGeometry());
    }
}

// The tiles' order and words, the same for both windows.
TEST(TileStyle, LocationsInTheOrderAPersonCountsThem) {
    const struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"1-2", "1-10", true},
        {"1-10", "1-2", false},
        {"port:2", "port:10", true},
        {"port:10", "port:9", false},
        {"1-1.4", "1-1.10", true},
        {"1-1", "1-1.1", true},
        {"1-2", "2-1", true},
        {"port:02", "port:2", false},
        {"port:2", "port:02", true},
        {"port:1", "port:1", false},
        {"", "1", true},
        {"1", "", false},
        {"TV-9", "TV-10", true},
        {"a10", "b2", true},
        {"port:007", "port:8", true},
        {"18446744073709551616", "18446744073709551617", true},
    };
    for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;

    std::vector<Tile> tiles;
    for (const char* location : {"port:1", "port:2", "port:4", "port:3", "port:6", "port:5", "port:10"}) {
        Tile tile;
        tile.location = location;
        tiles.push_back(tile);
    }
    EXPECT_EQ(DisplayOrder(tiles, false), (std::vector<std::size_t>{0, 1, 3, 2, 5, 4, 6}));
    EXPECT_EQ(DisplayOrder(tiles, true), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(TileStyle, EveryColourItsOwnAndReadable) {
    const TileColour colours[] = {TileColour::Grey,  TileColour::Blue, TileColour::Amber,
                                  TileColour::Green, TileColour::Red,  TileColour::Purple};
    const Rgb page = StationPagePaint().background;
    // WCAG's relative luminance and contrast ratio.
    const auto luminance = [](const Rgb& c) {
        const auto channel = [](std::uint8_t v) {
            const double x = v / 255.0;
            return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    };
    const auto contrast = [&](const Rgb& a, const Rgb& b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    for (std::size_t i = 0; i < std::size(colours); ++i) {
        const TilePaint paint = TilePaintOf(colours[i]);
        EXPECT_GE(contrast(paint.text, paint.background), 7.0) << qt::ColourName(colours[i]);
        EXPECT_NE(paint.background, page) << qt::ColourName(colours[i]);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(paint.background, TilePaintOf(colours[j]).background);
    }

    Tile tile;
    tile.location = "1-2";
    tile.serial = "TV-0042";
    tile.before = 0x0203;
    tile.after = 0x0205;
    tile.look = TileLook::Done;
    tile.word = "Updated";
    tile.percent = 100;
    const TileWording w = WordingOf(tile);
    EXPECT_EQ(w.location, "1-2");
    EXPECT_EQ(w.serial, "TV-0042");
    EXPECT_EQ(w.symbol, "\u2713");
    EXPECT_EQ(w.versions, "2.03 \u2192 2.05");
    EXPECT_TRUE(w.bar);
    EXPECT_EQ(w.percent, 100);
    tile.percent = -1;
    EXPECT_FALSE(WordingOf(tile).bar);
}

// Answers the close question with `yes`, and notes what it asked.
class CloseQuestion {
public:
    explicit CloseQuestion(bool yes) {
        QObject::connect(&timer_, &QTimer::timeout, [this, yes] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) return;
            asked_.push_back(box->text().toStdString());
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        timer_.start(20);
    }
    const std::vector<std::string>& Asked() const { return asked_; }

private:
    QTimer timer_;
    std::vector<std::string> asked_;
};

// A serial number is the device's text: escaped as everywhere, and drawn as
// the characters it has, never as markup.
TEST(QtStationWindow, ADevicesSerialIsShownAsItsCharacters) {
    StationRig rig("rel=0x0144,port=1,serial=<b>TV</b>\x1b[2J\xe2\x80\xae");
    rig.Open();
    ASSERT_TRUE(rig.WaitForWord("port:1", "Already up to date"));
    const qt::StationTile* tile = rig.TileOf("port:1");
    ASSERT_NE(tile, nullptr);
    const std::string shown = "<b>TV</b>\\x1B[2J\\u202E";
    const QLabel* serial = tile->Serial();
    EXPECT_EQ(serial->text().toStdString(), shown);
    // Taken for markup, it would take the room of "TV" alone.
    EXPECT_GE(serial->sizeHint().width(), serial->fontMetrics().horizontalAdvance(serial->text()));
    EXPECT_EQ(tile->accessibleName().toStdString(), "Port port:1, serial " + shown);
    // The tooltip reads as the tile's name and description, whatever they hold.
    const QString tip = tile->toolTip();
    QTextDocument drawn;
    drawn.setHtml(tip);
    EXPECT_EQ((Qt::mightBeRichText(tip) ? drawn.toPlainText() : tip).toStdString(),
              "Port port:1, serial " + shown + ": " + tile->accessibleDescription().toStdString());
}

TEST(QtStationWindow, ClosingAsksOnlyWhileADeviceDownloads) {
    StationRig rig("port=1,serial=LONG");  // a kind-3 image: about ten seconds
    rig.Open();
    ASSERT_TRUE(rig.WaitFor([&] {
        const qt::StationTile* tile = rig.TileOf("port:1");
        return tile != nullptr && tile->Word()->text().startsWith("Downloading");
    }));
    {
        CloseQuestion no(false);
        rig.window->close();
        ASSERT_TRUE(rig.WaitFor([&] { return !no.Asked().empty(); }));
        EXPECT_EQ(no.Asked(), std::vector<std::string>{kTextCloseDuringDownload});
    }
    QTest::qWait(300);
    EXPECT_TRUE(rig.window->isVisible());
    EXPECT_FALSE(rig.run->Ended());
    EXPECT_TRUE(rig.TileOf("port:1")->Word()->text().startsWith("Downloading"));

    CloseQuestion yes(true);
    rig.window->close();
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.window->isVisible(); }));
    EXPECT_EQ(yes.Asked().size(), 1u);
    EXPECT_TRUE(rig.run->Ended());
    const std::vector<nlohmann::json> records = Records(rig.ledger);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "interrupted");
    EXPECT_EQ(records[0]["serial"], "LONG");
}

// The question left unanswered while the download ends: no download is
// left to stop, so it is taken down and the close goes on as one with
// nothing downloading; the device holds its whole image and is followed
// back, its record says updated.
TEST(QtStationWindow, TheCloseQuestionGoesOnceTheDownloadsEnd) {
    StationRig rig(kKind2 + ",port=1,serial=WHOLE,reboot=300");
    rig.Open();
    ASSERT_TRUE(rig.WaitFor([&] {
        const qt::StationTile* tile = rig.TileOf("port:1");
        return tile != nullptr && tile->Word()->text().startsWith("Downloading");
    }));
    bool asked = false, takenDown = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && box->isVisible()) {
            asked = true;
        } else if (asked) {
            takenDown = true;
        }
    });
    look.start(20);
    rig.window->close();
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.window->isVisible(); }));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(takenDown);
    EXPECT_TRUE(rig.run->Ended());
    const std::vector<nlohmann::json> records = Records(rig.ledger);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "updated");
    EXPECT_EQ(records[0]["serial"], "WHOLE");
}

TEST(QtStationWindow, ClosingWhileADeviceRestartsWaitsForIt) {
    StationRig rig(kKind2 + ",port=1,serial=BACK,reboot=1500");
    rig.Open();
    ASSERT_TRUE(rig.WaitForWord("port:1", "Restarting"));
    CloseQuestion question(true);
    rig.window->close();
    // Nothing downloads: nothing is asked, and the device is followed back.
    QTest::qWait(200);
    EXPECT_TRUE(rig.window->isVisible());
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.window->isVisible(); }));
    EXPECT_TRUE(question.Asked().empty());
    const std::vector<nlohmann::json> records = Records(rig.ledger);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "updated");
}

}  // namespace
}  // namespace tolv::test

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
