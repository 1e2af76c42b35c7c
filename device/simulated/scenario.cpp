/*
 * Turns a scenario text into checked DeviceScenario values, or into one error text that stops the
 * reading at the first problem. The text is cut at ';' into devices and at ',' into entries, and a
 * DeviceParser stores each entry straight into the device it was given. Rules between keys of one
 * device wait until its last entry, because keys come in no fixed order; the port rule between
 * devices waits until all of them are read. The pieces are views into the caller's text, so that
 * text must stay alive and unchanged during the parse.
 */
#include "device/simulated/scenario.h"

#include <cstddef>
#include <exception>
#include <set>
#include <string_view>
#include <utility>

namespace tolv::sim {
namespace {

// Long enough for any pause a scenario wants to describe, short enough that
// a typo (a stray digit) does not leave a device away for days.
constexpr std::uint64_t kMaxMs = 3'600'000;
// Offsets travel in two bytes, so no download has more exchanges than this.
constexpr std::uint64_t kMaxExchange = 65'536;
// A control transfer that takes a second is a device in trouble, not a model
// of one.
constexpr std::uint64_t kMaxXferMs = 1000;
// A day of a busy line, well past what an endurance run needs.
constexpr std::uint64_t kMaxInsertions = 1'000'000;

// When a device is last pulled out; nullopt: it stays.
std::optional<std::uint64_t> LastLeave(const DeviceScenario& d) {
    if (!d.leaveMs) return std::nullopt;
    // With leave 400 and repeat 3:1000 this gives 400 + 2 * 1000 = 2400. The parser refuses a
    // count of 0, so repeat - 1 cannot wrap. The cast comes before the multiplication because the
    // largest accepted count and interval give a product far past 32 bits.
    return *d.leaveMs + static_cast<std::uint64_t>(d.repeat - 1) * d.everyMs;
}

// The result is a view of the same characters, and empty if they are all blank. The local test
// takes plain char values, including negative ones, which std::isspace does not allow.
std::string_view Trim(std::string_view s) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Gives back at least one part: "" is one empty part, ";" is two, and a trailing separator adds an
// empty one at the end. Callers rely on this to count blank devices and to notice stray commas.
std::vector<std::string_view> Split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(separator);
        // Without another separator, at is npos and substr takes the whole rest, so the last part
        // is stored before the loop returns.
        parts.push_back(Trim(s.substr(0, at)));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Malformed and OutOfRange are kept apart because Number words them differently.
enum class NumberStatus { Ok, Malformed, OutOfRange };

// Decimal or 0x hex, no sign. The whole text is checked for syntax before the
// range, so "99999x" is reported as malformed rather than as too large.
NumberStatus ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    unsigned base = 10;
    // More than two characters are required, so a bare "0x" stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return NumberStatus::Malformed;
    bool tooLarge = false;
    std::uint64_t v = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return NumberStatus::Malformed;
        }
        // Once the limit is passed, digits are only checked, no longer added up. Before each step
        // v is therefore at most max, and the limits used here are far too small for v * base to
        // overflow. With max 255, "300" goes 3, 30, 300 and sets tooLarge at the last digit.
        if (!tooLarge) {
            v = v * base + digit;
            if (v > max) tooLarge = true;
        }
    }
    if (tooLarge) return NumberStatus::OutOfRange;
    // Written only on success; after a failure the caller's variable still has its old value.
    value = v;
    return NumberStatus::Ok;
}

// Reads the KEY=VALUE entries of one DEVICE and remembers the first error.
class DeviceParser {
public:
    // The device is held by reference and must outlive the parser. A failed entry can leave it
    // partly filled, so the caller must drop it then, as Parse does.
    DeviceParser(std::size_t number, DeviceScenario& device) : number_(number), device_(device) {}

