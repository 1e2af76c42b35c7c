// The ledger's file as a production line treats it: files that are no
// ledger, a ledger whose file is taken away under the station, a chain whose
// end is proven against what a caller kept, and a ledger read a piece at a
// time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/exit_codes.h"
#include "cli_tool.h"
#include "session/ledger.h"

namespace tolv::cli {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::ToolRun;
using test::WriteFile;

LedgerEntry Entry(int i) { return test::SampleLedgerEntry(i); }

// A ledger of `n` records made by the ledger itself; its lines.
std::vector<std::string> MadeLedger(const std::string& path, int n) {
    // The ASSERT macros return without a value, so they cannot stand in a function that returns
    // one. A failed Open is therefore only noted, the loop's condition keeps it from being used,
    // and the callers check the number of lines before they index them.
    Result<Ledger::Opened> opened = Ledger::Open(path);
    EXPECT_TRUE(opened) << opened.Err().text;
    for (int i = 0; i < n && opened; ++i) {
        const Status appended = opened->ledger->Append(Entry(i));
        EXPECT_TRUE(appended) << appended.Err().text;
    }
    return test::Lines(ReadFile(path));
}

// Each line gets a newline, whether or not the file's last one had it. The count must not exceed
// the number of lines, as the index is not checked.
std::string Joined(const std::vector<std::string>& lines, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += lines[i] + "\n";
    return text;
}

std::string HashOf(const std::string& line) { return nlohmann::json::parse(line)["hash"]; }

// A last line without a newline is what most cases turn on. The start of the record due next is
// cut and reported as torn, and a whole record that chains is kept. Text that cannot be such a
// start, or a whole record numbered 1 where 2 is due, makes Open refuse the file.
TEST(Ledger, OnlyWhatAKilledStationLeavesIsCutAnythingElseIsRefusedAndLeftAsItWas) {
    std::string binary;
    // These 100 KiB hold each byte value but the newline, whose place a zero byte takes. The whole
    // is thus one unfinished line, like a torn record, and only its content tells the two apart.
    for (int i = 0; i < 100 * 1024; ++i) binary += static_cast<char>(i % 256 == '\n' ? 0 : i % 256);
    struct Case {
        const char* name;
        std::function<std::string(const std::vector<std::string>&)> text;  // from a ledger of two records
        const char* refused;                                               // the start of the error; nullptr: opened
        std::size_t records;                                               // kept when opened
        bool torn;                                                         // a torn last line said
    } const cases[] = {
        {"a text without a newline", [](auto&) { return std::string("shopping list"); },
         "line 1: it is not a ledger record", 0, false},
        {"a binary file without a newline", [&](auto&) { return binary; }, "line 1: it is not a ledger record", 0,
         false},
        {"a line that is no record, once written after records",
         [](auto& lines) { return Joined(lines, 2) + "operator's note"; }, "line 3: it is not a ledger record", 0,
         false},
        {"a line far longer than a record", [](auto&) { return "{\"seq\":1," + std::string(3 << 20, 'x'); },
         "line 1: it is not a ledger record (it is longer than any record)", 0, false},
        {"a whole record that does not chain, without its newline",
         [](auto& lines) { return Joined(lines, 1) + lines[0]; }, "line 2: its sequence number is 1", 0, false},
        {"the first record cut short", [](auto& lines) { return lines[0].substr(0, 40); }, nullptr, 0, true},
        {"the third record cut short", [](auto& lines) { return Joined(lines, 2) + "{\"seq\":3,\"ti"; }, nullptr, 2,
         true},
        {"a record without its newline", [](auto& lines) { return Joined(lines, 1) + lines[1]; }, nullptr, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("ledger.jsonl");
        const std::vector<std::string> lines = MadeLedger(path, 2);
        ASSERT_EQ(lines.size(), 2u);
        const std::string text = c.text(lines);
        WriteFile(path, text);
        Result<Ledger::Opened> opened = Ledger::Open(path);
        if (c.refused != nullptr) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.Err().text.rfind(c.refused, 0), 0u) << opened.Err().text;
            // A failure prints this short message. EXPECT_EQ would print both texts, and in one
            // case they are three megabytes long.
            EXPECT_TRUE(ReadFile(path) == text) << "the file was changed";
            continue;
        }
        ASSERT_TRUE(opened) << opened.Err().text;
        EXPECT_EQ(opened->records, c.records);
        EXPECT_EQ(!opened->torn.empty(), c.torn);
        // The file must now be exactly the records kept, each with its newline. Opening has thus
        // removed a torn rest, and where a whole record lacked only its newline, opening has added
        // it.
        EXPECT_EQ(ReadFile(path), Joined(lines, c.records));
    }
}

