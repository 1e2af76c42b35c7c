// The station's settings, read by every station front end with the command
// line's limits: what is taken, what is refused and in which words, and how
// station.ini and the command line add up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/station_settings.h"
#include "support/temp_name.h"

namespace tolv::test {
namespace {

namespace fs = std::filesystem;

// What a setting's refusal says; empty when it was taken. Every refusal is
// the person's to mend.
std::string Said(const Status& status) {
    // A Status tests true when the setting was taken, so the empty text returned here is what the
    // tables below compare with an empty problem.
    if (status) return {};
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // so only compile in void functions. A wrong kind fails the test, yet the text is still
    // returned and compared.
    EXPECT_EQ(status.Err().kind, FailureKind::Usage) << status.Err().text;
    return status.Err().text;
}

// Runs a table of argument lists through ParseStationCommandLine and compares the whole message,
// so a change of wording fails here as much as a change of limit. The numeric limits are tried on
// both sides: 1 and 1000 jobs are taken, 0 and 1001 are not.
TEST(StationSettings, TheCommandLinesLimitsForEveryFrontEnd) {
    struct Case {
        // One element per argument as the shell would pass it: "--jobs", "1" is two elements and
        // "--jobs=1000" is one, and both spellings must work. A case needs at least one element,
        // since the loop calls front() on the list.
        std::vector<std::string> arguments;
        std::string problem;  // empty: taken
    } const cases[] = {
        {{"--jobs", "1"}, ""},
        {{"--jobs=1000"}, ""},
        {{"--jobs", "0"}, "--jobs must be a whole number from 1 to 1000, got '0'"},
        {{"--jobs", "1001"}, "--jobs must be a whole number from 1 to 1000, got '1001'"},
        {{"--jobs", "2x"}, "--jobs must be a whole number from 1 to 1000, got '2x'"},
        {{"--jobs", ""}, "--jobs must be a whole number from 1 to 1000, got ''"},
        {{"--reboot-timeout", "0"}, ""},
        {{"--reboot-timeout=86400"}, ""},
        {{"--reboot-timeout", "86401"}, "--reboot-timeout must be a number of seconds from 0 to 86400, got '86401'"},
        {{"--reboot-timeout", "-1"}, "--reboot-timeout must be a number of seconds from 0 to 86400, got '-1'"},
        {{"--reboot-timeout", "nan"}, "--reboot-timeout must be a number of seconds from 0 to 86400, got 'nan'"},
        {{"--ledger="}, "--ledger needs a file name"},
        {{"--ledger"}, "--ledger needs a value"},
        {{"--port", ""}, "--port needs a location, as `tolv-update list` shows it"},
        {{"--port", "1-1", "--port", "1-2"}, ""},
        {{"--port", "1-1", "--port=1-1"}, "--port names the location 1-1 twice"},
        {{"--name="}, ""},
        {{"--simulate", "at=1"}, "unknown argument: --simulate"},
        {{"extra"}, "unknown argument: extra"},
        {{"--help=1"}, "--help takes no value"},
        {{"--ledger", "a.jsonl", "--central", "host=db dbname=line"}, ""},
        {{"--ledger=a.jsonl", "--central=postgresql://station@db/line?sslmode=require"}, ""},
        {{"--ledger", "a.jsonl", "--central="}, "--central needs a connection string, such as \"host=db dbname=line\""},
        {{"--ledger", "a.jsonl", "--central"}, "--central needs a value"},
        {{"--central", "host=db"}, "the central database needs a ledger: its records are what is sent (give --ledger)"},
        {{"--help", "--central", "host=db"}, ""},
        // A password would show in the process list: ~/.pgpass holds it.
        {{"--ledger", "a", "--central", "host=db password=x"},
         "--central must not hold a password (it would show in the process list): put it in ~/.pgpass"},
        {{"--ledger", "a", "--central", "host=db PassWord =x"},
         "--central must not hold a password (it would show in the process list): put it in ~/.pgpass"},
        {{"--ledger", "a", "--central", "postgresql://station:x@db/line"},
         "--central must not hold a password (it would show in the process list): put it in ~/.pgpass"},
        {{"--ledger", "a", "--central", "postgres://db/line?user=s&password=x"},
         "--central must not hold a password (it would show in the process list): put it in ~/.pgpass"},
        {{"--ledger", "a", "--central", "host=db user=passwordless"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        // A fresh line for each case, because ports add up within a line: a location left from an
        // earlier case could count as named twice.
        StationCommandLine line;
        EXPECT_EQ(Said(ParseStationCommandLine(c.arguments, false, line)), c.problem);
    }
}

// Reads a good file and then arguments into the same settings, in that order, so that the
// arguments win. After that come files that must be refused and a file that does not exist.
TEST(StationSettings, TheFileFirstThenTheCommandLine) {
    const fs::path dir = tolv::test::UniqueTempPath("tolv-settings");
    fs::create_directories(dir);
    const std::string path = (dir / "station.ini").string();
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read straight away. Each call replaces the former content. Binary mode keeps the line
    // ends exactly as given, on Windows too.
    auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };

    // One text for many forms: a comment line, a section, spaces around the equals sign, a line
    // ending in \r\n, a quoted value with a space, and a value with equals signs of its own.
    write(
        "; the line's station\n[General]\nledger = /var/lib/a.jsonl\nports=1-1 1-2\r\nname=\"line 3\"\njobs=4\n"
        "reboot-timeout=12.5\ncentral = host=db dbname=line\n");
    StationCommandLine line;
    // ASSERT, since the checks below mean nothing if the file was not taken.
    ASSERT_EQ(Said(ReadStationIni(path, line.settings)), "");
    EXPECT_EQ(line.settings.ledger, "/var/lib/a.jsonl");
    EXPECT_EQ(line.settings.ports, (std::vector<std::string>{"1-1", "1-2"}));
    EXPECT_EQ(line.settings.name, "line 3");
    EXPECT_EQ(line.settings.jobs, 4u);
    // An exact comparison is fine here, as 12.5 has an exact binary form.
    EXPECT_EQ(line.settings.rebootTimeoutSeconds, 12.5);
    // Only the first equals sign parts name from value; the later ones belong to the connection
    // string.
    EXPECT_EQ(line.settings.central, "host=db dbname=line");
    // The command line's ports replace the file's and add up.
    ASSERT_EQ(Said(ParseStationCommandLine({"--port", "2-1", "--port=2-2", "--jobs", "2"}, false, line)), "");
    EXPECT_EQ(line.settings.ports, (std::vector<std::string>{"2-1", "2-2"}));
    // The file's 4 gives way to the argument's 2, while the ledger, which no argument named, keeps
    // the file's value.
    EXPECT_EQ(line.settings.jobs, 2u);
    EXPECT_EQ(line.settings.ledger, "/var/lib/a.jsonl");

    const struct {
        const char* text;
        // The message starts with the file's path. A key under [General] is named plainly, one
        // under another section with the section in front, as in 'Window/jobs'.
        std::string problem;
    } bad[] = {
        {"jobs=many\n", path + ": jobs must be a whole number from 1 to 1000, got 'many'"},
        {"jobs=0\n", path + ": jobs must be a whole number from 1 to 1000, got '0'"},
        {"reboot-timeout=-2\n", path + ": reboot-timeout must be a number of seconds from 0 to 86400, got '-2'"},
        {"colour=red\n", path + ": unknown setting 'colour'"},
        {"[Window]\njobs=2\n", path + ": unknown setting 'Window/jobs'"},
        {"jobs\n", path + ": line 1 is not a setting"},
        {"ports=1-1 1-2 1-1\njobs=2\n", path + ": ports names the location 1-1 twice"},
        {"central=host=db password=x\njobs=2\n",
         path + ": central must not hold a password (it would show in the process list): put it in ~/.pgpass"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        write(b.text);
        StationSettings settings;
        // No file in the table sets 7, so a changed value shows. In the ports and central cases a
        // good jobs=2 follows the bad line, and a reader that applied lines as it went on would
        // leave 2.
        settings.jobs = 7;
        EXPECT_EQ(Said(ReadStationIni(path, settings)), b.problem);
        EXPECT_EQ(settings.jobs, 7u) << "a file with a bad line changes nothing";
    }
    StationSettings none;
    // A missing station.ini is no error: a station can run on its command line alone.
    EXPECT_EQ(Said(ReadStationIni((dir / "missing.ini").string(), none)), "");
    // With an error_code remove_all reports failure instead of throwing, so a folder that cannot
    // be deleted does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tolv::test
