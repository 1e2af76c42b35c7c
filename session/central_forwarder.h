// What every front end says of the forwarding to the central database, in
// the same words: the header's count of records not yet sent, the line when
// the database goes away and when it comes back, and what is left at the end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "session/central_ledger.h"

namespace tolv {

// "12 records not yet sent to the central database"
std::string UnsentText(std::size_t unsent);
// The header's words: the count, and the problem when there is one.
std::string ForwarderText(const ForwarderState& state);
// At the end: "N records not yet sent to the central database; the ledger keeps them".
std::string LeftUnsentText(std::size_t unsent);

// A Windows station has no PostgreSQL client; what it says when told to send.
// A Linux program built without the PostgreSQL client (TOLV_CENTRAL off).
inline constexpr const char* kNoCentralInThisBuildText =
    "this build does not send records to the central database (it was built without its client): leave out "
    "--central, and send the ledger with `tolv-update ledger push FILE --central CONNINFO` from a build that does.";
inline constexpr const char* kNoCentralOnWindowsText =
    "A Windows station does not send its records to the central database: leave out --central (or central= in "
    "station.ini), and send its ledger with `tolv-update ledger push FILE --central CONNINFO` from a Linux machine.";

// `conninfo` with limits on how long a connection and an unanswered packet
// may take, for those not given in it (a URI gets them as parameters).
std::string WithNetworkLimits(const std::string& conninfo);

// Turns the forwarder's state, looked at now and then, into a line only
// when it changes in a way a person should hear of: the database went away,
// it is back, sending stopped for good. Not one line per record.
class ForwarderNews {
public:
    std::optional<std::string> Look(const ForwarderState& state);

private:
    bool away_ = false;
    bool halted_ = false;
};

}  // namespace tolv
