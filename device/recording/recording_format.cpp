/*
 * Converts recorded platform calls to and from text: a header line, then one JSON object per call.
 * EntryLine writes an entry and EntryOf reads it back, so the two must agree on field names and on
 * which fields depend on the outcome; both use the same names for calls and error kinds.
 * ParseRecording drives the reading: the field helpers throw BadField on a bad value, and it turns
 * the first such failure into an error with the line number and returns no recording. Describe
 * yields a short text for people, which nothing here parses.
 */
#include "device/recording/recording_format.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

#include "device/feature_report.h"

namespace tolv::recording {

namespace {

using nlohmann::json;

// A field that is missing or of the wrong type: the reader names it.
struct BadField : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both directions use this table: CallName looks up the word to write, EntryOf the call for a word
// read. A new call needs a row here, or it is written as "?" and refused on reading.
constexpr struct {
    Call call;
    const char* name;
} kCalls[] = {{Call::List, "list"},      {Call::Open, "open"},   {Call::Attributes, "attributes"},
              {Call::Caps, "caps"},      {Call::Set, "set"},     {Call::Get, "get"},
              {Call::Read, "read"},      {Call::Close, "close"}, {Call::Removed, "removed"},
              {Call::Arrived, "arrived"}};

const char* CallName(Call call) {
    for (const auto& c : kCalls) {
        if (c.call == call) return c.name;
    }
    return "?";
}

// ErrorOf finds a kind by comparing its name with those of this list, so a kind left out could be
// written but not read back.
constexpr ErrorKind kKinds[] = {ErrorKind::None,       ErrorKind::AccessDenied, ErrorKind::NotFound,
                                ErrorKind::DeviceGone, ErrorKind::BadHandle,    ErrorKind::Other};

// Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so the
// newline stays free to separate entries. Bytes that are not valid UTF-8 become the replacement
// character; the default handler would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

const json& Field(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) throw BadField(std::string("no \"") + name + "\"");
    return *it;
}

std::uint64_t Unsigned(const json& object, const char* name, std::uint64_t max) {
    const json& v = Field(object, name);
    // The JSON parser stores only non-negative whole numbers as unsigned, so -1, 2.0 and "2" all
    // fail here before the range is compared.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw BadField(std::string("\"") + name + "\" must be a number from 0 to " + std::to_string(max));
    }
    return v.get<std::uint64_t>();
}

std::uint16_t U16(const json& object, const char* name) {
    return static_cast<std::uint16_t>(Unsigned(object, name, 0xFFFF));
}

// Missing and null both give nullopt, which stays distinct from a recorded 0; any other value must
// still be a valid 16-bit number.
std::optional<std::uint16_t> OptionalU16(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return U16(object, name);
}

std::string Text(const json& object, const char* name) {
    const json& v = Field(object, name);
    if (!v.is_string()) throw BadField(std::string("\"") + name + "\" must be a string");
    return v.get<std::string>();
}

bool Flag(const json& object, const char* name) {
    const json& v = Field(object, name);
    if (!v.is_boolean()) throw BadField(std::string("\"") + name + "\" must be true or false");
    return v.get<bool>();
}