    // False means that error_ holds the reason and parsing should stop; true means the entry has
    // been stored.
    bool Entry(std::string_view entry) {
        if (entry.empty()) return Fail("empty entry (two commas in a row, or a trailing comma)");
        // Only the first '=' separates, so "serial=A=B" has the value "A=B".
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) return Fail("'" + std::string(entry) + "' wants KEY=VALUE");
        const std::string key(Trim(entry.substr(0, eq)));
        const std::string_view value = Trim(entry.substr(eq + 1));
        if (key.empty()) return Fail("no key in '" + std::string(entry) + "'");

        // fail and echo may be repeated, one exchange each; every other key
        // is set once, so a second value is a mistake rather than an override.
        const bool repeatable = key == "fail" || key == "echo" || key == "setfail" || key == "getfail";
        // setfail and getfail are repeatable too; for all four, naming the same exchange twice is
        // refused where the exchange is stored. The insert runs only for known keys that may
        // appear once, and VidGiven later reads what it recorded.
        if (!repeatable && IsKnown(key) && !seen_.insert(key).second) {
            return Fail("duplicate key '" + key + "'");
        }

        if (key == "vid") return Number16(key, value, device_.vid);
        if (key == "pid") return Number16(key, value, device_.pid);
        if (key == "rel") return Number16(key, value, device_.rel);
        if (key == "usage") return Number16(key, value, device_.usage);
        if (key == "inlen") return Number16(key, value, device_.inlen);
        if (key == "block") return Number16(key, value, device_.block);
        if (key == "max") return Number16(key, value, device_.max);
        if (key == "class") {
            if (value == "none") {
                device_.classCode.reset();
                return true;
            }
            std::uint64_t v = 0;
            if (!Number(key, value, 0xFF, v)) return false;
            device_.classCode = static_cast<std::uint8_t>(v);
            return true;
        }
        if (key == "info") return Choice(key, value, "ok", "none", device_.infoAnswered);
        if (key == "open") return Choice(key, value, "ok", "fail", device_.openOk);
        if (key == "details") return Choice(key, value, "ok", "fail", device_.detailsOk);
        if (key == "attributes") return Choice(key, value, "ok", "fail", device_.attributesOk);
        if (key == "caps") return Choice(key, value, "ok", "fail", device_.capsOk);
        if (key == "fail") return ExchangeByte(key, value, "N:S", "status", device_.failStatus);
        if (key == "echo") return ExchangeByte(key, value, "N:B", "byte", device_.echoByte);
        if (key == "setfail") return ExchangeName(key, value, device_.setFail);
        if (key == "getfail") return ExchangeName(key, value, device_.getFail);
        if (key == "unplug") {
            std::uint64_t v = 0;
            if (!Number(key, value, kMaxExchange, v)) return false;
            // Number lets 0 through, so it needs a check of its own: in the exchange numbering 0
            // is the commit, not a write block.
            if (v == 0) return Fail("'unplug' counts write blocks from 1, got '0'");
            device_.unplugAfter = static_cast<int>(v);
            return true;
        }
        // Read through a plain variable, so the optional is set only by a valid number.
        if (key == "after") {
            std::uint16_t v = 0;
            if (!Number16(key, value, v)) return false;
            device_.after = v;
            return true;
        }
        // Both fields have the same type, so the conditional picks the one to assign. kMaxMs fits
        // in 32 bits, so the cast loses nothing.
        if (key == "reboot" || key == "at") {
            std::uint64_t v = 0;
            if (!Number(key, value, kMaxMs, v)) return false;
            (key == "at" ? device_.atMs : device_.rebootMs) = static_cast<std::uint32_t>(v);
            return true;
        }
        if (key == "leave") {
            std::uint64_t v = 0;
            if (!Number(key, value, kMaxMs, v)) return false;
            device_.leaveMs = static_cast<std::uint32_t>(v);
            return true;
        }
        if (key == "repeat") {
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos) {
                return Fail("'repeat' wants N:MS, got '" + std::string(value) + "'");
            }
            // "3:1000" gives n = 3 and every = 1000. An interval of 0 is accepted here; Parse
            // refuses it when the count is above 1, and with a count of 1 the interval has no
            // effect.
            std::uint64_t n = 0, every = 0;
            if (!Number(key, Trim(value.substr(0, colon)), kMaxInsertions, n, "count")) return false;
            if (!Number(key, Trim(value.substr(colon + 1)), kMaxMs, every, "interval")) return false;
            if (n == 0) return Fail("'repeat' wants at least 1 insertion, got '0'");
            device_.repeat = static_cast<std::uint32_t>(n);
            device_.everyMs = static_cast<std::uint32_t>(every);
            return true;
        }
        // emplace() sets the optional to 0 before the number is read. If reading fails that 0
        // remains, which does no harm because Parse discards the device.
        if (key == "port") return Number16(key, value, device_.port.emplace());
        if (key == "serial") {
            // Kept as text, a '#' included; SerialOf fills that in for each insertion.
            device_.serial = std::string(value);
            return true;
        }
        if (key == "xfer") {
            std::uint64_t v = 0;
            if (!Number(key, value, kMaxXferMs, v)) return false;
            device_.xferMs = static_cast<std::uint32_t>(v);
            return true;
        }
        if (key == "dev") {
            std::uint64_t v = 0;
            if (!Number(key, value, 0xFFFF, v)) return false;
            device_.dev = static_cast<int>(v);
            return true;
        }
        return Fail("unknown key '" + key + "'");
    }

    // Asks whether the key appeared, not what it holds: vid=0 is a legal entry and equals the
    // field's initial value.
    bool VidGiven() const { return seen_.count("vid") != 0; }
    const std::string& Error() const { return error_; }

