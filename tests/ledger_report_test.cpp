// The line's report read back as its reader would: the numbers in its
// tables against counts made here from the ledgers it was given (a shift of
// 16 ports with failures clustered on one port and one error, ledgers that
// are broken, cut short or empty, half a million records), and the page
// opened in a real browser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/common/exit_codes.h"
#include "cli_tool.h"
#include "ledger_report_fixture.h"
#include "session/ledger.h"

namespace tolv::cli {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Clock = std::chrono::system_clock;

// ---- the tests ------------------------------------------------------------

TEST(LedgerReport, TheShiftsNumbersAreTheLedgersNumbers) {
    TempDir dir;
    Tally tally;
    // Both calls add to the one tally, so the expected numbers below cover the two ledgers
    // together.
    WriteLedger(dir.File("line-1.jsonl"), Shift("line-1", 8, tally));
    WriteLedger(dir.File("line-2.jsonl"), Shift("line-2", 2, tally));
    const Report report = MakeReport(dir, {dir.File("line-1.jsonl"), dir.File("line-2.jsonl")});
    ASSERT_EQ(report.run.code, kExitOk) << report.run.err;
    const std::string& html = report.html;

    const auto summary = Summary(html);
    EXPECT_EQ(summary.at("Stations"), "line-1, line-2");
    EXPECT_EQ(summary.at("Chains"), "every chain verified");
    EXPECT_EQ(summary.at("Insertions counted"), std::to_string(tally.records));
    // Takes the ten characters of the date and the eight from position 11, so
    // 2026-12-16T06:00:00.000Z reads "2026-12-16 06:00:00 UTC". The T is skipped and what follows
    // the seconds is dropped.
    const auto utc = [](Clock::time_point t) {
        const std::string text = Rfc3339Utc(t);
        return text.substr(0, 10) + " " + text.substr(11, 8) + " UTC";
    };
    EXPECT_EQ(summary.at("Period"), "from " + utc(tally.first) + " to " + utc(tally.last));
    // An empty list alone would also pass on a page that had lost its list of problems, so the
    // verified element is asked for as well.
    EXPECT_TRUE(Problems(html).empty());
    EXPECT_NE(html.find("id=\"verified\""), std::string::npos);

    // A row is the hour, the count of each result in the tally's order, and their sum. Whole rows
    // are compared in order, so a missing hour or a swapped column fails as a wrong count does.
    Rows expectHourly;
    for (const auto& [hour, counts] : tally.hourly) {
        std::vector<std::string> row{hour};
        int all = 0;
        for (int n : counts) {
            row.push_back(std::to_string(n));
            all += n;
        }
        row.push_back(std::to_string(all));
        expectHourly.push_back(row);
    }
    EXPECT_EQ(TableRows(html, "hourly"), expectHourly);

    Rows expectPorts, expectStations;
    // The table is by station, then port as a person counts them ("1-2"
    // before "1-10").
    for (const std::string station : {"line-1", "line-2"}) {
        for (int number = 1; number <= 16; ++number) {
            const std::string port = "1-" + std::to_string(number);
            const auto n = tally.firstPass.find(station + " " + port);
            if (n == tally.firstPass.end()) continue;
            expectPorts.push_back({station, port, std::to_string(n->second.first), std::to_string(n->second.second),
                                   Pct(n->second.second, n->second.first)});
        }
    }
    // The loop asks only for ports 1-1 to 1-16 on the two stations. A port tallied under another
    // name would be passed over in silence; equal sizes show that none was.
    EXPECT_EQ(expectPorts.size(), tally.firstPass.size());
    EXPECT_EQ(TableRows(html, "fpy-port"), expectPorts);
    for (const auto& [station, n] : tally.stationPass) {
        expectStations.push_back({station, std::to_string(n.first), std::to_string(n.second), Pct(n.second, n.first)});
    }
    EXPECT_EQ(TableRows(html, "fpy-station"), expectStations);

    // The clustered error and port come first, with their counts.
    const Rows errors = TableRows(html, "fail-error");
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0][0], kClustered);
    EXPECT_EQ(errors[0][1], std::to_string(tally.failuresByError.at(kClustered)));
    // Only the top row has a fixed place. The errors are then compared through a map, so those
    // with equal counts may stand in either order, while a missing error or a wrong count still
    // fails.
    std::map<std::string, int> errorCounts;
    for (const auto& row : errors) errorCounts[row[0]] = std::stoi(row[1]);
    EXPECT_EQ(errorCounts, tally.failuresByError);
    const Rows ports = TableRows(html, "fail-port");
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports[0][0] + " " + ports[0][1], "line-1 1-7");
    std::map<std::string, int> portCounts;
    for (const auto& row : ports) portCounts[row[0] + " " + row[1]] = std::stoi(row[2]);
    EXPECT_EQ(portCounts, tally.failuresByPort);

    // Updates took 20-30 s, on port 1-7 45-60 s; retries 25 s.
    std::map<std::string, int> expectBuckets{{"20\u201330 s", 0}, {"45\u201360 s", 0}};
    // The split at 45'000 ms relies on no update lasting between 30 and 45 s: 25'000 counts for
    // the first bucket, 52'000 for the second. If the fixture's times change, this choice has to
    // change with them.
    for (std::int64_t ms : tally.updateMs) ++expectBuckets[ms < 45'000 ? "20\u201330 s" : "45\u201360 s"];
    std::map<std::string, int> buckets;
    for (const auto& row : TableRows(html, "duration-hist")) {
        // The table may list buckets that hold nothing, and they are left out here. Both expected
        // buckets start at 0, so if the shift filled only one of them, the other would be expected
        // yet not read, and the comparison would fail.
        if (row[1] != "0") buckets[row[0]] = std::stoi(row[1]);
    }
    EXPECT_EQ(buckets, expectBuckets);
    std::vector<std::int64_t> sorted = tally.updateMs;
    std::sort(sorted.begin(), sorted.end());
    // This is the lower median: with 5 durations the index is 2, with 4 it is 1. The shift must
    // hold at least one update, since size() - 1 wraps round on an empty list. Dividing by 1000.0
    // gives seconds and keeps the fraction.
    const double median = sorted[(sorted.size() - 1) / 2] / 1000.0;
    // The search starts at the quantiles element so that the same word earlier on the page is not
    // taken. The 7 is the length of "median " with its space, which leaves std::stod at the
    // number.
    const std::size_t at = html.find("median ", html.find("id=\"quantiles\"")) + 7;
    EXPECT_NEAR(std::stod(html.substr(at)), median, median * 0.05);
    const Rows perHour = TableRows(html, "duration-time");
    EXPECT_EQ(perHour.size(), 8u) << "one row for each hour with updates, 06:00 to 13:00";

    std::map<std::pair<std::string, std::string>, int> versions;
    for (const auto& row : TableRows(html, "versions")) versions[{row[0], row[1]}] = std::stoi(row[2]);
    EXPECT_EQ(versions, tally.versions);

    // The results in the station window's words, and the ledger's.
    for (std::size_t r = 0; r < 6; ++r) {
        // kWords and kCodes run in step: index r is the same result in both. The code must follow
        // its word directly, so a right word beside another result's code is not found.
        EXPECT_NE(html.find(std::string(kWords[r]) + " <code>" + kCodes[r] + "</code>"), std::string::npos)
            << kWords[r];
    }
}

