#include "app/qt/station_window.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QSessionManager>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "session/tile_style.h"
#include "ui/main_dialog.h"

namespace tolv::qt {

namespace {

// Read from two metres on a 1366×768 screen with 16 tiles (4 × 4, about
// 330 × 160 pixels each): the state in 20 pt, the port in 15 pt (the sizes
// both station windows use). A long state ("Already up to date") breaks
// into two lines rather than widen the tile.
constexpr int kWordPoints = kTileTextSizes.word;
constexpr int kSymbolPoints = kTileTextSizes.symbol;
constexpr int kLocationPoints = kTileTextSizes.location;
constexpr int kDetailPoints = kTileTextSizes.detail;
constexpr int kHeaderPoints = 14;
// The least time between two redraws: a bar that moves four times a second
// still moves, and sixteen tiles drawn half as often leave the processor to
// the downloads.
constexpr qint64 kRedrawPeriodMs = 250;

QFont Sized(int points, bool bold) {
    QFont font = QApplication::font();
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QLabel* NewLabel(QWidget* parent, int points, bool bold) {
    auto* label = new QLabel(parent);
    label->setFont(Sized(points, bold));
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    // A serial number is the device's text: "<b>" in it is three characters,
    // not markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

QColor C(const Rgb& rgb) { return QColor(rgb.r, rgb.g, rgb.b); }

void SetText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

}  // namespace

QColor TileBackground(TileColour colour) { return C(TilePaintOf(colour).background); }

const char* ColourName(TileColour colour) {
    switch (colour) {
        case TileColour::Grey: return "grey";
        case TileColour::Blue: return "blue";
        case TileColour::Amber: return "amber";
        case TileColour::Green: return "green";
        case TileColour::Red: return "red";
        case TileColour::Purple: return "purple";
    }
    return "grey";
}

StationTile::StationTile(QWidget* parent, const Announced* announced) : QFrame(parent), announced_(announced) {
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::TabFocus);  // a screen reader's user can step through the tiles
    location_ = NewLabel(this, kLocationPoints, true);
    serial_ = NewLabel(this, kDetailPoints, false);
    versions_ = NewLabel(this, kDetailPoints, false);
    symbol_ = NewLabel(this, kSymbolPoints, true);
    word_ = NewLabel(this, kWordPoints, true);
    message_ = NewLabel(this, kDetailPoints, false);
    message_->setWordWrap(true);
    word_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(14);
    // The tile speaks for its parts.
    for (QWidget* part :
         std::initializer_list<QWidget*>{location_, serial_, versions_, symbol_, word_, message_, bar_}) {
        part->setAccessibleName(QString());
        part->setFocusPolicy(Qt::NoFocus);
    }

    serial_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // The rows both station windows have; the first part of a row takes
    // the room its second leaves.
    const auto partWidget = [this](TilePart part) -> QWidget* {
        switch (part) {
            case TilePart::Location: return location_;
            case TilePart::Serial: return serial_;
            case TilePart::Symbol: return symbol_;
            case TilePart::Word: return word_;
            case TilePart::Versions: return versions_;
            case TilePart::Bar: return bar_;
            case TilePart::Message: return message_;
        }
        return nullptr;
    };
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(4);
    for (const TileRow& row : kTileRows) {
        if (row.partCount == 1) {
            column->addWidget(partWidget(row.parts[0]));
            continue;
        }
        auto* line = new QHBoxLayout;
        const bool firstStretches = row.parts[0] != TilePart::Symbol;
        line->addWidget(partWidget(row.parts[0]), firstStretches ? 1 : 0);
        line->addWidget(partWidget(row.parts[1]), firstStretches ? 0 : 1);
        column->addLayout(line);
    }
    column->addStretch(1);
}

bool StationTile::Show(const Tile& tile) {
    if (shown_ && tile.revision == revision_) return false;
    const bool lookChanged = !shown_ || tile.look != look_;
    shown_ = true;
    revision_ = tile.revision;
    look_ = tile.look;

    if (lookChanged) {
        const TileColour colour = ColourOf(tile.look);
        const TilePaint paint = TilePaintOf(colour);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, C(paint.background));
        palette.setColor(QPalette::WindowText, C(paint.text));
        setPalette(palette);
        setProperty("colour", ColourName(colour));
    }

    // Only what differs is set: a label set again is laid out and drawn
    // again, sixteen tiles a few times a second.
    const TileWording wording = WordingOf(tile);
    SetText(location_, Q(wording.location));
    SetText(serial_, Q(wording.serial));
    SetText(versions_, Q(wording.versions));
    SetText(symbol_, Q(wording.symbol));
    SetText(word_, Q(wording.word));
    SetText(message_, Q(wording.message));
    if (bar_->isVisibleTo(this) != wording.bar) bar_->setVisible(wording.bar);
    bar_->setValue(wording.percent);

