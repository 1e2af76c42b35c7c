/*
 * Writes ledgers of chosen length whose records are linked by hash, then measures the program on a
 * big and a small one. Station starts are timed by a fork and a pipe of its own, since memory must
 * be read at the moment the station reports that it waits; the verify and csv commands go through
 * the ordinary child runner. Each measurement is the median of three, and a failed one is handed
 * back at once for the caller to notice. The small ledger stands for the program's fixed cost, so
 * the difference between the two is what the ledger's size adds. Rows are added only when every
 * measurement has succeeded.
 */
#include "bench/ledger_bench.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>
#include <vector>

#include "bench/child_process.h"
#include "session/ledger.h"

namespace tolv::bench {

// Gives the file's size in bytes, or 0 when it could not be written. The callback fills in the
// fields that differ, before the line is made from them.
std::uint64_t WriteLedger(const std::string& path, std::size_t records,
                          const std::function<void(std::size_t seq, LedgerEntry& entry)>& vary) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // One entry serves for all records: what the callback sets for one is still there for the
    // next, unless it sets it again.
    LedgerEntry entry;
    entry.station = "line-3";
    entry.kind = 2;
    entry.before = 0x0203;
    entry.imageId = 2;
    entry.imageSha256 = std::string(64, 'a');
    // The first record has no predecessor, so it links to this fixed starting value.
    std::string prev = kLedgerFirstPrev;
    for (std::size_t seq = 1; seq <= records; ++seq) {
        vary(seq, entry);
        const std::string line = Ledger::LineFor(entry, seq, prev);
        // The next record links to the 64 characters that stand before the line's last two. In a
        // line of 400 characters that is 334 to 397. A change to how LineFor ends its lines has to
        // be followed here, or the chain breaks.
        prev = line.substr(line.size() - 66, 64);
        out << line << '\n';
    }
    // Closed before the size is asked for, so that buffered bytes are in the file and a failed
    // last write shows in the stream's state.
    out.close();
    struct stat st {};
    return out && ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// All records share the same times; only place and serial change. Record 1 is at 1-2 with
// TV-100001, record 15 at 1-16, and record 16 is back at 1-1. Up to 899999 records the serial
// keeps its six digits.
std::uint64_t MakeLedger(const std::string& path, std::size_t records) {
    const auto started = std::chrono::system_clock::now();
    return WriteLedger(path, records, [started](std::size_t seq, LedgerEntry& entry) {
        entry.after = 0x0205;
        entry.result = "updated";
        entry.started = started;
        entry.ended = started + std::chrono::milliseconds(2984);
        entry.location = "1-" + std::to_string(seq % 16 + 1);
        entry.serial = "TV-" + std::to_string(100000 + seq);
    });
}

ScratchFolder::ScratchFolder(const std::string& name) {
    std::string path = "/tmp/" + name + "-XXXXXX";
    // The path is kept only if the folder was really made.
    if (::mkdtemp(path.data()) != nullptr) path_ = path;
}

ScratchFolder::~ScratchFolder() {
    if (!Made()) return;
    // The files go first, as rmdir removes only an empty folder. A file whose name was not asked
    // for through File would keep the folder in place.
    for (const std::string& file : files_) std::remove(file.c_str());
    ::rmdir(path_.c_str());
}

// Creates nothing: it notes the path for the destructor and returns it.
std::string ScratchFolder::File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
}

// Three runs of the command-line program with these arguments. A run that fails, or has no peak
// memory, is returned as it is without further runs, so callers must check the result before using
// its figures.
ChildResult MedianRun(const Programs& programs, const std::vector<std::string>& args) {
    std::vector<std::string> argv{programs.cli};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<ChildResult> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(RunChild({argv, {}, false, programs.measured}));
        if (!runs.back().started || runs.back().exitCode != 0 || runs.back().peakRssMb < 0) return runs.back();
    }
    std::vector<double> wall, peak;
    for (const ChildResult& r : runs) {
        wall.push_back(r.wallMs);
        peak.push_back(r.peakRssMb);
    }
    // Wall time and peak are each a median of their own and may come from different runs; the
    // other fields are the first run's.
    ChildResult median = runs.front();
    median.wallMs = Median(wall);
    median.peakRssMb = Median(peak);
    return median;
}

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSection = "The station's ledger";
// Large enough that keeping even a few bytes per record would show: 8 bytes each come to 4 MB,
// well over the 1 MB allowed.
constexpr std::size_t kBig = 500'000;
constexpr std::size_t kSmall = 10;

