/*
 * Gathers what many device threads have to say and writes it from one. Calls such as Note,
 * Progress and Error take the mutex, update the device's row and, where the mode wants a line,
 * queue text marked for stdout or stderr. Flush swaps the queue out under that lock and writes
 * after releasing it, queued lines first and the drawn rows below them. The listener passes
 * session events to the printer, and the console joins printer, platform stack and stop levels
 * into the hooks a runner calls.
 */
#include "app/cli/shelf_printer.h"

#include <algorithm>
#include <cstdio>

#include "app/cli/report.h"
#include "session/text_width.h"

namespace tolv::cli {

namespace {

// A terminal's lines are redrawn at most this often.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;

// A line that wrapped would take two rows while the redraw counts one; it is
// cut short of the last column, never inside a character.
std::string FitLine(const std::string& line, std::size_t columns) {
    // Zero columns means the width is unknown, and the line goes out whole. The test is strict: in
    // an 80-column window a line of 79 stays, one of 80 is cut to 79.
    if (columns == 0 || DisplayWidth(line) < columns) return line;
    return CutToColumns(line, columns - 1);
}

bool SameSize(const TerminalSize& a, const TerminalSize& b) { return a.rows == b.rows && a.columns == b.columns; }

}  // namespace

nlohmann::json SummaryJson(int exitCode, const std::vector<DeviceResult>& results, const std::string& difference) {
    nlohmann::json summary = {{"event", "summary"}, {"exit_code", exitCode}, {"devices", results.size()}};
    const std::array<std::size_t, 6> counts = CountOutcomes(results);
    for (Outcome outcome : kOutcomes) summary[OutcomeCode(outcome)] = counts[static_cast<std::size_t>(outcome)];
    if (!difference.empty()) summary["error"] = difference;
    return summary;
}

void PrintTable(const std::vector<std::string>& labels, const std::vector<DeviceResult>& results, std::ostream& out) {
    std::size_t width = std::string("DEVICE").size();
    for (const std::string& label : labels) width = std::max(width, DisplayWidth(label));
    out << PadToColumns("DEVICE", width) << "  BEFORE  AFTER  RESULT\n";
    for (std::size_t i = 0; i < labels.size() && i < results.size(); ++i) {
        // 6 and 5 are the widths of BEFORE and AFTER in the heading above, and must change with
        // them.
        out << PadToColumns(labels[i], width) << "  " << PadToColumns(VersionOrDash(results[i].before), 6) << "  "
            << PadToColumns(VersionOrDash(results[i].after), 5) << "  " << OutcomeText(results[i]) << "\n";
    }
}

ShelfPrinter::ShelfPrinter(std::ostream& out, std::ostream& err, Options options)
    : out_(out), err_(err), options_(std::move(options)), drawing_(options_.terminal) {}

void ShelfPrinter::SetDevices(std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    labels_ = std::move(labels);
    for (const std::string& label : labels_) width_ = std::max(width_, DisplayWidth(label));
    rows_.assign(labels_.size(), Row{});
}

std::size_t ShelfPrinter::AddDevice(std::string label) {
    std::lock_guard lock(mutex_);
    width_ = std::max(width_, DisplayWidth(label));
    labels_.push_back(std::move(label));
    rows_.emplace_back();
    dirty_ = true;
    return labels_.size() - 1;
}

// Resetting the row also zeroes its tenths, so the next device's progress lines begin at 10%
// again. identities_ is grown only here and may be shorter than labels_, which is why its readers
// check the index first.
void ShelfPrinter::Restart(std::size_t device, std::string identity) {
    std::lock_guard lock(mutex_);
    rows_[device] = Row{};
    if (identities_.size() < labels_.size()) identities_.resize(labels_.size());
    identities_[device] = std::move(identity);
    dirty_ = true;
}

void ShelfPrinter::SetHeader(std::function<std::string()> header) {
    std::lock_guard lock(mutex_);
    header_ = std::move(header);
    dirty_ = true;
}

void ShelfPrinter::Touch() {
    std::lock_guard lock(mutex_);
    dirty_ = true;
}

void ShelfPrinter::Note(std::size_t device, const std::string& text) {
    std::lock_guard lock(mutex_);
    rows_[device].state = text;
    dirty_ = true;
    if (options_.mode != OutputMode::Json && !drawing_) {
        const bool named = device < identities_.size() && !identities_[device].empty();
        QueueLocked(false, labels_[device] + ": " + (named ? identities_[device] + ": " : std::string()) + text);
    }
}

void ShelfPrinter::Line(std::size_t device, const std::string& text) {
    std::lock_guard lock(mutex_);
    rows_[device].state = text;
    dirty_ = true;
    if (options_.mode == OutputMode::Plain && !drawing_) QueueLocked(false, labels_[device] + ": " + text);
}

void ShelfPrinter::Progress(std::size_t device, int percent, std::uint32_t sent, std::uint32_t total) {
    std::lock_guard lock(mutex_);
    Row& row = rows_[device];
    // A repeated percent is dropped, which limits JSON to one event per change. A fresh row stands
    // at 0, so a first report of 0 says nothing.
    if (percent == row.percent) return;
    row.percent = percent;
    dirty_ = true;
    if (options_.mode == OutputMode::Json) {
        EventLocked(device,
                    {{"event", "progress"}, {"percent", percent}, {"bytes_sent", sent}, {"bytes_total", total}});
        return;
    }
    // The tenths are counted while the lines are drawn too, so that a window
    // made too small to draw them in goes on from where the device is.
    while (row.tenths < percent / 10) {
        // A jump is filled in step by step: from 8 to 31 percent the loop gives 10%, 20% and 30%.
        // tenths never goes down here, so a falling percent prints nothing.
        ++row.tenths;
        if (options_.mode == OutputMode::Plain && !drawing_) {
            QueueLocked(false, labels_[device] + ": Progress: " + std::to_string(row.tenths * 10) + "%");
        }
    }
}

// The stderr line is queued in every mode. Only a failure from the window also becomes a JSON
// message event, and that is queued ahead of the line.
void ShelfPrinter::Error(std::size_t device, const std::string& text, bool fromWindow) {
    std::lock_guard lock(mutex_);
    rows_[device].state = "failed: " + text;
    dirty_ = true;
    if (options_.mode == OutputMode::Json && fromWindow) EventLocked(device, {{"event", "message"}, {"text", text}});
    QueueLocked(true, "error: " + labels_[device] + ": " + text);
}

void ShelfPrinter::Event(std::size_t device, nlohmann::json event) {
    std::lock_guard lock(mutex_);
    if (options_.mode == OutputMode::Json) EventLocked(device, std::move(event));
}

void ShelfPrinter::Finished(std::size_t device, const DeviceResult& result) {
    std::lock_guard lock(mutex_);
    Row& row = rows_[device];
    row.state = result.outcome == Outcome::Updated ? "updated to " + VersionText(result.after) : OutcomeText(result);
    dirty_ = true;
}

void ShelfPrinter::Say(const std::string& text) {
    std::lock_guard lock(mutex_);
    QueueLocked(true, text);
}

void ShelfPrinter::Diagnostic(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (options_.verbose && !quiet_) QueueLocked(true, WithSeparator(text));
}

void ShelfPrinter::QuietDiagnostics() {
    std::lock_guard lock(mutex_);
    quiet_ = true;
}

void ShelfPrinter::Flush(bool final) {
    // A system call; asked outside the lock, which the devices' threads take.
    const TerminalSize size = options_.terminal && options_.size ? options_.size() : TerminalSize{};
    std::deque<std::pair<bool, std::string>> items;
    std::vector<std::string> lines;
    bool drawing = false;
    {
        std::lock_guard lock(mutex_);
        // The cursor cannot go up past the window's top: with as many devices
        // as rows or more the drawing would climb over itself, so they get a
        // line per event instead, until the window is made taller again.
        drawing = options_.terminal && options_.mode == OutputMode::Plain &&
                  (size.rows == 0 || labels_.size() + (header_ ? 1 : 0) < size.rows);
        if (drawing != drawing_) dirty_ = true;
        drawing_ = drawing;
        items.swap(queue_);
        const bool resized = drawn_ > 0 && !SameSize(size, drawnFor_);
        const auto now = std::chrono::steady_clock::now();
        // A redraw needs a reason and a moment. Queued text and a new window size go at once,
        // since both upset the lines on screen; a mere row change waits out the period. A change
        // 40 ms after the last drawing stays dirty until a flush at 100 ms or later. `final` lifts
        // the wait, but draws nothing when nothing changed.
        if (drawing && (dirty_ || !items.empty() || resized) &&
            (final || !items.empty() || resized || now - lastDraw_ >= kRedrawPeriod)) {
            lines = DrawnLinesLocked(size.columns);
            dirty_ = false;
            lastDraw_ = now;
        }
    }
    // A drawing made for another size of window cannot be found again: the
    // terminal may have wrapped its lines, or cut them. It stays where it is,
    // and the next one starts below it.
    if (!drawing || !SameSize(size, drawnFor_)) drawn_ = 0;
    if (!items.empty() && drawn_ > 0) {
        // Up over the devices' lines and clear them: the news goes first and
        // the lines come back below it.
        out_ << "\x1b[" << drawn_ << "A\r\x1b[J" << std::flush;
        // The cursor now stands where the first row was, so the drawing below must not move up
        // again.
        drawn_ = 0;
    }
    // Each line is flushed before the next, so stdout and stderr text shown on one terminal keep
    // the order in which they were queued.
    for (const auto& [toErr, text] : items) {
        (toErr ? err_ : out_) << text << "\n";
        (toErr ? err_ : out_) << std::flush;
    }
    if (lines.empty()) return;
    // Every drawn line ends with a newline, leaving the cursor on the row below the last. With 3
    // rows drawn, going up 3 reaches the first; the clear to the line's end removes what a longer
    // older line left over.
    if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "A";
    for (const std::string& line : lines) out_ << "\r" << line << "\x1b[K\n";
    out_ << std::flush;
    drawn_ = lines.size();
    drawnFor_ = size;
}

// The Locked helpers expect the caller to hold mutex_. It is not recursive, so taking it again in
// here could deadlock.
void ShelfPrinter::QueueLocked(bool toErr, std::string text) { queue_.emplace_back(toErr, std::move(text)); }

// A row with an identity names the device by it and keeps the label as its location; otherwise the
// label is the device. Keys set here replace any the event brought.
void ShelfPrinter::EventLocked(std::size_t device, nlohmann::json event) {
    if (device < identities_.size() && !identities_[device].empty()) {
        event["device"] = identities_[device];
        event["location"] = labels_[device];
    } else {
        event["device"] = labels_[device];
    }
    QueueLocked(false, Dump(event));
}

std::vector<std::string> ShelfPrinter::DrawnLinesLocked(std::size_t columns) const {
    std::vector<std::string> lines;
    // The callback runs with mutex_ held, so it must not call back into this printer.
    if (header_) lines.push_back(FitLine(header_(), columns));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        // Integer division rounds down: 47 percent gives 9 marks and 11 blanks, and the bar is
        // full only at 100. A percent outside 0 to 100 can push one of the two counts below zero,
        // which would turn into a huge length.
        const int filled = row.percent * kBarWidth / 100;
        char figures[16];
        std::snprintf(figures, sizeof figures, "] %3d%%  ", row.percent);
        const bool named = i < identities_.size() && !identities_[i].empty();
        lines.push_back(FitLine(PadToColumns(labels_[i], width_) + "  [" +
                                    std::string(static_cast<std::size_t>(filled), '#') +
                                    std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') + figures +
                                    (named ? identities_[i] + ": " : std::string()) + row.state,
                                columns));
    }
    return lines;
}

