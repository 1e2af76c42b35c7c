// The simulated device against the real kernel: each recording made in the
// kernel test (tests/recordings/kernel-*, wine-*) next to the recording of
// the same scenario on the simulated device, compared as what the program
// asked and what it got back. Times, handle numbers and the number of
// searches are left out; call kinds and report bytes are kept.
//
// Where the two differ, the difference is named in
// tests/recordings/kernel-vs-simulator.txt (and explained in
// tests/recordings/README.md). Each name is a way of leaving one known
// difference out of both sides; the pair must then be equal, and each named
// difference must still be there (a name the pair no longer needs fails, so
// the list stays true).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/recording/recording_format.h"

namespace tolv::recording {
namespace {

const std::string kDir = TOLV_RECORDINGS_DIR;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v & 0xFFFF);
    return text;
}

std::string Optional(const std::optional<std::uint16_t>& v) { return v ? Hex4(*v) : std::string("?"); }

// The differences a pair may name, each a way of leaving it out of both sides.
const std::set<std::string> kKnown = {"paths",           "other-devices", "listing-details", "input-length",
                                      "handles-at-exit", "read-error",    "finish-get",      "failed-get-kind"};

bool Has(const std::set<std::string>& rules, const char* rule) { return rules.count(rule) != 0; }

// The product of ours: the kernel rig's and the simulator's devices share
// the vendor ID 0xF055.
bool Ours(const HidInterfaceInfo& info) { return !info.vendorId || *info.vendorId == 0xF055; }

std::string Interface(const HidInterfaceInfo& info, const std::set<std::string>& rules) {
    std::string text = Optional(info.vendorId) + ":" + Optional(info.productId);
    if (!Has(rules, "listing-details"))
        text += " rel " + Optional(info.versionNumber) + " usage " + Optional(info.usage);
    if (!Has(rules, "paths")) {
        text += " path " + info.path + " location " + info.location + " serial " + info.serial;
    }
    if (info.detailError) text += " detail error " + std::string(ErrorKindName(info.detailError->kind));
    return text;
}

std::string Failure(const Entry& e) {
    return e.ok ? std::string() : std::string(" failed ") + ErrorKindName(e.error.kind);
}

// One call as compared: its kind and what travelled, without time or handle.
std::string Line(const Entry& e, const std::set<std::string>& rules) {
    const std::string failed = Failure(e);
    switch (e.call) {
        case Call::Open:
            return "open" + (e.handle > 0 ? std::string() : std::string(" failed ") + ErrorKindName(e.error.kind)) +
                   (Has(rules, "paths") ? std::string() : " " + e.path);
        case Call::Attributes:
            return "attributes" + failed +
                   (e.ok ? " " + Hex4(e.attributes.vendorId) + ":" + Hex4(e.attributes.productId) + " rel " +
                               Hex4(e.attributes.versionNumber)
                         : std::string());
        case Call::Caps: {
            std::string text = "caps" + failed;
            if (!e.ok) return text;
            text += " page " + Hex4(e.caps.usagePage) + " usage " + Hex4(e.caps.usage);
            if (!Has(rules, "input-length")) text += " input " + std::to_string(e.caps.inputReportByteLength);
            return text + " output " + std::to_string(e.caps.outputReportByteLength) + " feature " +
                   std::to_string(e.caps.featureReportByteLength);
        }
        case Call::Set: return "set " + Hex(e.data.data(), e.data.size()) + failed;
        case Call::Get:
            if (!e.ok && Has(rules, "failed-get-kind")) return "get " + std::to_string(e.length) + " failed";
            return "get " + std::to_string(e.length) + (e.ok ? " " + Hex(e.data.data(), e.data.size()) : failed);
        case Call::Read:
            return "read" + (Has(rules, "input-length") ? std::string() : " " + std::to_string(e.length)) +
                   (e.ok ? " " + Hex(e.data.data(), e.data.size())
                         : (Has(rules, "read-error") && e.error.kind != ErrorKind::BadHandle ? " failed" : failed));
        case Call::Close: return "close";
        default: return {};
    }
}