TEST(Ledger, AFileNoLongerAtItsPathTakesNoRecordAndNoDevice) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> takeAway;
        const char* why;
    } const cases[] = {
        {"removed", [](const std::string& path) { fs::remove(path); },
         "it was removed or renamed (its path names nothing now)"},
        {"renamed", [](const std::string& path) { fs::rename(path, path + ".1"); },
         "it was removed or renamed (its path names nothing now)"},
        {"rotated: renamed, a new file at its path",
         [](const std::string& path) {
             fs::rename(path, path + ".1");
             WriteFile(path, "");
         },
         "it was renamed or replaced (its path names another file now)"},
        {"replaced by a copy",
         [](const std::string& path) {
             // The copy has the same bytes at the same path, so its content would show no
             // difference. The ledger has to notice that the path leads to another file than the
             // one it opened.
             fs::copy_file(path, path + ".copy");
             fs::rename(path + ".copy", path);
         },
         "it was renamed or replaced (its path names another file now)"},
        {"written by another program",
         [](const std::string& path) { std::ofstream(path, std::ios::app) << "a note\n"; },
         "another program changed it"},
        {"emptied by another program", [](const std::string& path) { std::ofstream(path, std::ios::trunc); },
         "another program changed it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("ledger.jsonl");
        Result<Ledger::Opened> opened = Ledger::Open(path);
        ASSERT_TRUE(opened) << opened.Err().text;
        Ledger& ledger = *opened->ledger;
        ASSERT_TRUE(ledger.ReadyForNext());
        ASSERT_TRUE(ledger.Append(Entry(1)));
#ifdef _WIN32
        const std::string before = ReadFile(path);
        // The system keeps a file we hold from being removed, renamed or
        // written: the ledger goes on.
        try {
            // remove and rename throw when the system refuses them, while a stream that cannot
            // open the file fails quietly. Either way the file must be unchanged and the ledger
            // must go on taking records.
            c.takeAway(path);
        } catch (const fs::filesystem_error&) {
        }
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_TRUE(ledger.ReadyForNext());
        EXPECT_TRUE(ledger.Append(Entry(2)));
#else
        c.takeAway(path);
        // Read after the case has done its work and before the ledger is asked, so that a note or
        // a new file made by the case belongs to what is compared. A path that names nothing
        // counts as empty text, before and after.
        const std::string there = fs::exists(path) ? ReadFile(path) : "";
        const std::string moved = fs::exists(path + ".1") ? ReadFile(path + ".1") : "";

        const Status ready = ledger.ReadyForNext();
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.Err().text.rfind(c.why, 0), 0u) << ready.Err().text;
        // Append is called although ReadyForNext has just refused, because it must check for
        // itself: the file can be taken away between the two calls. The count then stays at the 1
        // record written before.
        const Status appended = ledger.Append(Entry(2));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.Err().text.rfind(c.why, 0), 0u) << appended.Err().text;
        EXPECT_EQ(ledger.Records(), 1u);
        // What the station says on stderr is the record it would have been.
        EXPECT_EQ(nlohmann::json::parse(ledger.Pending(Entry(2)))["seq"], 2);
        // Nothing went anywhere.
        EXPECT_EQ(fs::exists(path) ? ReadFile(path) : "", there);
        EXPECT_EQ(fs::exists(path + ".1") ? ReadFile(path + ".1") : "", moved);