std::int64_t Handle(const json& object) {
    const json& v = Field(object, "h");
    if (!v.is_number_integer() || v.get<std::int64_t>() < -1 || v.get<std::int64_t>() > 0xFFFFFF) {
        throw BadField("\"h\" must be a handle number (-1 for a failed open)");
    }
    return v.get<std::int64_t>();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::uint8_t> Bytes(const json& object, const char* name) {
    const std::string text = Text(object, name);
    // Checked before the loop, which reads text[i + 1] for every i.
    if (text.size() % 2 != 0) throw BadField(std::string("\"") + name + "\" has an odd number of hex digits");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            throw BadField(std::string("\"") + name + "\" is not hex (at character " + std::to_string(i + 1) + ")");
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

SystemError ErrorOf(const json& object) {
    const auto it = object.find("error");
    // A missing error object is accepted and gives a default SystemError, so a caller that must
    // tell absence apart tests for the key first, as InterfaceOf does.
    if (it == object.end()) return {};
    if (!it->is_object()) throw BadField("\"error\" must be an object");
    SystemError error;
    const std::string kind = Text(*it, "kind");
    bool known = false;
    for (ErrorKind k : kKinds) {
        if (kind == ErrorKindName(k)) {
            error.kind = k;
            known = true;
        }
    }
    if (!known) throw BadField("unknown error kind \"" + kind + "\"");
    if (it->contains("text")) error.text = Text(*it, "text");
    return error;
}

json ErrorJson(const SystemError& error) {
    json j = {{"kind", ErrorKindName(error.kind)}};
    if (!error.text.empty()) j["text"] = error.text;
    return j;
}

void FeatureLength(const std::vector<std::uint8_t>& data) {
    if (data.size() != kFeatureReportLength) {
        throw BadField("a feature report is " + std::to_string(kFeatureReportLength) + " bytes, this one has " +
                       std::to_string(data.size()));
    }
}

HidInterfaceInfo InterfaceOf(const json& j) {
    if (!j.is_object()) throw BadField("an interface must be an object");
    HidInterfaceInfo info;
    info.path = Text(j, "path");
    info.vendorId = OptionalU16(j, "vid");
    info.productId = OptionalU16(j, "pid");
    info.versionNumber = OptionalU16(j, "rel");
    info.usage = OptionalU16(j, "usage");
    if (j.contains("location")) info.location = Text(j, "location");
    if (j.contains("serial")) info.serial = Text(j, "serial");
    if (j.contains("error")) info.detailError = ErrorOf(j);
    return info;
}

json InterfaceJson(const HidInterfaceInfo& info) {
    json j = {{"path", info.path}};
    if (info.vendorId) j["vid"] = *info.vendorId;
    if (info.productId) j["pid"] = *info.productId;
    if (info.versionNumber) j["rel"] = *info.versionNumber;
    if (info.usage) j["usage"] = *info.usage;
    if (!info.location.empty()) j["location"] = info.location;
    if (!info.serial.empty()) j["serial"] = info.serial;
    if (info.detailError) j["error"] = ErrorJson(*info.detailError);
    return j;
}

void ReadOutcome(const json& j, Entry& e) {
    e.ok = Flag(j, "ok");
    e.error = ErrorOf(j);
}

// previousList is the last listing read so far, or null, and matters only to a "same" entry.
// Fields that a call does not use are ignored if present.
Entry EntryOf(const json& j, const Entry* previousList) {
    if (!j.is_object()) throw BadField("a line must be a JSON object");
    Entry e;
    // Up to 2^53 a double holds every whole number exactly, so a tool that reads JSON numbers as
    // doubles still sees the same t.
    e.t = Unsigned(j, "t", std::uint64_t{1} << 53);
    const std::string call = Text(j, "call");
    bool known = false;
    for (const auto& c : kCalls) {
        if (call == c.name) {
            e.call = c.call;
            known = true;
        }
    }
    if (!known) throw BadField("unknown call \"" + call + "\"");
    switch (e.call) {
        case Call::List:
            if (j.contains("same") && Flag(j, "same")) {
                if (previousList == nullptr) throw BadField("\"same\" with no listing before it");
                // The interfaces are copied, so this listing stands on its own and a later "same"
                // may refer to it in turn. EntryLine does not use this short form; it writes the
                // list in full.
                e.interfaces = previousList->interfaces;
            } else {
                const json& list = Field(j, "interfaces");
                if (!list.is_array()) throw BadField("\"interfaces\" must be an array");
                for (const json& i : list) e.interfaces.push_back(InterfaceOf(i));
            }
            break;
        case Call::Open:
            e.path = Text(j, "path");
            e.handle = Handle(j);
            // An open has no "ok" field: the handle decides, and 0 counts as failed just as -1
            // does, matching the test in EntryLine.
            e.ok = e.handle > 0;
            e.error = ErrorOf(j);
            break;
        case Call::Removed:
        case Call::Arrived: e.path = Text(j, "path"); break;
        case Call::Attributes:
            e.handle = Handle(j);
            ReadOutcome(j, e);
            // The values are demanded only of a successful call, since EntryLine writes none for a
            // failed one.
            if (e.ok) {
                e.attributes.vendorId = U16(j, "vid");
                e.attributes.productId = U16(j, "pid");
                e.attributes.versionNumber = U16(j, "rel");
            }
            break;
        case Call::Caps:
            e.handle = Handle(j);
            ReadOutcome(j, e);
            if (e.ok) {
                e.caps.usagePage = U16(j, "usage_page");
                e.caps.usage = U16(j, "usage");
                e.caps.inputReportByteLength = U16(j, "input");
                e.caps.outputReportByteLength = U16(j, "output");
                e.caps.featureReportByteLength = U16(j, "feature");
            }
            break;
        case Call::Set:
            e.handle = Handle(j);
            e.data = Bytes(j, "data");
            FeatureLength(e.data);
            ReadOutcome(j, e);
            break;
        case Call::Get:
            e.handle = Handle(j);
            e.length = Unsigned(j, "length", 0xFFFF);
            // Any other length makes FeatureLength throw; the vector of that many bytes serves
            // only to get the same message, and the 0xFFFF limit above bounds its size.
            if (e.length != kFeatureReportLength) FeatureLength(std::vector<std::uint8_t>(e.length));
            ReadOutcome(j, e);
            if (e.ok) {
                e.data = Bytes(j, "data");
                FeatureLength(e.data);
            }
            break;
        case Call::Read:
            e.handle = Handle(j);
            e.length = Unsigned(j, "length", 0xFFFF);
            ReadOutcome(j, e);
            if (e.ok) {
                e.data = Bytes(j, "data");
                // A read may return fewer bytes than asked for, so length is an upper limit here,
                // not an exact size as for a feature report.
                if (e.data.size() > e.length) throw BadField("more bytes read than the buffer holds");
            }
            break;
        case Call::Close: e.handle = Handle(j); break;
    }
    return e;
}

std::string HexWord(unsigned v, int digits) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%0*x", digits, v);
    return text;
}

std::string CommandWords(const std::vector<std::uint8_t>& d) {
    // The cases below read up to d[4]; shorter data gets no words, and Describe then shows the hex
    // alone.
    if (d.size() < 5) return {};
    switch (d[1]) {
        case CMD_GET_INFO: return "get-info ";
        case CMD_IDENTIFY: return "identify ";
        case CMD_FINISH: return "finish ";
        case CMD_WRITE_BLOCK:
            // The offset is little-endian: d[3] = 0x40 and d[4] = 0x01 give 0x40 | 0x100 = 0x0140.
            return "write block/commit (byte 2 " + HexWord(d[2], 2) + ", offset " +
                   HexWord(static_cast<unsigned>(d[3] | (d[4] << 8)), 4) + ") ";
        default: return "command " + HexWord(d[1], 2) + " ";
    }
}

}  // namespace