namespace {

nlohmann::json FactsEvent(const char* name, const DeviceFacts& facts) {
    nlohmann::json json = FoundJson(facts);
    json["event"] = name;
    return json;
}

}  // namespace

void PrintingListener::Line(std::size_t row, const std::string& text) { printer_.Line(row, text); }
void PrintingListener::Progress(std::size_t row, int percent, std::uint32_t sent, std::uint32_t total) {
    printer_.Progress(row, percent, sent, total);
}
void PrintingListener::Message(std::size_t row, const std::string& text) {
    if (!Muted()) printer_.Error(row, text, true);
}
void PrintingListener::Error(std::size_t row, const std::string& text) {
    if (!Muted()) printer_.Error(row, text, false);
}
void PrintingListener::Found(std::size_t row, const DeviceFacts& facts) {
    printer_.Event(row, FactsEvent("found", facts));
}
void PrintingListener::Back(std::size_t row, const DeviceFacts& facts) {
    printer_.Event(row, FactsEvent("back", facts));
}
void PrintingListener::Lost(std::size_t row) { printer_.Event(row, {{"event", "lost"}}); }

RunnerConsole::RunnerConsole(const UpdateOptions& u, std::function<TerminalSize()> terminalSize, std::ostream& out,
                             std::ostream& err)
    : update(u), printer(out, err, {u.mode, u.progressBar, std::move(terminalSize), u.verbose}) {}