// A recording as compared: the devices its searches found (each once: when
// a search ran decides which in-between states it caught), then the calls on
// each handle in their order, the handles sorted (threads interleave as they
// come).
std::vector<std::string> Normalise(const Recording& recording, const std::set<std::string>& rules) {
    std::set<std::string> found;
    std::map<std::int64_t, std::vector<std::string>> handles;
    std::vector<std::vector<std::string>> failedOpens;
    for (const Entry& e : recording.entries) {
        if (e.call == Call::List) {
            for (const HidInterfaceInfo& info : e.interfaces) {
                if (Has(rules, "other-devices") && !Ours(info)) continue;
                found.insert("found " + Interface(info, rules));
            }
            continue;
        }
        if (e.call == Call::Removed || e.call == Call::Arrived) continue;
        if (e.call == Call::Open && e.handle <= 0) {
            failedOpens.push_back({Line(e, rules)});
            continue;
        }
        std::vector<std::string>& lines = handles[e.handle];
        if (Has(rules, "finish-get") && e.call == Call::Get && !lines.empty() &&
            lines.back().rfind("set 00ff", 0) == 0) {
            // Whether the device was still there to answer the finish
            // command's Get: a matter of when it restarts.
            lines.push_back("get " + std::to_string(e.length) + " after the finish command");
            continue;
        }
        lines.push_back(Line(e, rules));
    }
    std::vector<std::vector<std::string>> blocks = failedOpens;
    for (auto& [handle, lines] : handles) {
        if (Has(rules, "handles-at-exit")) {
            // The handles still open when the program ends: closed by a
            // simulated run (the connection monitor's read then failing on
            // its closed handle), left to the system by a real one (nothing
            // recorded after their last call, the monitor's read still
            // blocked).
            if (lines.size() >= 2 && lines.back().find("failed bad-handle") != std::string::npos &&
                lines[lines.size() - 2] == "close") {
                lines.resize(lines.size() - 2);
            }
            if (!lines.empty() && lines.back() == "close") lines.pop_back();
        }
        blocks.push_back(lines);
    }
    std::sort(blocks.begin(), blocks.end());
    std::vector<std::string> out(found.begin(), found.end());
    for (const auto& block : blocks) {
        out.push_back("handle");
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

Recording Load(const std::string& name) {
    const ParseResult parsed = ParseRecording(ReadAll(kDir + "/" + name + ".jsonl"));
    if (!parsed.recording) {
        ADD_FAILURE() << name << ": " << parsed.error;
        return {};
    }
    return *parsed.recording;
}

// The first lines where the two differ, for a person to read.
std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::string text = "at compared line " + std::to_string(i + 1) + ":";
    for (std::size_t k = i; k < i + 3; ++k) {
        text += "\n  real:      " + (k < a.size() ? a[k].substr(0, 160) : std::string("(end)"));
        text += "\n  simulated: " + (k < b.size() ? b[k].substr(0, 160) : std::string("(end)"));
    }
    return text;
}

struct Pair {
    std::string real, simulated;
    std::set<std::string> differences;
};

std::vector<Pair> Pairs() {
    std::vector<Pair> pairs;
    std::istringstream list(ReadAll(kDir + "/kernel-vs-simulator.txt"));
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
        fields.resize(3);
        Pair pair{fields[0], fields[1], {}};
        std::stringstream names(fields[2]);
        for (std::string n; std::getline(names, n, ',');) {
            if (!n.empty() && n != "-") pair.differences.insert(n);
        }
        pairs.push_back(pair);
    }
    return pairs;
}

void PrintTo(const Pair& p, std::ostream* os) { *os << p.real << " against " << p.simulated; }

class RealAgainstSimulated : public testing::TestWithParam<Pair> {};

TEST_P(RealAgainstSimulated, DifferOnlyWhereTheListSays) {
    const Pair& p = GetParam();
    for (const std::string& d : p.differences) ASSERT_TRUE(kKnown.count(d) != 0) << "unknown difference " << d;
    const Recording real = Load(p.real), simulated = Load(p.simulated);
    ASSERT_FALSE(real.entries.empty());
    ASSERT_FALSE(simulated.entries.empty());
    EXPECT_FALSE(real.header.simulated);
    EXPECT_TRUE(simulated.header.simulated);

    const auto a = Normalise(real, p.differences), b = Normalise(simulated, p.differences);
    EXPECT_EQ(a, b) << p.real << " against " << p.simulated << ", leaving out what the list names, "
                    << FirstDifference(a, b);
    for (const std::string& d : p.differences) {
        std::set<std::string> others = p.differences;
        others.erase(d);
        EXPECT_NE(Normalise(real, others), Normalise(simulated, others))
            << p.real << " and " << p.simulated << " are equal without leaving out \"" << d
            << "\": take it off the list";
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RealAgainstSimulated, testing::ValuesIn(Pairs()),
                         [](const testing::TestParamInfo<Pair>& info) {
                             std::string name = info.param.real;
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Every recording made in the kernel test has its simulated counterpart.
TEST(RealAgainstSimulated, EveryRigRecordingIsCompared) {
    std::set<std::string> compared;
    for (const Pair& p : Pairs()) compared.insert(p.real);
    std::istringstream list(ReadAll(kDir + "/recordings.txt"));
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string name = line.substr(0, line.find('|'));
        if (line.find("|rig|") != std::string::npos) {
            EXPECT_EQ(compared.count(name), 1u) << name;
        }
    }
}

}  // namespace
}  // namespace tolv::recording
