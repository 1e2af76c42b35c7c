// The station's window on Qt 6 Widgets: a header and a tile per port, drawn
// from the station's board. The station runs on a thread of its own; the
// window reads the board when it changed, at most four times a second, and
// redraws only the tiles that changed, so it never waits for a device.
#pragma once

#include <QAccessible>
#include <QElapsedTimer>
#include <QFrame>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "session/device_runner.h"
#include "session/station_board.h"

class QGridLayout;
class QLabel;
class QProgressBar;
class QTimer;

namespace tolv::qt {

// The tile's colour for a state: its background; the text on it is dark
// enough to read on each.
QColor TileBackground(TileColour colour);
// "grey", "blue", "amber", "green", "red", "purple": the tile's "colour"
// property, for tests and style sheets.
const char* ColourName(TileColour colour);

class StationTile final : public QFrame {
public:
    // Told of every accessibility event the tile sends, with the event's
    // type (a test's view of what a screen reader hears).
    using Announced = std::function<void(StationTile&, QAccessible::Event)>;

    StationTile(QWidget* parent, const Announced* announced);
    // Redraws from the board's tile; true when its state (look) changed.
    bool Show(const Tile& tile);

    QLabel* Location() const { return location_; }
    QLabel* Serial() const { return serial_; }
    QLabel* Versions() const { return versions_; }
    QLabel* Symbol() const { return symbol_; }
    QLabel* Word() const { return word_; }
    QLabel* Message() const { return message_; }
    QProgressBar* Bar() const { return bar_; }
    std::uint64_t Revision() const { return revision_; }

private:
    QLabel* location_;
    QLabel* serial_;
    QLabel* versions_;
    QLabel* symbol_;
    QLabel* word_;
    QLabel* message_;
    QProgressBar* bar_;
    void Announce(QAccessible::Event type);

    const Announced* announced_;
    std::uint64_t revision_ = 0;
    bool shown_ = false;
    TileLook look_ = TileLook::Empty;
};

class StationWindow final : public QWidget {
public:
    // `caption` is the message boxes' caption. `portsGiven`: the station
    // serves the ports it was given (--port), and the tiles stand in their
    // order; otherwise in the order of their locations.
    StationWindow(DeviceRunner& run, QString caption, bool portsGiven);
    ~StationWindow() override;

    // In the board's order (the order the ports were first seen in).
    const std::vector<StationTile*>& Tiles() const { return tiles_; }
    QLabel* Name() const { return name_; }
    QLabel* Counts() const { return counts_; }
    QLabel* LedgerLine() const { return ledger_; }
    QLabel* RunningLine() const { return running_; }
    // Reads the board now (done at most every 250 ms after it changed).
    void Refresh();
    void OnAnnounced(StationTile::Announced announced) { announced_ = std::move(announced); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Place(const std::vector<std::size_t>& order);
    // The close question's answer: stay, stop the downloads, or none is
    // left to stop (they ended while it was asked, and it was taken down).
    enum class CutOff { No, Yes, NothingDownloads };
    CutOff AskToCutOff();
    // The board changed (queued from the station's threads).
    void Changed();
    void StartStopping();
    void ShowRunning(const BoardHeader& header);

    DeviceRunner& run_;
    QString caption_;
    QLabel* name_;
    QLabel* counts_;
    QLabel* ledger_;
    QLabel* running_;
    QWidget* board_;
    QGridLayout* grid_;
    QTimer* timer_;   // the header's clock, each minute; while closing, whether the station ended
    QTimer* redraw_;  // the redraw due after a change
    QElapsedTimer lastRefresh_;
    std::atomic<bool> changed_{false};
    bool ledgerWritten_ = true;
    std::vector<StationTile*> tiles_;
    StationTile::Announced announced_;
    const bool portsGiven_;
    std::vector<std::size_t> order_;  // indices into tiles_, as they stand
    int columns_ = 0;
    bool asking_ = false;
    bool stopping_ = false;
};

}  // namespace tolv::qt
