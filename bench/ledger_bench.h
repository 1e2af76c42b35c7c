// The station's ledger after years on a line: a station that starts on a
// ledger of 500,000 records, and `ledger verify` and `ledger csv` on it,
// each against the same on a ledger of 10 records. Reading a ledger keeps
// what its chain needs, not the file: the memory must not grow with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/figure_page.h"
#include "bench/program_figures.h"
#include "session/ledger.h"

namespace tolv::bench {

// Writes a ledger of `records` chained records as a station writes them
// (its lines made by the ledger itself, written at once rather than each
// with its own flush), `vary` setting what record `seq` (from 1) holds on
// top of a kind-2 device of station line-3 sent image 2 from release 2.3;
// its size in bytes, 0 when it could not be written.
std::uint64_t WriteLedger(const std::string& path, std::size_t records,
                          const std::function<void(std::size_t seq, LedgerEntry& entry)>& vary);
// One insertion after another, every unit a new serial number, every one
// updated to 2.5 in 2.984 s.
std::uint64_t MakeLedger(const std::string& path, std::size_t records);

// A folder of its own under /tmp for the files a run measures on, removed
// with them when it goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name);  // /tmp/NAME-XXXXXX
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Made() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // The path of `name` in it, removed with it.
    std::string File(const std::string& name);

private:
    std::string path_;
    std::vector<std::string> files_;
};

// `tolv-update ARGS...` (its output to /dev/null): the median of three
// runs' wall time and peak RSS, or the first run that failed.
ChildResult MedianRun(const Programs& programs, const std::vector<std::string>& args);

// Adds the ledger's rows; false with `error` set when a run went wrong.
bool AddLedgerFigures(FigurePage& page, const Programs& programs, std::string& error);

}  // namespace tolv::bench