// These names are part of the file format: ErrorOf compares them exactly, so changing one makes
// existing recordings that contain it unreadable.
const char* ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None: return "none";
        case ErrorKind::AccessDenied: return "access-denied";
        case ErrorKind::NotFound: return "not-found";
        case ErrorKind::DeviceGone: return "device-gone";
        case ErrorKind::BadHandle: return "bad-handle";
        case ErrorKind::Other: return "other";
    }
    return "other";
}

// Writes lower case, high half first, the order in which Bytes reads: 0x1F gives "1f". With length
// 0, data is not touched and may be null.
std::string Hex(const std::uint8_t* data, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 15]);
    }
    return text;
}

// The json type sorts object keys, so "masked" comes first in the text, not "recording";
// ParseRecording looks the fields up by name and does not depend on their order.
std::string HeaderLine(const Header& header) {
    return Dump(json{{"recording", kMagic},
                     {"version", kVersion},
                     {"system", header.system},
                     {"simulated", header.simulated},
                     {"masked", header.masked}});
}

std::string EntryLine(const Entry& e) {
    json j = {{"t", e.t}, {"call", CallName(e.call)}};
    // Shared by the calls that report success with "ok". The error is added only on failure, so
    // one left over in a successful entry is not written.
    auto outcome = [&] {
        j["ok"] = e.ok;
        if (!e.ok) j["error"] = ErrorJson(e.error);
    };
    switch (e.call) {
        case Call::List: {
            json list = json::array();
            for (const HidInterfaceInfo& info : e.interfaces) list.push_back(InterfaceJson(info));
            j["interfaces"] = std::move(list);
            break;
        }
        case Call::Open:
            j["path"] = e.path;
            j["h"] = e.handle;
            if (e.handle <= 0) j["error"] = ErrorJson(e.error);
            break;
        case Call::Removed:
        case Call::Arrived: j["path"] = e.path; break;
        case Call::Attributes:
            j["h"] = e.handle;
            outcome();
            if (e.ok) {
                j["vid"] = e.attributes.vendorId;
                j["pid"] = e.attributes.productId;
                j["rel"] = e.attributes.versionNumber;
            }
            break;
        case Call::Caps:
            j["h"] = e.handle;
            outcome();
            if (e.ok) {
                j["usage_page"] = e.caps.usagePage;
                j["usage"] = e.caps.usage;
                j["input"] = e.caps.inputReportByteLength;
                j["output"] = e.caps.outputReportByteLength;
                j["feature"] = e.caps.featureReportByteLength;
            }
            break;
        case Call::Set:
            j["h"] = e.handle;
            j["data"] = Hex(e.data.data(), e.data.size());
            outcome();
            break;
        case Call::Get:
        case Call::Read:
            j["h"] = e.handle;
            j["length"] = e.length;
            if (e.ok) j["data"] = Hex(e.data.data(), e.data.size());
            outcome();
            break;
        case Call::Close: j["h"] = e.handle; break;
    }
    return Dump(j);
}