#endif
    }
}

// Records cut from the end leave a chain that is whole in itself, since a record holds the hash of
// the one before it and nothing of the one after. So 3 of 4 records pass when nothing was kept,
// and only a number or a hash held outside the file shows the loss.
TEST(Ledger, VerifyProvesTheEndThatWasKept) {
    TempDir dir;
    const std::string made = dir.File("made.jsonl");
    const std::vector<std::string> lines = MadeLedger(made, 4);
    ASSERT_EQ(lines.size(), 4u);
    const std::string h2 = HashOf(lines[1]), h3 = HashOf(lines[2]), h4 = HashOf(lines[3]);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> kept;
        int code;
        const char* said;
    } const cases[] = {
        {"the end kept",
         Joined(lines, 4),
         {"--records", "4", "--last-hash", h4},
         kExitOk,
         "intact, 4 records, 4 updated; it holds the end that was kept"},
        {"an earlier end kept", Joined(lines, 4), {"--records", "2", "--last-hash", h2}, kExitOk, "intact, 4 records"},
        {"a hash kept alone, in upper case",
         Joined(lines, 4),
         {"--last-hash",
          [&] {
              std::string upper = h3;
              // toupper is undefined for a negative char, hence the cast to unsigned char. Digits
              // stay and the letters a to f change, so the hash has the same value and must still
              // be found.
              for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
              return upper;
          }()},
         kExitOk,
         "intact, 4 records"},
        {"the last record removed, its number kept",
         Joined(lines, 3),
         {"--records", "4"},
         kExitFailed,
         "line 4: record 4 is missing: the ledger ends at record 3"},
        {"the last record removed, its hash kept",
         Joined(lines, 3),
         {"--last-hash", h4},
         kExitFailed,
         "line 4: no record has the kept hash"},
        {"two records removed",
         Joined(lines, 2),
         {"--records", "4", "--last-hash", h4},
         kExitFailed,
         "line 3: record 4 is missing"},
        {"the kept number with another record's hash",
         Joined(lines, 4),
         {"--records", "2", "--last-hash", h3},
         kExitFailed,
         "line 2: record 2 is not the one kept"},
        {"nothing kept, the last record removed: nothing shows", Joined(lines, 3), {}, kExitOk, "intact, 3 records"},
        {"a record without its newline, as a station keeps it",
         Joined(lines, 3) + lines[3],
         {"--records", "4"},
         kExitOk,
         "intact, 4 records, 4 updated; the last one has no newline after it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("ledger.jsonl");
        WriteFile(path, c.text);
        std::vector<std::string> args = {"ledger", "verify", path};
        args.insert(args.end(), c.kept.begin(), c.kept.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
        args.push_back("--json");
        const nlohmann::json json = nlohmann::json::parse(RunTool(args).out);
        EXPECT_EQ(json["intact"], c.code == kExitOk);
        if (c.code == kExitOk) {
            EXPECT_EQ(json["last_hash"], HashOf(test::Lines(c.text).back()));
        }
    }
    for (const char* bad : {"abc", "0123", "not hex at all, but sixty-four characters long, for the length's sake"}) {
        SCOPED_TRACE(bad);
        // The ledger named here is intact, so the usage error can come only from the hash.
        const ToolRun run = RunTool({"ledger", "verify", made, "--last-hash", bad});
        EXPECT_EQ(run.code, kExitUsage);
        EXPECT_NE(run.err.find("--last-hash needs the 64 hex digits of a record's hash"), std::string::npos) << run.err;
    }
}

TEST(Ledger, ReadInPiecesItGivesTheVerdictOfTheWhole) {
    TempDir dir;
    const std::vector<std::string> lines = MadeLedger(dir.File("made.jsonl"), 5);
    ASSERT_EQ(lines.size(), 5u);
    std::string changed = Joined(lines, 5);
    // One letter changes and the length stays, so the record is still JSON but no longer fits its
    // hash. One of the five records must contain SN-3, since the result of find is used as an
    // index unchecked.
    changed[changed.find("SN-3")] = 'X';
    const std::string texts[] = {
        Joined(lines, 5),
        changed,
        Joined(lines, 4) + lines[4].substr(0, 100),
        Joined(lines, 4) + lines[4],
        Joined(lines, 2) + "\n" + Joined(lines, 5),
        "",
    };
    for (const std::string& text : texts) {
        // The check of the whole text is the measure for the pieces. The kept end is the fifth
        // record's, so a text without it, such as the empty one, is compared in its failure too,
        // down to the words of the problem.
        const LedgerCheck whole = CheckLedger(text, LedgerKept{5, HashOf(lines[4])});
        // Pieces of 1 byte cut between all neighbouring characters. With 7 and 600 the cuts fall
        // at shifting places, so a line can begin in one piece and end in a later one.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{600}}) {
            SCOPED_TRACE(whole.problem + ", pieces of " + std::to_string(piece));
            std::vector<std::string> seen;
            LedgerChecker checker(LedgerKept{5, HashOf(lines[4])},
                                  [&seen](std::string_view line) { seen.emplace_back(line); });
            // substr shortens the last piece to what is left. For the empty text the loop does not
            // run, and Finish must give its verdict with nothing fed.
            for (std::size_t at = 0; at < text.size(); at += piece)
                checker.Feed(std::string_view(text).substr(at, piece));
            const LedgerCheck pieces = checker.Finish();
            EXPECT_EQ(pieces.intact, whole.intact);
            EXPECT_EQ(pieces.records, whole.records);
            EXPECT_EQ(pieces.badLine, whole.badLine);
            EXPECT_EQ(pieces.problem, whole.problem);
            EXPECT_EQ(pieces.tornLast, whole.tornLast);
            EXPECT_EQ(pieces.torn, whole.torn);
            EXPECT_EQ(pieces.intactBytes, whole.intactBytes);
            EXPECT_EQ(pieces.lastHash, whole.lastHash);
            EXPECT_EQ(pieces.results, whole.results);
            // The CSV sees every line, past a fault too.
            std::vector<std::string> expected = test::Lines(text);
            EXPECT_EQ(seen, expected);
        }
    }
}