private:
    // A new key belongs both here and in the chain in Entry. If it were only in the chain, a
    // second value would silently replace the first.
    static bool IsKnown(const std::string& key) {
        static const std::set<std::string> known = {
            "vid",     "pid",  "rel",    "usage", "inlen",   "class",      "block", "max",   "info",
            "fail",    "echo", "unplug", "open",  "after",   "reboot",     "at",    "dev",   "setfail",
            "getfail", "port", "serial", "xfer",  "details", "attributes", "caps",  "leave", "repeat"};
        return known.count(key) != 0;
    }

    // Returns false so that a caller can record the error and leave in one statement.
    bool Fail(const std::string& text) {
        error_ = "device " + std::to_string(number_) + ": " + text;
        return false;
    }

    // what names the part of a compound value that is wrong. For the first device, block=70000
    // gives "device 1: value '70000' for 'block' is out of range (0 to 65535)".
    bool Number(const std::string& key, std::string_view value, std::uint64_t max, std::uint64_t& out,
                const char* what = "value") {
        switch (ParseNumber(value, max, out)) {
            case NumberStatus::Ok: return true;
            case NumberStatus::Malformed:
                return Fail("bad " + std::string(what) + " '" + std::string(value) + "' for '" + key + "'");
            case NumberStatus::OutOfRange: break;
        }
        return Fail(std::string(what) + " '" + std::string(value) + "' for '" + key + "' is out of range (0 to " +
                    std::to_string(max) + ")");
    }

    bool Number16(const std::string& key, std::string_view value, std::uint16_t& out) {
        std::uint64_t v = 0;
        if (!Number(key, value, 0xFFFF, v)) return false;
        out = static_cast<std::uint16_t>(v);
        return true;
    }

    // out becomes true for the yes word and false for the no word; any other text, different case
    // included, is an error and leaves it alone.
    bool Choice(const std::string& key, std::string_view value, const char* yes, const char* no, bool& out) {
        if (value == yes || value == no) {
            out = value == yes;
            return true;
        }
        return Fail("bad value '" + std::string(value) + "' for '" + key + "' (" + yes + " or " + no + ")");
    }

    // N:B where N is a write-block exchange from 1 or 'commit', B a byte.
    bool ExchangeByte(const std::string& key, std::string_view value, const char* form, const char* what,
                      std::map<int, std::uint8_t>& out) {
        // "3:0x10" stores 16 under exchange 3, and "commit:5" stores 5 under kCommitExchange,
        // which is 0.
        const std::size_t colon = value.find(':');
        if (colon == std::string_view::npos) {
            return Fail("'" + key + "' wants " + form + ", got '" + std::string(value) + "'");
        }
        const std::string_view n = Trim(value.substr(0, colon));
        const std::string_view b = Trim(value.substr(colon + 1));
        int exchange = kCommitExchange;
        if (n != "commit") {
            std::uint64_t v = 0;
            if (!Number(key, n, kMaxExchange, v, "exchange")) return false;
            // Without this check "0:5" would silently mean the commit.
            if (v == 0) {
                return Fail("'" + key + "' counts write blocks from 1 (or 'commit'), got '0'");
            }
            exchange = static_cast<int>(v);
        }
        std::uint64_t byte = 0;
        if (!Number(key, b, 0xFF, byte, what)) return false;
        // emplace does not overwrite, so a second entry for the exchange shows up as false.
        // Numbers are compared, not spellings: 3 and 0x3 are duplicates.
        if (!out.emplace(exchange, static_cast<std::uint8_t>(byte)).second) {
            return Fail("duplicate exchange '" + std::string(n) + "' for '" + key + "'");
        }
        return true;
    }

    // A write block from 1, or one of the exchanges that carry no block.
    bool ExchangeName(const std::string& key, std::string_view value, std::set<int>& out) {
        static const std::map<std::string_view, int> named = {{"identify", kIdentifyExchange},
                                                              {"info", kInfoExchange},
                                                              {"commit", kCommitExchange},
                                                              {"finish", kFinishExchange}};
        int exchange = 0;
        if (const auto it = named.find(value); it != named.end()) {
            exchange = it->second;
        } else {
            std::uint64_t v = 0;
            // Calls ParseNumber rather than Number so that a misspelt name and a bad number get
            // the same message, which lists the names allowed.
            if (ParseNumber(value, kMaxExchange, v) != NumberStatus::Ok || v == 0) {
                return Fail("'" + key + "' wants a write block from 1 to " + std::to_string(kMaxExchange) +
                            ", or identify, info, commit or finish; got '" + std::string(value) + "'");
            }
            exchange = static_cast<int>(v);
        }
        if (!out.insert(exchange).second) {
            return Fail("duplicate exchange '" + std::string(value) + "' for '" + key + "'");
        }
        return true;
    }

    std::size_t number_;
    DeviceScenario& device_;
    std::set<std::string> seen_;
    std::string error_;
};