TEST(LedgerReport, ThePeriodCountsOnlyTheRecordsThatEndedInIt) {
    TempDir dir;
    Tally tally;
    WriteLedger(dir.File("line-1.jsonl"), Shift("line-1", 8, tally));
    const Report report =
        MakeReport(dir, {dir.File("line-1.jsonl"), "--since", "2026-12-16T08:00Z", "--until", "2026-12-16 10:00"});
    ASSERT_EQ(report.run.code, kExitOk) << report.run.err;
    Rows expect;
    int counted = 0;
    for (const auto& [hour, counts] : tally.hourly) {
        // The labels have a fixed width, so comparing them as text orders them by time. The start
        // belongs to the period and the end does not: 08:00 and 09:00 stay, 07:00 and 10:00 go.
        // Both bounds are full hours because the tally counts by the hour and could not say what
        // half of one held.
        if (hour < "2026-12-16 08:00" || hour >= "2026-12-16 10:00") continue;
        int all = 0;
        for (int n : counts) all += n;
        counted += all;
        expect.push_back({hour, std::to_string(all)});
    }
    Rows got;
    for (const auto& row : TableRows(report.html, "hourly")) got.push_back({row[0], row.back()});
    EXPECT_EQ(got, expect);
    const auto summary = Summary(report.html);
    EXPECT_EQ(summary.at("Insertions counted"), std::to_string(counted));
    EXPECT_EQ(summary.at("Outside the period"), std::to_string(tally.records - counted) + " records, not counted");
}