// KB of a /proc/PID/status field.
double StatusKb(pid_t pid, const char* field) {
    // The process must still be there to be read. The field name is passed with its colon, and
    // atof skips the blanks after it and stops at the unit. A missing field gives -1, which the
    // caller's check for positive values turns down.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field));
    }
    return -1;
}

struct Start {
    // Set only when the station reported that it waits, both memory figures were read, and it then
    // ended with exit 0.
    bool ok = false;
    double ms = 0;      // from its start to "waiting for devices"
    double rssMb = 0;   // then
    double peakMb = 0;  // its high-water mark then
};

// `tolv-update station` on `ledger`, up to the line that says it waits for
// devices (the ledger is open and checked by then), then asked to end.
Start StartStation(const std::string& cli, const std::string& ledger) {
    Start start;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return start;
    // Taken before the fork, so the time includes creating the process and loading the program.
    const Clock::time_point begun = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return start;
    // In the child, stderr becomes the pipe the parent listens to and stdout is dropped. If the
    // program cannot be executed, the child leaves with 127, its end of the pipe closes and the
    // parent stops waiting.
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(pipeFds[0]);
        ::execl(cli.c_str(), cli.c_str(), "station", "--ledger", ledger.c_str(), "--name", "bench", "--simulate",
                "at=3600000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Collects everything said so far, because the awaited words may be split between two reads.
    std::string said;
    const Clock::time_point deadline = begun + std::chrono::seconds(120);
    while (said.find("is waiting for devices") == std::string::npos && Clock::now() < deadline) {
        pollfd p{pipeFds[0], POLLIN, 0};
        // A quiet second or an interrupted wait leads back to the loop's condition, so the
        // deadline is checked even if the station says nothing.
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // End of the pipe: the station has gone without saying that it waits, and ok stays false.
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    if (said.find("is waiting for devices") != std::string::npos) {
        start.ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
        // The kernel counts in units of 1024 bytes, the page in millions of bytes: 10000 kB become
        // 10.24 MB. Both figures are read before the signal below, while the station is idle.
        start.rssMb = StatusKb(pid, "VmRSS:") * 1024 / 1e6;
        start.peakMb = StatusKb(pid, "VmHWM:") * 1024 / 1e6;
        start.ok = start.rssMb > 0 && start.peakMb > 0;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
    // A station ended by the signal itself, without exiting on its own, counts as failed.
    start.ok = start.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return start;
}

// The median of three starts.
Start MedianStart(const std::string& cli, const std::string& ledger) {
    std::vector<Start> starts;
    for (int i = 0; i < 3; ++i) {
        starts.push_back(StartStation(cli, ledger));
        if (!starts.back().ok) return starts.back();
    }
    std::vector<double> ms, rss, peak;
    for (const Start& s : starts) {
        ms.push_back(s.ms);
        rss.push_back(s.rssMb);
        peak.push_back(s.peakMb);
    }
    // Each figure is its own median, in the order of the fields of Start.
    return {true, Median(ms), Median(rss), Median(peak)};
}

}  // namespace

bool AddLedgerFigures(FigurePage& page, const Programs& programs, std::string& error) {
    // Its destructor removes both ledgers on every way out of this function.
    ScratchFolder folder("tolv-ledger-bench");
    if (!folder.Made()) {
        error = "no folder for the ledgers";
        return false;
    }
    const std::string big = folder.File("big.jsonl");
    const std::string small = folder.File("small.jsonl");
    const std::uint64_t bigBytes = MakeLedger(big, kBig);
    if (bigBytes == 0 || MakeLedger(small, kSmall) == 0) {
        error = "the ledgers to measure could not be written in " + folder.Path();
        return false;
    }
    const std::string size = std::to_string(kBig) + " records, " + Fixed(bigBytes / 1e6, 0) + " MB";

    const Start bigStart = MedianStart(programs.cli, big);
    const Start smallStart = MedianStart(programs.cli, small);
    const ChildResult bigVerify = MedianRun(programs, {"ledger", "verify", big});
    const ChildResult smallVerify = MedianRun(programs, {"ledger", "verify", small});
    const ChildResult bigCsv = MedianRun(programs, {"ledger", "csv", big});
    const ChildResult smallCsv = MedianRun(programs, {"ledger", "csv", small});
    if (!bigStart.ok || !smallStart.ok) {
        error = "the station did not start on the ledgers to measure, or did not end with exit 0";
        return false;
    }
    // The same test by which MedianRun gives up early, so a failed run it returned is caught here,
    // before any row is added.
    for (const ChildResult* run : {&bigVerify, &smallVerify, &bigCsv, &smallCsv}) {
        if (!run->started || run->exitCode != 0 || run->peakRssMb < 0) {
            error =
                "`tolv-update ledger` failed on the ledgers to measure (exit " + std::to_string(run->exitCode) + ")";
            return false;
        }
    }

    page.Add(kSection,
             {"Station start on a ledger of " + size + ", to waiting for devices", "none set",
              Fixed(bigStart.ms / 1000.0, 2) + " s", Fixed(smallStart.ms, 0) + " ms (on a ledger of 10 records)",
              bigStart.ms / smallStart.ms, std::nullopt,
              "median of 3 starts of `tolv-update station --simulate`; the ledger is read once, a piece at "
              "a time, each record's digest, number and link checked"});
    // Can be negative when the big ledger's station happens to use less. The plus sign is added by
    // hand, as a negative number brings its own. With 9.6 MB against 9.1 the row shows +0.50 MB;
    // the goal is judged on this difference, not on the ratio.
    const double rssGrowth = bigStart.rssMb - smallStart.rssMb;
    page.Add(kSection, {"RSS of the waiting station on that ledger, against on a ledger of 10 records", "≤ +1 MB",
                        (rssGrowth >= 0 ? "+" : "") + Fixed(rssGrowth, 2) + " MB",
                        Fixed(smallStart.rssMb, 1) + " MB (on a ledger of 10 records)",
                        bigStart.rssMb / smallStart.rssMb, rssGrowth <= 1.0,
                        "VmRSS once it waits for devices; its peak (VmHWM) then: " + Fixed(bigStart.peakMb, 1) +
                            " MB against " + Fixed(smallStart.peakMb, 1) +
                            " MB: what is kept of a ledger is its last record's hash and number and the counts"});
    // Two rows for each command: wall time, which has no goal, and the growth in peak memory,
    // which does.
    for (const auto& [name, bigRun, smallRun] :
         {std::tuple{"verify", &bigVerify, &smallVerify}, std::tuple{"csv", &bigCsv, &smallCsv}}) {
        const double growth = bigRun->peakRssMb - smallRun->peakRssMb;
        page.Add(
            kSection,
            {"`tolv-update ledger " + std::string(name) + "` on that ledger: wall time", "none set",
             Fixed(bigRun->wallMs / 1000.0, 2) + " s", Fixed(smallRun->wallMs, 0) + " ms (on a ledger of 10 records)",
             bigRun->wallMs / smallRun->wallMs, std::nullopt,
             std::string("median of 3 runs") + (std::string(name) == "csv" ? ", the CSV to /dev/null" : "")});
        page.Add(kSection, {"`tolv-update ledger " + std::string(name) +
                                "` on that ledger: peak RSS, against on a "
                                "ledger of 10 records",
                            "≤ +1 MB", (growth >= 0 ? "+" : "") + Fixed(growth, 2) + " MB",
                            Fixed(smallRun->peakRssMb, 1) + " MB (on a ledger of 10 records)",
                            bigRun->peakRssMb / smallRun->peakRssMb, growth <= 1.0,
                            "ru_maxrss through tolv_measured, median of 3: the file is read a piece at a time and "
                            "each line is let go once checked (and written, for the CSV)"});
    }
    return true;
}

}  // namespace tolv::bench
