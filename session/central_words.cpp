// The forwarder's words, apart from the forwarder itself: a station window
// that does not send (Windows) still shows and tests them.
#include "session/central_forwarder.h"

namespace tolv {

namespace {

// Whether the string sets `key` itself: the key as a word of its own
// ("key=", "key = ", "?key=", "&key="), not the end of a longer one.
bool HasKey(const std::string& conninfo, const std::string& key) {
    for (std::size_t at = conninfo.find(key); at != std::string::npos; at = conninfo.find(key, at + 1)) {
        if (at > 0 && std::string(" \t\n?&").find(conninfo[at - 1]) == std::string::npos) continue;
        std::size_t after = at + key.size();
        while (after < conninfo.size() && (conninfo[after] == ' ' || conninfo[after] == '\t')) ++after;
        if (after < conninfo.size() && conninfo[after] == '=') return true;
    }
    return false;
}

std::string Records(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

std::string UnsentText(std::size_t unsent) { return Records(unsent) + " not yet sent to the central database"; }

std::string ForwarderText(const ForwarderState& state) {
    std::string text = UnsentText(state.unsent);
    if (state.halted) return text + "; sending stopped: " + state.problem;
    if (!state.problem.empty()) return text + "; the central database cannot be reached: " + state.problem;
    return text;
}

std::string LeftUnsentText(std::size_t unsent) {
    return Records(unsent) + " not yet sent to the central database; the ledger keeps them";
}

std::string WithNetworkLimits(const std::string& conninfo) {
    // A database that is unreachable, or a connection cut without a word
    // (a cable, a switch), would otherwise leave a push waiting for the
    // system's TCP timeouts, many minutes; with these it fails within
    // seconds and the forwarder tries again.
    static const std::pair<const char*, const char*> kLimits[] = {
        {"connect_timeout", "5"},     {"tcp_user_timeout", "10000"}, {"keepalives_idle", "10"},
        {"keepalives_interval", "3"}, {"keepalives_count", "3"},
    };
    const bool uri = conninfo.rfind("postgresql://", 0) == 0 || conninfo.rfind("postgres://", 0) == 0;
    std::string result = conninfo;
    bool query = uri && conninfo.find('?') != std::string::npos;
    for (const auto& [key, value] : kLimits) {
        if (HasKey(conninfo, key)) continue;
        if (uri) {
            result += query ? "&" : "?";
            query = true;
        } else if (!result.empty()) {
            result += " ";
        }
        result += std::string(key) + "=" + value;
    }
    return result;
}

std::optional<std::string> ForwarderNews::Look(const ForwarderState& state) {
    if (state.halted) {
        if (halted_) return std::nullopt;
        halted_ = true;
        return "sending to the central database stopped: " + state.problem + "; the station goes on, the ledger " +
               "keeps every record";
    }
    if (!state.connected && !state.problem.empty()) {
        if (away_) return std::nullopt;
        away_ = true;
        return "the central database cannot be reached (" + state.problem + "); the ledger keeps the records, " +
               UnsentText(state.unsent) + " so far";
    }
    if (state.connected && state.problem.empty() && away_) {
        away_ = false;
        return "the central database is reachable again; " + UnsentText(state.unsent);
    }
    return std::nullopt;
}

}  // namespace tolv