TEST(LedgerReport, WhatCouldNotBeCountedIsSaidAtTheTop) {
    TempDir dir;
    Tally tally;
    WriteLedger(dir.File("whole.jsonl"), Shift("line-1", 1, tally));
    const std::vector<std::string> lines = test::Lines(ReadFile(dir.File("whole.jsonl")));
    const auto joined = [&](std::size_t from, std::size_t to) {
        std::string text;
        for (std::size_t i = from; i < to; ++i) text += lines[i] + "\n";
        return text;
    };
    std::string changed = lines[40];
    // Both texts are 9 characters long, the shorter word being followed by a space, so the line
    // stays valid JSON of the same length and its digest has to show the change. lines[40] must be
    // an updated record: if the word is not found, replace throws.
    changed.replace(changed.find("\"updated\""), 9, "\"failed\" ");
    const std::string lost = lines[60].substr(0, lines[60].size() / 2);
    struct Case {
        const char* name;
        std::string text;
        int code;
        std::vector<std::string> problems;  // what each item of the list begins with, after the file's name
        int counted;
    };
    const int all = static_cast<int>(lines.size());
    const std::vector<Case> cases = {
        {"a changed record",
         joined(0, 40) + changed + "\n" + joined(41, lines.size()),
         kExitFailed,
         {": line 41: it was changed: its text does not match its digest. The chain is broken there: its first 40 "
          "records verified, the " +
          std::to_string(all - 40) + " records from that line on are counted but not verified"},
         all},
        {"a removed record", joined(0, 20) + joined(21, lines.size()), kExitFailed, {": line 21: "}, all - 1},
        {"a torn last line",
         joined(0, 60) + lost,
         kExitFailed,
         {": its last line (61) was cut short, as a station stopped while writing leaves it: not counted"},
         60},
        {"lines that are no record",
         joined(0, 10) + "hello\n" + joined(10, 30) + "{\"a\":1}\n",
         kExitFailed,
         {": line 11: ", ": 2 lines are not a ledger record (the first is line 11): not counted"},
         30},
        {"an empty ledger", "", kExitOk, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("ledger.jsonl");
        WriteFile(path, c.text);
        const Report report = MakeReport(dir, {path});
        EXPECT_EQ(report.run.code, c.code) << report.run.err;
        const std::vector<std::string> problems = Problems(report.html);
        ASSERT_EQ(problems.size(), c.problems.size()) << report.html.substr(0, 3000);
        for (std::size_t i = 0; i < problems.size(); ++i) {
            // rfind with position 0 can match only at the very start, so this asks whether the
            // item begins with the path and the expected words. The full item must also stand on
            // stderr, for whoever sees the run but not the page.
            EXPECT_EQ(problems[i].rfind(path + c.problems[i], 0), 0u) << problems[i];
            EXPECT_NE(report.run.err.find("warning: " + problems[i]), std::string::npos) << report.run.err;
        }
        const auto summary = Summary(report.html);
        EXPECT_EQ(summary.at("Insertions counted"), std::to_string(c.counted));
        EXPECT_EQ(summary.at("Chains"),
                  c.problems.empty() ? "every chain verified" : "NOT every chain verified (see above)");
        // Every chart and table is there, empty or not.
        for (const char* id : {"hourly", "fpy-station", "fpy-port", "fail-error", "fail-port", "duration-hist",
                               "duration-time", "versions", "images"}) {
            EXPECT_NE(report.html.find(std::string("<table id=\"") + id + "\""), std::string::npos) << id;
        }
    }
}

TEST(LedgerReport, BadInputWritesNoPage) {
    TempDir dir;
    Tally tally;
    WriteLedger(dir.File("good.jsonl"), Shift("line-1", 1, tally));
    std::filesystem::create_directories(dir.File("folder"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Arguments that make no sense give kExitUsage, and input that cannot be read gives
    // kExitFailed. In the first case a good ledger stands beside the missing one, and still no
    // page is made from the good one alone. Equal --since and --until are refused: the end lies
    // outside the period, so it would hold nothing.
    const std::vector<Case> cases = {
        {{dir.File("good.jsonl"), dir.File("missing.jsonl")},
         kExitFailed,
         "error: cannot read the ledger " + dir.File("missing.jsonl")},
        {{dir.File("folder")}, kExitFailed, "error: cannot read the ledger " + dir.File("folder")},
        {{dir.File("good.jsonl"), "--since", "yesterday"}, kExitUsage, "tolv-update: --since: 'yesterday' is no time"},
        {{dir.File("good.jsonl"), "--until", "2026-02-30"},
         kExitUsage,
         "tolv-update: --until: '2026-02-30' is no time"},
        {{dir.File("good.jsonl"), "--since", "2026-12-16T25:00Z"}, kExitUsage, "is no time"},
        {{dir.File("good.jsonl"), "--until", "9999-12-31"}, kExitUsage, "is outside the years 1900 to 2199"},
        {{dir.File("good.jsonl"), "--since", "2026-12-16T08:00Z", "--until", "2026-12-16T08:00Z"},
         kExitUsage,
         "tolv-update: --since must be before --until"},
        {{}, kExitUsage, "tolv-update: ledger report needs a ledger FILE or --central"},
        {{dir.File("good.jsonl"), "--station", "line-1"}, kExitUsage, "--central"},
#ifndef _WIN32
        // The Windows builds have no central database: they say so (its own tests).
        {{dir.File("good.jsonl"), "--central", "host=" + dir.File("nowhere") + " dbname=line connect_timeout=2"},
         kExitFailed,
         "error: cannot reach the central database"},
        {{"--central", "host=db dbname=line password=secret"}, kExitUsage, "the connection string holds a password"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const Report report = MakeReport(dir, c.args);
        EXPECT_EQ(report.run.code, c.code);
        EXPECT_NE(report.run.err.find(c.err), std::string::npos) << report.run.err;
        EXPECT_TRUE(report.html.empty());
        EXPECT_FALSE(std::filesystem::exists(dir.File("report.html.part")));
    }
    // A page that cannot be written leaves nothing behind.
    const ToolRun run = RunTool({"ledger", "report", dir.File("good.jsonl"), "-o", dir.File("no/such/report.html")});
    EXPECT_EQ(run.code, kExitFailed);
    EXPECT_NE(run.err.find("error: cannot write the report"), std::string::npos) << run.err;
#ifndef _WIN32
    // A device is written to, never renamed over (as root that would put a
    // file where /dev/null was); a full one is a failure, not "wrote".
    const struct {
        const char* device;
        int code;
    } devices[] = {{"/dev/null", kExitOk}, {"/dev/full", kExitFailed}};
    for (const auto& d : devices) {
        SCOPED_TRACE(d.device);
        // /dev/null takes whatever is written and /dev/full fails each write for want of space, so
        // the first run must succeed and the second fail. Afterwards the path must still be a
        // character device, which a page renamed over it would not be.
        const ToolRun toDevice = RunTool({"ledger", "report", dir.File("good.jsonl"), "-o", d.device});
        EXPECT_EQ(toDevice.code, d.code) << toDevice.err;
        EXPECT_TRUE(std::filesystem::is_character_file(d.device));
        EXPECT_FALSE(std::filesystem::exists(std::string(d.device) + ".part"));
    }
    // The page given the name of one of its own ledgers, or of a link to one:
    // the ledger is the record of what was done and is never replaced.
    std::filesystem::create_symlink(dir.File("good.jsonl"), dir.File("link.jsonl"));
#endif
    const std::string ledgerBefore = ReadFile(dir.File("good.jsonl"));
    // These are spellings of one file. Comparing paths as text would catch the first only; the
    // link and the ./ form have to be resolved to the file they name. The message gives the ledger
    // as it was named among the inputs.
    for (const std::string& page : std::vector<std::string>{dir.File("good.jsonl"),
#ifndef _WIN32
                                                            dir.File("link.jsonl"),
#endif
                                                            dir.File("./good.jsonl")}) {
        SCOPED_TRACE(page);
        const ToolRun onLedger = RunTool({"ledger", "report", dir.File("good.jsonl"), "-o", page});
        EXPECT_EQ(onLedger.code, kExitUsage);
        EXPECT_NE(onLedger.err.find("tolv-update: -o names the ledger " + dir.File("good.jsonl")), std::string::npos)
            << onLedger.err;
        EXPECT_EQ(ReadFile(dir.File("good.jsonl")), ledgerBefore);
    }
}

TEST(LedgerReport, OutsideTextIsShownAsTextNeverAsMarkup) {
    TempDir dir;
    const std::string hostile = "<script>alert(1)</script><img src=x onerror=alert(2)>";
    // The markup goes into the station, the error, a serial and, below, a location. The first
    // serial holds a quote and a closing bracket, which would end an attribute if it were put
    // there unescaped.
    std::vector<LedgerEntry> entries = {
        Insertion(hostile, 1, kShiftStart, 20s, "SN\"><b>1", "failed", hostile),
        Insertion("line-1", 2, kShiftStart + 1min, 20s, hostile, "updated"),
    };
    entries[1].location = hostile;
    WriteLedger(dir.File("ledger.jsonl"), entries);
    const Report report = MakeReport(dir, {dir.File("ledger.jsonl")});
    ASSERT_EQ(report.run.code, kExitOk) << report.run.err;
    // The search takes in the call behind the tag because the page has a script of its own. It has
    // no image or bold tag, so a hit on either could only come from the ledger.
    EXPECT_EQ(report.html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(report.html.find("<img"), std::string::npos);
    EXPECT_EQ(report.html.find("<b>"), std::string::npos);
    // Dropping or cutting the text would pass the searches above. Reading the cell back equal to
    // the input shows that it was kept whole.
    EXPECT_EQ(TableRows(report.html, "fail-error").at(0).at(0), hostile);
    const Rows ports = TableRows(report.html, "fpy-port");
    ASSERT_EQ(ports.size(), 2u);
    // An angle bracket sorts before the letter l, so the station made of markup has the first row
    // and line-1, whose port holds the markup, the second.
    EXPECT_EQ(ports[0][0], hostile);
    EXPECT_EQ(ports[1][1], hostile);
}

TEST(LedgerReport, AClockFarOffStillMakesAPageOfItsSize) {
    // A station whose clock was reset (1971) or set to the far future:
    // every hour between them would be a column.
    TempDir dir;
    const auto year = [](int y) { return Clock::time_point(std::chrono::sys_days{std::chrono::year{y} / 3 / 1}); };
    WriteLedger(dir.File("ledger.jsonl"), {Insertion("line-1", 1, year(1971), 20s, "SN1", "updated"),
                                           Insertion("line-1", 2, kShiftStart, 20s, "SN2", "updated"),
                                           Insertion("line-1", 3, year(2199), 20s, "SN3", "failed", kRare)});
    const Report report = MakeReport(dir, {dir.File("ledger.jsonl")});
    ASSERT_EQ(report.run.code, kExitOk) << report.run.err;
    const Rows hours = TableRows(report.html, "hourly");
    // Three records in three distant hours give three rows. The empty hours between 1971 and 2199,
    // about two million, get none, and the size limit below fails if they appear elsewhere on the
    // page.
    ASSERT_EQ(hours.size(), 3u);
    EXPECT_EQ(hours[0][0], "1971-03-01 00:00");
    EXPECT_EQ(hours[2][0], "2199-03-01 00:00");
    EXPECT_LT(report.html.size(), 1'000'000u);
    EXPECT_EQ(report.html.find("Insertions per hour (UTC)"), std::string::npos);
}

#ifndef _WIN32
// Under Wine this takes minutes; what it proves is the same there.
TEST(LedgerReport, HalfAMillionRecordsAreCountedWhole) {
    TempDir dir;
    const std::string path = dir.File("years.jsonl");
    std::array<int, 16> perPort{};
    std::map<std::string, int> perDay;
    {
        // The stream ends with the enclosing braces, which flushes and closes the file before
        // MakeReport reads it. The lines come from LineFor and not from an open ledger, so prev
        // has to carry the chain by hand.
        std::ofstream out(path, std::ios::binary);
        std::string prev = kLedgerFirstPrev;
        for (int i = 0; i < 500'000; ++i) {
            const int port = i % 16 + 1;
            // Starts lie 5 s apart, so the records span about 29 days. Each has a serial of its
            // own, and the port table is expected to count each one. Failures fall at i = 7, 107
            // and so on, 5000 in all.
            LedgerEntry e = Insertion("line-9", port, kShiftStart + i * 5s, 21s, "SN" + std::to_string(i),
                                      i % 100 == 7 ? "failed" : "updated", i % 100 == 7 ? kRare : "");
            const std::string line = Ledger::LineFor(e, i + 1, prev);
            // A line ends with its hash, a quote and a brace, so the last 66 characters are the 64
            // digits and those two. This holds only while the hash is the last member; otherwise
            // the next record would get a wrong prev and the chain would break.
            prev = line.substr(line.size() - 66, 64);
            out << line << '\n';
            ++perPort[port - 1];
            ++perDay[Rfc3339Utc(e.ended).substr(0, 10)];
        }
    }
    const Report report = MakeReport(dir, {path});
    ASSERT_EQ(report.run.code, kExitOk) << report.run.err;
    EXPECT_EQ(Summary(report.html).at("Insertions counted"), "500000");
    std::map<std::string, int> days;
    // The first ten characters of a label are its date, so the sums come out by day however many
    // rows the table has for one.
    for (const auto& row : TableRows(report.html, "hourly")) days[row[0].substr(0, 10)] += std::stoi(row.back());
    EXPECT_EQ(days, perDay);
    const Rows ports = TableRows(report.html, "fpy-port");
    ASSERT_EQ(ports.size(), 16u);
    for (const auto& row : ports) {
        const int port = std::stoi(row[1].substr(2));
        EXPECT_EQ(row[2], std::to_string(perPort[port - 1])) << row[1];
    }
    EXPECT_EQ(TableRows(report.html, "fail-error").at(0), (std::vector<std::string>{kRare, "5000", "100.0"}));
}
#endif

#ifdef __linux__
// The page in a real browser, headless: it lays out every chart, and neither
// its script nor the browser's console says an error. TOLV_REPORT_SCREENSHOT
// names a file to keep the browser's picture of it in (the README's).
TEST(LedgerReport, OpensInABrowserWithEveryChartAndNoError) {
    TempDir dir;
    Tally tally;
    WriteLedger(dir.File("line-1.jsonl"), Shift("line-1", 8, tally));
    WriteLedger(dir.File("line-2.jsonl"), Shift("line-2", 3, tally));
    const Report report = MakeReport(dir, {dir.File("line-1.jsonl"), dir.File("line-2.jsonl")});
    ASSERT_EQ(report.run.code, kExitOk) << report.run.err;
    ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0) << "chromium is missing: scripts/install-deps check";
    // timeout ends a browser that hangs, and the command then returns an error. Chromium refuses
    // to start as root with its sandbox on, hence --no-sandbox. The profile lies in the test's own
    // folder, away from the user's, and the logging option sends console messages to stderr, which
    // the first run keeps in the file log.
    const std::string browser =
        "timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
        "--user-data-dir=" +
        dir.File("profile") + " --enable-logging=stderr --v=0 ";
    const std::string url = "file://" + dir.File("report.html");
    ASSERT_EQ(std::system((browser + "--dump-dom " + url + " >" + dir.File("dom") + " 2>" + dir.File("log")).c_str()),
              0)
        << ReadFile(dir.File("log"));
    const std::string dom = ReadFile(dir.File("dom"));
    std::size_t figures = 0;
    for (std::size_t at = 0; (at = report.html.find("<div class=\"fig\">", at)) != std::string::npos; ++at) ++figures;
    EXPECT_GE(figures, 8u);
    const std::string charts = std::to_string(figures);
    // The charts drawn must equal the frames counted in the page as written, and the errors must
    // be empty. With 9 frames and 8 drawn the text is not found.
    EXPECT_NE(dom.find("data-charts=\"" + charts + "\" data-drawn=\"" + charts + "\" data-errors=\"\""),
              std::string::npos)
        << dom.substr(0, 600);
    // The browser writes what the page's console said as CONSOLE lines.
    for (const std::string& line : test::Lines(ReadFile(dir.File("log")))) {
        EXPECT_EQ(line.find("CONSOLE"), std::string::npos) << line;
    }
    ASSERT_EQ(std::system((browser + "--window-size=1400,3200 --screenshot=" + dir.File("report.png") + " " + url +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string png = ReadFile(dir.File("report.png"));
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (const char* keep = std::getenv("TOLV_REPORT_SCREENSHOT")) WriteFile(keep, png);
}
#endif

}  // namespace
}  // namespace tolv::cli