std::string Describe(const Entry& e) {
    const std::string h = " h" + std::to_string(e.handle);
    switch (e.call) {
        case Call::List: return "list";
        case Call::Open: return "open " + e.path;
        case Call::Removed: return "removed " + e.path;
        case Call::Arrived: return "arrived " + e.path;
        case Call::Attributes: return "attributes" + h;
        case Call::Caps: return "caps" + h;
        case Call::Set: return "set" + h + " " + CommandWords(e.data) + Hex(e.data.data(), e.data.size());
        case Call::Get: return "get" + h + " (" + std::to_string(e.length) + " bytes)";
        case Call::Read: return "read" + h + " (" + std::to_string(e.length) + " bytes)";
        case Call::Close: return "close" + h;
    }
    return "?";
}

ParseResult ParseRecording(std::string_view text) {
    ParseResult result;
    Recording recording;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    std::optional<std::size_t> previousList;  // the index of the last listing
    // Every failure but the empty text leaves through here. result.recording stays unset, so
    // entries read before the bad line are dropped; lineNumber is captured by reference and names
    // the line being read at the time of the call.
    auto fail = [&](const std::string& why) {
        result.error = "line " + std::to_string(lineNumber) + ": " + why;
        return result;
    };
    if (text.empty()) {
        result.error = "the recording is empty";
        return result;
    }
    while (pos < text.size()) {
        ++lineNumber;
        const std::size_t end = text.find('\n', pos);
        // The last line must end in a newline too. A recording cut off in the middle is thus
        // noticed even if the remaining piece happens to be valid JSON.
        if (end == std::string_view::npos) {
            return fail("the file ends inside this line (a truncated recording)");
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return fail("an empty line");
        const json j = json::parse(line, nullptr, false);
        if (j.is_discarded()) return fail("not JSON");
        try {
            if (lineNumber == 1) {
                // The type tests come first because get<std::string>() throws on a value that is
                // not a string; other JSON files thus get this message, not a type error.
                if (!j.is_object() || !j.contains("recording") || !j["recording"].is_string() ||
                    j["recording"].get<std::string>() != kMagic) {
                    return fail(std::string("not a recording (its first line must name \"") + kMagic + "\")");
                }
                // The version is compared before the other header fields are read, so a recording
                // of another version is reported as such even if those fields differ.
                if (Unsigned(j, "version", 1000) != kVersion) {
                    return fail("a recording of version " + std::to_string(j["version"].get<std::uint64_t>()) +
                                ", this program reads version " + std::to_string(kVersion));
                }
                recording.header.system = Text(j, "system");
                recording.header.simulated = Flag(j, "simulated");
                recording.header.masked = Flag(j, "masked");
                continue;
            }
            // The pointer is good for this call only: the push_back below may move the entries,
            // which is why the last listing is remembered by index.
            Entry e = EntryOf(j, previousList ? &recording.entries[*previousList] : nullptr);
            e.line = lineNumber;
            // Taken before the push_back, so size() is the index this entry is about to get.
            if (e.call == Call::List) previousList = recording.entries.size();
            recording.entries.push_back(std::move(e));
        } catch (const BadField& e) {
            return fail(e.what());
        } catch (const json::exception& e) {
            return fail(std::string("unreadable: ") + e.what());
        }
    }
    // Set only once all lines have passed; a header with no entries after it is a valid recording.
    result.recording = std::move(recording);
    return result;
}

}  // namespace tolv::recording
