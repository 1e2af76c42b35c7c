// `tolv-update ledger report`: the line's report, one HTML page, over
// stations' ledgers.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tolv::cli {

struct LedgerReportArgs {
    std::vector<std::string> files;
    std::string central;  // a connection string; empty: no central database
    std::vector<std::string> stations;
    std::string since;
    std::string until;
    std::string output;
};

// Adds `report` under `ledger`; its options fill `args`.
CLI::App* AddLedgerReport(CLI::App& ledger, LedgerReportArgs& args);
// Exit 0 when the page was written and every line of every ledger was
// counted, 1 when it was written but something was not (said on stderr and
// at the page's top) or when it could not be written at all.
int RunLedgerReport(const LedgerReportArgs& args, std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