// What is read of a line, as the report counts it: the record's own
// members only (not those of a value nested in one), the last of a member
// given twice, a member of another type as absent, and nothing of the line
// before (the fields' room serves every line), whether the chain's check
// read the line for itself or read it only for the report (past a fault, or
// where the line's end shows it is no record).
std::string Described(const LedgerFields& f) {
    // The fields become one text that names only what is present, so a value left over from the
    // line before would show as extra words. For a line that is no JSON object the other fields
    // are not looked at.
    if (!f.json) return "not JSON";
    if (!f.object) return "not an object";
    // The flag decides which field is shown: 1 gives "seq 1", -3 gives "seq -3 (not unsigned)",
    // and a missing or quoted number gives "none".
    std::string d = "seq " + (f.seqUnsigned ? std::to_string(f.seq) : f.seqText + " (not unsigned)");
    const auto text = [&d](const char* name, bool has, const std::string& value) {
        if (has) d += std::string(", ") + name + " " + value;
    };
    text("time", f.hasTime, f.time);
    text("result", f.hasResult, f.result);
    d += f.hasPrev ? ", prev" : "";
    d += f.hasHash ? ", hash" : "";
    // These eight have no flag of their own here: empty text stands for absent, so a location
    // given as "" is not listed.
    for (const auto& [name, value] :
         {std::pair{"station", &f.station}, std::pair{"location", &f.location}, std::pair{"serial", &f.serial},
          std::pair{"before", &f.before}, std::pair{"after", &f.after}, std::pair{"image", &f.imageId},
          std::pair{"sha", &f.sha}, std::pair{"error", &f.error}}) {
        text(name, !value->empty(), *value);
    }
    if (f.durationMs) d += ", duration " + std::to_string(*f.durationMs);
    return d;
}

