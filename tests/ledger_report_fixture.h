// Ledgers as a line writes them, and the line's report read back as its
// reader would: its tables' cells, its summary, what it says it could not
// count. Counts are made here as the records are written, never by the
// report's own code.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_tool.h"
#include "session/ledger.h"

namespace tolv::cli::test {

using namespace std::chrono_literals;

using Clock = std::chrono::system_clock;
using Rows = std::vector<std::vector<std::string>>;

inline const Clock::time_point kShiftStart =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 6h;  // 06:00 UTC
inline const char* const kWords[] = {"Updated", "Already up to date", "Not supported",
                                     "Failed",  "Ambiguous",          "Interrupted"};
inline const char* const kCodes[] = {"updated", "up_to_date", "not_supported", "failed", "ambiguous", "interrupted"};
inline const std::string kClustered = "no answer after the restart";
inline const std::string kRare = "the device went away during the download";

// ---- reading the page back ------------------------------------------------

inline std::string Unescaped(std::string text) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// The cells of every row in the body of the table `id`.
inline Rows TableRows(const std::string& html, const std::string& id) {
    const std::size_t start = html.find("<table id=\"" + id + "\"");
    if (start == std::string::npos) {
        ADD_FAILURE() << "no table " << id;
        return {};
    }
    const std::size_t end = html.find("</table>", start);
    Rows rows;
    for (std::size_t at = html.find("<tbody>", start); (at = html.find("<tr>", at)) < end;) {
        const std::size_t rowEnd = html.find("</tr>", at);
        std::vector<std::string> row;
        for (std::size_t c = at; (c = html.find("<t", c + 1)) < rowEnd;) {
            const std::size_t open = html.find('>', c) + 1;
            const std::size_t close = html.find("</t", open);
            row.push_back(Unescaped(html.substr(open, close - open)));
            c = close + 3;
        }
        rows.push_back(row);
        at = rowEnd;
    }
    return rows;
}

inline std::map<std::string, std::string> Summary(const std::string& html) {
    std::map<std::string, std::string> items;
    const std::size_t end = html.find("</dl>");
    for (std::size_t at = html.find("<dl id=\"summary\">"); (at = html.find("<dt>", at)) < end;) {
        const std::size_t dtEnd = html.find("</dt>", at);
        const std::size_t dd = html.find("<dd>", dtEnd) + 4;
        const std::size_t ddEnd = html.find("</dd>", dd);
        items[Unescaped(html.substr(at + 4, dtEnd - at - 4))] = Unescaped(html.substr(dd, ddEnd - dd));
        at = ddEnd;
    }
    return items;
}

// What the page says it could not count, one item a problem.
inline std::vector<std::string> Problems(const std::string& html) {
    std::vector<std::string> items;
    const std::size_t start = html.find("id=\"problems\"");
    if (start == std::string::npos) return items;
    const std::size_t end = html.find("</section>", start);
    for (std::size_t at = start; (at = html.find("<li>", at)) < end; at += 4) {
        items.push_back(Unescaped(html.substr(at + 4, html.find("</li>", at) - at - 4)));
    }
    return items;
}

// ---- the ledgers ----------------------------------------------------------

// What the page should say, counted here as each record is written.
struct Tally {
    std::map<std::string, std::array<int, 6>> hourly;        // "2026-12-16 06:00"
    std::map<std::string, std::pair<int, int>> firstPass;    // port: units, first pass
    std::map<std::string, std::pair<int, int>> stationPass;  // station: units, first pass
    std::map<std::string, int> failuresByError;
    std::map<std::string, int> failuresByPort;  // "station port"
    std::map<std::pair<std::string, std::string>, int> versions;
    std::vector<std::int64_t> updateMs;
    std::set<std::string> seen;
    int records = 0;
    Clock::time_point first = Clock::time_point::max();
    Clock::time_point last = Clock::time_point::min();