ScenarioResult Parse(const std::string& text, std::uint16_t supportedVendorId) {
    ScenarioResult result;
    Scenario scenario;
    // The empty scenario is one DEVICE with every default, like any empty
    // DEVICE between separators. "Nothing plugged in" is a device that
    // arrives later than anyone waits (at=...) or one of another product.
    const std::vector<std::string_view> devices = Split(text, ';');
    // Checked before any device is built. The limit also keeps each index within 16 bits, which
    // the default port below depends on.
    if (devices.size() > kMaxScenarioDevices) {
        result.error = "the scenario describes " + std::to_string(devices.size()) + " devices; at most " +
                       std::to_string(kMaxScenarioDevices) + " can be simulated";
        return result;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        DeviceScenario device;
        DeviceParser parser(i + 1, device);
        // Splitting a blank device would yield one empty entry, which Entry refuses, so a blank
        // device skips the loop and keeps its defaults.
        if (!Trim(devices[i]).empty()) {
            for (std::string_view entry : Split(devices[i], ',')) {
                if (!parser.Entry(entry)) {
                    result.error = parser.Error();
                    return result;
                }
            }
        }
        if (!parser.VidGiven()) device.vid = supportedVendorId;
        const std::string where = "device " + std::to_string(i + 1) + ": ";
        // Equal times are refused as well. The check must precede the repeat checks, which
        // subtract atMs from leaveMs without sign.
        if (device.leaveMs && *device.leaveMs <= device.atMs) {
            result.error = where + "'leave' must come after 'at' (" + std::to_string(*device.leaveMs) +
                           " ms is not after " + std::to_string(device.atMs) + " ms)";
            return result;
        }
        if (device.repeat > 1 && !device.leaveMs) {
            result.error = where + "'repeat' needs 'leave': a device is pulled out before it is plugged in again";
            return result;
        }
        // With at 100, leave 400 and repeat 3:300 the stay is 300 ms, just as long as the
        // interval, and is refused; an interval of 301 leaves 1 ms away and passes.
        if (device.repeat > 1 && *device.leaveMs - device.atMs >= device.everyMs) {
            result.error = where + "'repeat' every " + std::to_string(device.everyMs) +
                           " ms leaves no time between a leave and the next arrival (it stays " +
                           std::to_string(*device.leaveMs - device.atMs) + " ms)";
            return result;
        }
        if (device.repeat > 1 && device.dev) {
            result.error = where + "'repeat' cannot be used with 'dev'";
            return result;
        }
        scenario.devices.push_back(std::move(device));
    }
    // Two devices cannot be plugged into one port at the same time. The port
    // is the device's, so the later interfaces of a dev group share their
    // first's; one device may follow another that has left.
    std::map<int, std::size_t> firstOfGroup;
    // Holds indexes into scenario.devices, per port, of the devices already accepted there.
    std::map<std::uint16_t, std::vector<std::size_t>> devicesOnPort;
    for (std::size_t i = 0; i < scenario.devices.size(); ++i) {
        DeviceScenario& device = scenario.devices[i];
        if (device.dev) {
            const auto [first, isFirst] = firstOfGroup.emplace(*device.dev, i);
            // A later interface of a group keeps whatever port it was given, unchecked; only the
            // first one's counts.
            if (!isFirst) continue;
        }
        // The default is the interface's index from 0, group members included, so an explicit port
        // can collide with a later default: "port=1;" fails because the second device also gets
        // port 1.
        const std::uint16_t port = device.port.value_or(static_cast<std::uint16_t>(i));
        device.port = port;
        for (const std::size_t other : devicesOnPort[port]) {
            const DeviceScenario& earlier = scenario.devices[other];
            const auto earlierLeaves = LastLeave(earlier);
            const auto leaves = LastLeave(device);
            // Compares whole spans, from first arrival to last leave, in either order; gaps
            // between repeats do not count. If the earlier device has at 0, leave 400 and repeat
            // 3:1000, one that stays may arrive at 2400 but not at 500. A device that never leaves
            // makes its half false.
            const bool apart = (earlierLeaves && *earlierLeaves <= device.atMs) || (leaves && *leaves <= earlier.atMs);
            if (!apart) {
                result.error = "device " + std::to_string(i + 1) + ": port " + std::to_string(port) +
                               " is already device " + std::to_string(other + 1) + "'s";
                return result;
            }
        }
        devicesOnPort[port].push_back(i);
    }
    // Set only here, so each early return above leaves scenario empty beside its error.
    result.scenario = std::move(scenario);
    return result;
}

}  // namespace

std::string PortLocation(std::uint16_t port) { return "port:" + std::to_string(port); }

std::string SerialOf(const DeviceScenario& device, std::uint32_t insertion) {
    std::string serial = device.serial;
    const std::string number = std::to_string(insertion + 1);
    // Each '#' is replaced, and the search resumes behind the inserted digits: "A#-#" at insertion
    // 9 becomes "A10-10". A serial without '#' comes back unchanged.
    for (std::size_t at = serial.find('#'); at != std::string::npos; at = serial.find('#', at + number.size())) {
        serial.replace(at, 1, number);
    }
    return serial;
}

ScenarioResult ParseScenario(const std::string& text, std::uint16_t supportedVendorId) {
    // The text comes from a command line or a test table; running out of
    // memory on it is no reason to take the caller down with an exception.
    try {
        return Parse(text, supportedVendorId);
    } catch (const std::exception& e) {
        // A new result is built, so nothing half parsed gets out: scenario is empty and error says
        // why.
        ScenarioResult result;
        result.error = std::string("scenario could not be read: ") + e.what();
        return result;
    }
}

}  // namespace tolv::sim