TEST(Ledger, ALineIsReadAsItsRecordsOwnMembersAndNothingOfTheLineBefore) {
    using namespace std::chrono;
    const auto at = sys_days{year{2026} / 12 / 16} + hours(2) + minutes(5) + seconds(9);
    // This record fills most of the fields and the bare one after it only a few, so a value
    // carried over would be seen in the second. The time written is the end: 02:05:09 plus 1500 ms
    // gives 02:05:10.500. The version 0x0203 is written 2.03.
    LedgerEntry failed;
    failed.station = "s1";
    failed.location = "1-2";
    failed.serial = "SN-9";
    failed.kind = 2;
    failed.before = 0x0203;
    failed.imageId = 4;
    failed.imageSha256 = "ab";
    failed.result = "failed";
    failed.error = "boom";
    failed.started = at;
    failed.ended = at + milliseconds(1500);
    LedgerEntry bare;
    bare.station = "s1";
    bare.result = "updated";
    bare.started = bare.ended = at;
    const std::string first = Ledger::LineFor(failed, 1, kLedgerFirstPrev);
    const std::string second = Ledger::LineFor(bare, 2, HashOf(first));
    // A member given twice counts by its last value, even one of the wrong type: result "failed"
    // and then 7 is absent, as is duration 5 and then 1.5. 18446744073709551615, the largest
    // unsigned 64-bit number, is kept as seq but absent as a duration. Image -1 and duration -4
    // are kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {first,
         "seq 1, time 2026-12-16T02:05:10.500Z, result failed, prev, hash, station s1, location 1-2, serial SN-9, "
         "before 2.03, image 4, sha ab, error boom, duration 1500"},
        {second, "seq 2, time 2026-12-16T02:05:09.000Z, result updated, prev, hash, station s1, duration 0"},
        {R"({"seq":{"seq":3},"result":["updated"],"time":{"time":"x"},"n":{"hash":"h"},"serial":5,"prev":null})",
         "seq none (not unsigned)"},
        {R"({"seq":1,"seq":"2","result":"failed","result":7,"time":"t","duration_ms":5,"duration_ms":1.5,)"
         R"("image_id":2.0,"image_id":"3","error":"e","hash":null})",
         "seq none (not unsigned), time t, hash, error e"},
        {R"({"seq":18446744073709551615,"duration_ms":18446744073709551615,"image_id":-1,"prev":"p"})",
         "seq 18446744073709551615, prev, image -1"},
        {R"({"seq":-3,"duration_ms":-4,"location":"","serial":"x"})", "seq -3 (not unsigned), serial x, duration -4"},
        {"[1,2]", "not an object"},
        {R"({"seq":1,"time":"t")", "not JSON"},
        {R"({"time":"t","result":"updated","hash":"h"})", "seq none (not unsigned), time t, result updated, hash"},
    };
    std::string text;
    // One object serves all the cases, and their order matters: the full record comes first, so
    // fields that were not cleared would give the sparse lines after it values that are not
    // theirs.
    LedgerFields fields;
    for (const auto& [line, expected] : cases) {
        ReadLedgerFields(line, fields);
        EXPECT_EQ(Described(fields), expected) << line;
        text += line + "\n";
    }
    std::vector<std::string> seen;
    LedgerChecker checker({}, [&seen](std::string_view, const LedgerFields& f) { seen.push_back(Described(f)); });
    checker.Feed(text);
    const LedgerCheck check = checker.Finish();
    EXPECT_EQ(check.records, 2u);
    EXPECT_EQ(check.badLine, 3u);
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].second) << cases[i].first;
}

}  // namespace
}  // namespace tolv::cli