    void Add(const LedgerEntry& e) {
        ++records;
        first = std::min(first, e.ended);
        last = std::max(last, e.ended);
        const std::size_t r = std::find(std::begin(kCodes), std::end(kCodes), e.result) - std::begin(kCodes);
        const std::string time = Rfc3339Utc(e.ended);
        ++hourly[time.substr(0, 10) + " " + time.substr(11, 2) + ":00"][r];
        const bool pass = r <= 1;
        const std::string port = e.station + " " + e.location;
        if (e.serial.empty() || seen.insert(e.serial).second) {
            ++firstPass[port].first;
            ++stationPass[e.station].first;
            if (pass) {
                ++firstPass[port].second;
                ++stationPass[e.station].second;
            }
        }
        if (e.result == "failed" || e.result == "interrupted") {
            ++failuresByError[e.error];
            ++failuresByPort[port];
        }
        if (e.result == "updated") updateMs.push_back((e.ended - e.started) / 1ms);
        const auto version = [](std::int32_t v) {
            char text[16];
            std::snprintf(text, sizeof text, "%d.%02d", v >> 8, v & 0xff);
            return v == 0 ? std::string("(unknown)") : std::string(text);
        };
        ++versions[{version(e.before), version(e.after)}];
    }
};

// Writes `entries` (in the order of their end, as a station writes them)
// as one chained ledger.
inline void WriteLedger(const std::string& path, std::vector<LedgerEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.ended < b.ended; });
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string prev = kLedgerFirstPrev;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string line = Ledger::LineFor(entries[i], i + 1, prev);
        prev = nlohmann::json::parse(line)["hash"].get<std::string>();
        out << line << '\n';
    }
}

inline LedgerEntry Insertion(const std::string& station, int port, Clock::time_point started,
                             std::chrono::milliseconds took, const std::string& serial, const std::string& result,
                             const std::string& error = {}) {
    LedgerEntry e;
    e.station = station;
    e.location = "1-" + std::to_string(port);
    e.serial = serial;
    e.kind = 2;
    e.started = started;
    e.ended = started + took;
    e.result = result;
    e.error = error;
    e.before = result == "not_supported" ? 0x0100 : result == "up_to_date" ? 0x0205 : 0x0203;
    e.after = result == "updated" || result == "up_to_date" ? 0x0205 : 0;
    if (result != "up_to_date" && result != "not_supported") {
        e.imageId = 2;
        e.imageSha256 = std::string(64, 'c');
    }
    return e;
}

// A shift of `hours` on 16 ports: a unit every six minutes on each; port
// 1-7 fails two units in five with one error, the others one in fifty with
// another. A failed unit goes again on the next port three minutes later
// and is updated. Every 13th unit is already up to date, every 97th is not
// supported, every 211th ambiguous, every 31st has no serial number.
// Updates take 20-30 s, 45-60 s on port 1-7.
inline std::vector<LedgerEntry> Shift(const std::string& station, int hours, Tally& tally) {
    std::vector<LedgerEntry> entries;
    int unit = 0;
    for (int slot = 0; slot < hours * 10; ++slot) {
        for (int port = 1; port <= 16; ++port) {
            ++unit;
            const Clock::time_point at = kShiftStart + slot * 6min + port * 7s;
            const std::string serial = unit % 31 == 0 ? "" : station + "-SN" + std::to_string(unit);
            const bool slow = port == 7;
            const auto took =
                std::chrono::milliseconds(slow ? 45'000 + unit * 37 % 15'000 : 20'000 + unit * 53 % 10'000);
            std::string result = "updated";
            std::string error;
            if (slow && unit % 5 < 2) {
                result = "failed";
                error = kClustered;
            } else if (!slow && unit % 50 == 3) {
                result = "failed";
                error = kRare;
            } else if (unit % 13 == 0) {
                result = "up_to_date";
            } else if (unit % 97 == 0) {
                result = "not_supported";
            } else if (unit % 211 == 0) {
                result = "ambiguous";
            }
            if (unit == 100) {
                result = "interrupted";
                error = "stopped by the operator";
            }
            const auto e = Insertion(station, port, at, result == "updated" ? took : 4s, serial, result, error);
            entries.push_back(e);
            if ((result == "failed" || result == "interrupted") && !serial.empty()) {
                entries.push_back(Insertion(station, port % 16 + 1, at + 3min, 25s, serial, "updated"));
            }
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.ended < b.ended; });
    for (const auto& e : entries) tally.Add(e);
    return entries;
}

inline std::string Pct(int part, int whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 100.0 * part / whole);
    return text;
}

struct Report {
    ToolRun run;
    std::string html;
};

inline Report MakeReport(const TempDir& dir, std::vector<std::string> args) {
    const std::string page = dir.File("report.html");
    std::remove(page.c_str());
    args.insert(args.begin(), {"ledger", "report"});
    args.insert(args.end(), {"-o", page});
    Report report{RunTool(args), ReadFile(page)};
    return report;
}

}  // namespace tolv::cli::test