    const QString name = Q(AccessibleName(tile));
    const QString description = Q(AccessibleDescription(tile));
    const bool nameChanged = accessibleName() != name;
    const bool descriptionChanged = accessibleDescription() != description;
    if (nameChanged) {
        setAccessibleName(name);
        Announce(QAccessible::NameChanged);
    }
    if (descriptionChanged) {
        setAccessibleDescription(description);
        setToolTip(Qt::convertFromPlainText(name + ": " + description));
    }
    // A change of state is announced as such, and an end, or a device that
    // needs a hand, as an alert; a percent that moves only changes the
    // description.
    if (descriptionChanged && lookChanged) {
        Announce(QAccessible::DescriptionChanged);
        if (tile.look != TileLook::Checking && tile.look != TileLook::Downloading) Announce(QAccessible::Alert);
    }
    return lookChanged;
}

void StationTile::Announce(QAccessible::Event type) {
    QAccessibleEvent event(this, type);
    QAccessible::updateAccessibility(&event);
    if (announced_ != nullptr && *announced_) (*announced_)(*this, type);
}

StationWindow::StationWindow(DeviceRunner& run, QString caption, bool portsGiven)
    : run_(run), caption_(std::move(caption)), portsGiven_(portsGiven) {
    setWindowTitle(caption_);
    const PagePaint page = StationPagePaint();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, C(page.background));
    palette.setColor(QPalette::WindowText, C(page.text));
    setPalette(palette);
    setAutoFillBackground(true);
    name_ = NewLabel(this, kHeaderPoints + 4, true);
    counts_ = NewLabel(this, kHeaderPoints, false);
    ledger_ = NewLabel(this, kDetailPoints, false);
    running_ = NewLabel(this, kDetailPoints, false);
    running_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ledger_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* header = new QGridLayout;
    header->addWidget(name_, 0, 0);
    header->addWidget(running_, 0, 1);
    header->addWidget(counts_, 1, 0, 1, 2);
    header->addWidget(ledger_, 2, 0, 1, 2);
    header->setColumnStretch(0, 1);

    board_ = new QWidget(this);
    grid_ = new QGridLayout(board_);
    grid_->setSpacing(8);
    grid_->setContentsMargins(0, 0, 0, 0);

    auto* column = new QVBoxLayout(this);
    column->addLayout(header);
    column->addWidget(board_, 1);
    // The whole screen it opens on: a bench's screen is the station's. Its
    // size when not maximised is that screen's too.
    if (const QScreen* screen = this->screen()) resize(screen->availableGeometry().size());
    setWindowState(windowState() | Qt::WindowMaximized);

#ifndef QT_NO_SESSIONMANAGER
    // The session is ending: held back while a device downloads, unless the
    // user, asked with the session manager's leave, lets it cut them off.
    if (qGuiApp != nullptr) {
        connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
            if (run_.Board().Downloading() == 0) return;
            if (asking_ || !manager.allowsInteraction()) {
                manager.cancel();
                return;
            }
            const CutOff end = AskToCutOff();
            manager.release();
            if (end == CutOff::No) {
                manager.cancel();
                return;
            }
            // The downloads ended while it was asked: nothing holds the end back.
            if (end == CutOff::NothingDownloads) return;
            run_.Stop(StopLevel::Now);
            StartStopping();
        });
    }
#endif

    // Nothing is read while nothing changes: the board says when something
    // did (from the station's threads), and the window redraws at most every
    // 250 ms after that. The clock in the header moves once a second; while
    // closing, the window looks every 100 ms whether the station has ended.
    redraw_ = new QTimer(this);
    redraw_->setSingleShot(true);
    connect(redraw_, &QTimer::timeout, this, [this] { Refresh(); });
    run_.Board().OnChanged([this] {
        if (!changed_.exchange(true))
            QMetaObject::invokeMethod(
                this, [this] { Changed(); }, Qt::QueuedConnection);
    });
    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::CoarseTimer);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (stopping_) {
            if (run_.Ended()) Refresh();
            return;
        }
        ShowRunning(run_.Board().Header());
    });
    Refresh();
}