// Must succeed before the stack or the diagnostics are used: a bad scenario leaves `diagnostics`
// null. Both callbacks keep the printer's address, so the console must stay where it is
// afterwards. No single device is chosen, since these commands work on many.
bool RunnerConsole::Assemble(const std::string* scenario, std::ostream& err) {
    ShelfPrinter* say = &printer;
    if (Status assembled = AssemblePlatform(stack, scenario, clock, update.decorate, std::nullopt,
                                            [say](const std::string& text) { say->Say(text); });
        !assembled) {
        err << "tolv-update: bad scenario: " << assembled.Err().text << "\n";
        return false;
    }
    diagnostics = std::make_unique<StreamSink>([say](const std::string& line) { say->Diagnostic(line); });
    return true;
}

void RunnerConsole::Weigh(StopWeigher::Texts texts, const std::atomic<int>& running) {
    weigher = std::make_unique<StopWeigher>(SignalsOf(update.interrupts), std::move(texts), running,
                                            [this](const std::string& text) { printer.Say(text); });
}

StopLevel RunnerConsole::Level() {
    // A differing replay is checked ahead of the weigher, so running downloads cannot delay the
    // stop. Until Weigh has been called, no interrupt shows here.
    if (ReplayDiffers(stack)) return StopLevel::Now;
    return weigher ? weigher->Level() : StopLevel::None;
}

// The hooks capture this console, which must outlive the runner holding them. afterLook flushes,
// so it has to run on the command's own thread.
RunnerHooks RunnerConsole::Hooks() {
    RunnerHooks hooks;
    hooks.stop = [this] { return Level(); };
    hooks.verdictText = [](const InterfaceSurvey& row) { return VerdictText(row); };
    hooks.afterLook = [this] { printer.Flush(false); };
    return hooks;
}

}  // namespace tolv::cli
