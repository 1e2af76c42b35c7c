// The line's report over the central database is the report over the
// stations' own ledgers: the same records pushed, the same page but for the
// lines that name where they were read.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/common/exit_codes.h"
#include "cli_tool.h"
#include "ledger_report_fixture.h"
#include "support/pg_server.h"

namespace tolv::cli {
namespace {

using namespace test;

// The page without the lines that name its sources.
std::string WithoutSources(const std::string& html) {
    std::istringstream in(html);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        // getline takes the line end off and each kept line gets one back, so a page with and one
        // without a final line end compare equal. The whole line goes, with anything else that
        // stands on it.
        if (line.find("<li class=\"source\">") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

// The text of each source item in page order, left as escaped in the HTML.
std::vector<std::string> Sources(const std::string& html) {
    std::vector<std::string> sources;
    // The step of one moves past the match just handled; without it the same item would be found
    // forever.
    for (std::size_t at = 0; (at = html.find("<li class=\"source\">", at)) != std::string::npos; ++at) {
        // 19 is the length of the opening tag searched for above.
        const std::size_t start = at + 19;
        sources.push_back(html.substr(start, html.find("</li>", start) - start));
    }
    return sources;
}

TEST(CentralReport, TheSameReportAsOverTheStationsOwnLedgers) {
    Result<tolv::test::PgDatabase> database = tolv::test::NewPgDatabase();
    ASSERT_TRUE(database) << database.Err().text;
    const std::string conninfo = database.Value().server->ConnInfo(database.Value().name);

    TempDir dir;
    // Shift needs a tally to fill, but nothing here reads it: the local report is the expected
    // value.
    Tally tally;
    const std::string one = dir.File("line-1.jsonl");
    const std::string two = dir.File("line-2.jsonl");
    WriteLedger(one, Shift("line-1", 3, tally));
    // Both shifts start at 06:00 and overlap; this one has 2 * 10 * 16 = 320 units, besides the
    // second tries of failed ones.
    WriteLedger(two, Shift("line-2", 2, tally));
    ASSERT_EQ(RunTool({"ledger", "init-central", conninfo}).code, kExitOk);
    for (const std::string& file : {one, two}) {
        const ToolRun pushed = RunTool({"ledger", "push", file, "--central", conninfo});
        ASSERT_EQ(pushed.code, kExitOk) << pushed.err;
    }

    struct Case {
        const char* name;
        std::vector<std::string> local;
        std::vector<std::string> central;
        // Left empty, the sources are not compared.
        std::vector<std::string> centralSources;
    };
    // In the second case the database still holds both stations, so --station must leave out
    // line-1, and the period cuts into the shift at both ends.
    const std::vector<Case> cases = {
        {"every station",
         {one, two},
         {"--central", conninfo},
         {"central database, station line-1: chain intact, " + std::to_string(Lines(ReadFile(one)).size()) + " records",
          "central database, station line-2: chain intact, " + std::to_string(Lines(ReadFile(two)).size()) +
              " records"}},
        {"one station, one period",
         {two, "--since", "2026-12-16T06:30Z", "--until", "2026-12-16T07:15Z"},
         {"--central", conninfo, "--station", "line-2", "--since", "2026-12-16T06:30Z", "--until", "2026-12-16T07:15Z"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Report local = MakeReport(dir, c.local);
        ASSERT_EQ(local.run.code, kExitOk) << local.run.err;
        // Overwrites the page of the local run, whose text is already held in local.html.
        const Report central = MakeReport(dir, c.central);
        ASSERT_EQ(central.run.code, kExitOk) << central.run.err;
        EXPECT_EQ(WithoutSources(central.html), WithoutSources(local.html));
        // Two reports that counted nothing would also be equal.
        EXPECT_NE(Summary(central.html).at("Insertions counted"), "0");
        if (!c.centralSources.empty()) {
            EXPECT_EQ(Sources(central.html), c.centralSources);
        }
    }

    const Report unknown = MakeReport(dir, {"--central", conninfo, "--station", "line-9"});
    EXPECT_EQ(unknown.run.code, kExitFailed);
    EXPECT_NE(unknown.run.err.find("error: the central database holds no records of station 'line-9'"),
              std::string::npos)
        << unknown.run.err;
    // MakeReport removes the page of the run before, so text here could only come from the failed
    // run.
    EXPECT_TRUE(unknown.html.empty());
}

}  // namespace
}  // namespace tolv::cli