void StationWindow::ShowRunning(const BoardHeader& header) {
    // Hours and minutes: read from across the bench, a clock that moves
    // every second says nothing more, and redrawing it every second is
    // most of what the window costs while it waits.
    SetText(running_, Q(RunningText(header, false)));
    if (stopping_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(header.running).count();
    timer_->start(static_cast<int>(60'000 - ms % 60'000 + 20));
}

void StationWindow::Changed() {
    if (redraw_->isActive()) return;  // a redraw is due already
    const qint64 since = lastRefresh_.isValid() ? lastRefresh_.elapsed() : kRedrawPeriodMs;
    redraw_->start(static_cast<int>(std::max<qint64>(0, kRedrawPeriodMs - since)));
}

StationWindow::~StationWindow() {
    // The station's threads may still change the board: they no longer
    // reach this window.
    run_.Board().OnChanged(nullptr);
}

void StationWindow::Place(const std::vector<std::size_t>& order) {
    // Columns for a board about twice as wide as high: 4 × 4 for 16; the
    // tiles left to right and top to bottom in the order given.
    const int count = static_cast<int>(tiles_.size());
    const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count)))));
    if (columns == columns_ && order == order_) return;
    for (StationTile* tile : tiles_) grid_->removeWidget(tile);
    for (int i = 0; i < count; ++i) {
        grid_->addWidget(tiles_[order[static_cast<std::size_t>(i)]], i / columns, i % columns);
    }
    for (int c = 0; c < std::max(columns, columns_); ++c) grid_->setColumnStretch(c, c < columns ? 1 : 0);
    // Tab goes from tile to tile in the order they stand in.
    for (int i = 1; i < count; ++i) {
        QWidget::setTabOrder(tiles_[order[static_cast<std::size_t>(i - 1)]],
                             tiles_[order[static_cast<std::size_t>(i)]]);
    }
    columns_ = columns;
    order_ = order;
}

void StationWindow::Refresh() {
    // A change from now on asks for another redraw.
    changed_.store(false);
    lastRefresh_.start();
    const BoardHeader header = run_.Board().Header();
    name_->setText(Q(StationTitle(header)));
    counts_->setText(Q(CountsText(header)));
    ledger_->setText(Q(LedgerText(header)));
    ShowRunning(header);
    if (header.ledgerWritten != ledgerWritten_) {
        ledgerWritten_ = header.ledgerWritten;
        const Rgb trouble = StationPagePaint().trouble;
        ledger_->setStyleSheet(
            ledgerWritten_
                ? QString()
                : QStringLiteral("color: %1; font-weight: bold").arg(QColor(trouble.r, trouble.g, trouble.b).name()));
    }

    const std::vector<Tile> tiles = run_.Board().Tiles();
    const std::size_t had = tiles_.size();
    while (tiles_.size() < tiles.size()) tiles_.push_back(new StationTile(board_, &announced_));
    for (std::size_t i = 0; i < tiles.size(); ++i) tiles_[i]->Show(tiles[i]);
    // A new port may stand before those already shown.
    Place(DisplayOrder(tiles, portsGiven_));
    for (std::size_t i = had; i < tiles_.size(); ++i) tiles_[i]->show();
    if (stopping_ && run_.Ended()) {
        timer_->stop();
        stopping_ = false;
        close();
    }
}

void StationWindow::StartStopping() {
    stopping_ = true;
    setWindowTitle(caption_ + QStringLiteral(" \u2013 closing"));
    timer_->start(static_cast<int>(kPollPeriodMs));
}

StationWindow::CutOff StationWindow::AskToCutOff() {
    // The main window's question, once for all the devices downloading. It
    // is taken down once none downloads any more: those devices hold their
    // whole images, and a Yes would only cut their restarts short.
    asking_ = true;
    QMessageBox box(QMessageBox::NoIcon, caption_, QString::fromUtf8(kTextCloseDuringDownload),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    bool takenDown = false;
    QTimer watch;
    watch.setInterval(static_cast<int>(kPollPeriodMs));
    connect(&watch, &QTimer::timeout, &box, [&] {
        if (run_.Board().Downloading() > 0) return;
        takenDown = true;
        box.done(QMessageBox::No);
    });
    watch.start();
    const bool yes = box.exec() == QMessageBox::Yes;
    watch.stop();
    asking_ = false;
    if (takenDown || run_.Board().Downloading() == 0) return yes || takenDown ? CutOff::NothingDownloads : CutOff::No;
    return yes ? CutOff::Yes : CutOff::No;
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (run_.Ended()) {
        event->accept();
        return;
    }
    event->ignore();
    if (asking_) return;
    if (stopping_) {
        // Closed again while devices finish their restarts: stop waiting.
        run_.Stop(StopLevel::Now);
        return;
    }
    const CutOff answer = run_.Board().Downloading() > 0 ? AskToCutOff() : CutOff::NothingDownloads;
    if (answer == CutOff::No) return;
    if (answer == CutOff::Yes) {
        // The downloads stop before their next blocks; the user chose to
        // leave those devices with partial images.
        run_.Stop(StopLevel::Now);
    } else {
        // No new device; one that restarts after its update is followed
        // until it is back (a second or so), so its record says updated.
        run_.Stop(StopLevel::LetRunningFinish);
    }
    StartStopping();
}

}  // namespace tolv::qt
