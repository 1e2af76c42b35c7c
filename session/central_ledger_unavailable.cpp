// The builds without libpq (Windows, TOLV_CENTRAL off): the central database's commands are
// there and say why they cannot run, rather than missing from the program.
#include "session/central_ledger.h"

namespace tolv {

namespace {

Failure Unavailable() { return Failure{FailureKind::Usage, "the central database is not available in this build"}; }

}  // namespace

struct CentralLedger::Connection {};

CentralLedger::CentralLedger(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
CentralLedger::~CentralLedger() = default;

Status CheckCentralConnInfo(const std::string&) { return Unavailable(); }
Result<std::unique_ptr<CentralLedger>> CentralLedger::Connect(const std::string&, CentralWaits) {
    return Unavailable();
}
Status CentralLedger::EnsureSchema() { return Unavailable(); }
Result<int> CentralLedger::SchemaVersion() { return Unavailable(); }
Result<std::uint64_t> CentralLedger::LastSeq(const std::string&) { return Unavailable(); }
Result<CentralPushed> CentralLedger::Push(const std::string&, const std::vector<std::string>&) { return Unavailable(); }
Result<std::vector<std::string>> CentralLedger::Stations() { return Unavailable(); }
Status CentralLedger::Read(const CentralFilter&, const std::function<bool(const CentralRecord&)>&) {
    return Unavailable();
}
Result<std::vector<CentralRecord>> CentralLedger::Records(const std::string&, std::uint64_t, std::uint64_t) {
    return Unavailable();
}

}  // namespace tolv
