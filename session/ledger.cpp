/*
 * Keeps a log of JSON lines chained by digests: a line carries its sequence number, the digest of
 * the line before it and, at its end, the digest of its own text. Ledger::Open comes first: it has
 * CheckLedger walk the whole text, mends an unfinished last line and hands the record count and
 * last digest to the new Ledger. Ledger::Append then builds the next line with LineFor, writes it
 * and moves those two on. LedgerCsv turns the same lines into a table without checking the chain.
 */
#include "session/ledger.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <span>
#include <utility>

#include "session/device_session.h"
#include "tolv_config.h"
#include "update/sha256.h"

namespace tolv {

namespace {

using Json = nlohmann::ordered_json;

// ,"hash":"<64 hex>"} closes every line.
constexpr std::size_t kHashTail = 9 + 64 + 2;

// The columns, in the order of the line.
const char* const kFields[] = {"seq",           "time",         "station",       "tool_version", "images",
                               "location",      "serial",       "kind",          "version_before",
                               "version_after", "image_id",     "image_sha256",  "result",       "error",
                               "started",       "duration_ms",  "prev",          "hash"};

// Empty when no digest could be made; OwnHash then sees a mismatch, since it compares with 64
// characters.
std::string Sha256Hex(const std::string& text) {
    const auto digest = Sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return digest ? HexText(*digest) : std::string();
}

// Upper-case digits are refused, so a digest has a single accepted spelling.
bool IsHex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Json VersionJson(std::int32_t release) { return release == 0 ? Json(nullptr) : Json(VersionText(release)); }

Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01. With years that begin in March the leap day falls at the end of a
    // year and does not disturb the month arithmetic.
    z += 719468;
    // An era is 400 years, 146097 days. Division truncates toward zero, so negative days are
    // shifted first: z = -1 gives era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days are taken out before dividing by 365. For 1970-01-01, z is 719468, era 4 and
    // doe 135080, which gives yoe 369 and then doy 306.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them from there span 153 days. A doy of 306 gives
    // mp 10, so d is 1 and m is 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, hence the 1: 369 + 1600 +
    // 1 = 1970.
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// One line as read back: its fields and where it fails, if it does.
struct Line {
    std::string text;
    bool terminated = false;
};

// A newline ends a line rather than starting another: "a\nb\n" gives two terminated lines, "a\nb"
// leaves b unterminated, and empty text gives none.
std::vector<Line> Lines(const std::string& text) {
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back({text.substr(at), false});
            break;
        }
        lines.push_back({text.substr(at, end - at), true});
        at = end + 1;
    }
    return lines;
}

// The line's own digest when its text matches it; empty with `problem` set
// otherwise.
std::string OwnHash(const std::string& line, Json& record, std::string& problem) {
    // The length is tested first because the subtractions after it are unsigned and would wrap on
    // a short line.
    if (line.size() <= kHashTail || line.compare(line.size() - kHashTail, 9, ",\"hash\":\"") != 0 ||
        line.compare(line.size() - 2, 2, "\"}") != 0) {
        problem = "it is not a ledger record (no digest of its own at its end)";
        return {};
    }
    const std::string hash = line.substr(line.size() - kHashTail + 9, 64);
    if (!IsHex64(hash)) {
        problem = "it is not a ledger record (its digest is not 64 hex digits)";
        return {};
    }
    record = Json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        problem = "it is not a ledger record (not a JSON object)";
        return {};
    }
    // Rebuilds the text LineFor took the digest of: the object closed right after prev. It is cut
    // from the raw line, not dumped from `record`, so that even a changed space shows.
    const std::string body = line.substr(0, line.size() - kHashTail) + "}";
    if (Sha256Hex(body) != hash) {
        problem = "it was changed: its text does not match its digest";
        return {};
    }
    return hash;
}

std::string CsvCell(const Json& value) {
    if (value.is_null()) return {};
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // A cell that begins like a formula would run as one in a spreadsheet; a
    // serial number or an error text comes from outside.
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r')) {
        // Numbers pass through here too, so a duration of -5 becomes '-5 in the cell.
        text.insert(text.begin(), '\'');
    }
    // Tested after the apostrophe is added, so that it ends up inside the quotes. Quotes within
    // are doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::int64_t msPerDay = 86'400'000;
    std::int64_t days = ms / msPerDay;
    std::int64_t rest = ms % msPerDay;
    // The remainder of a negative time is negative, so a day is borrowed: -1 ms becomes day -1
    // with 86399999 ms, which reads 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += msPerDay;
        --days;
    }
    int y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", y, m, d, static_cast<int>(rest / 3'600'000),
                  static_cast<int>(rest / 60'000 % 60), static_cast<int>(rest / 1000 % 60),
                  static_cast<int>(rest % 1000));
    return text;
}

LedgerCheck CheckLedger(const std::string& text) {
    LedgerCheck check;
    std::string prev = kLedgerFirstPrev;
    const std::vector<Line> lines = Lines(text);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        const std::size_t number = i + 1;
        auto fail = [&](std::string problem) {
            // The counts, lastHash and intactBytes are left as the last good line set them; Open
            // relies on this when it cuts a torn line off.
            check.badLine = number;
            check.problem = std::move(problem);
            // Cut short as a killed station leaves it: the last line, with no
            // newline after it, and nothing of it that reads as a whole record.
            check.tornLast = !line.terminated && i + 1 == lines.size();
            if (check.tornLast) check.problem = "the last line was cut short (" + check.problem + ")";
            return check;
        };
        Json record;
        std::string problem;
        const std::string hash = OwnHash(line.text, record, problem);
        if (hash.empty()) return fail(problem);
        // Looking up a missing key inserts a null, which the type tests then refuse. In an
        // ordered_json that insertion may move the other members, so `seq` must not be used after
        // the next lookup.
        const Json& seq = record["seq"];
        if (!seq.is_number_unsigned() || seq.get<std::size_t>() != number) {
            const std::string got = seq.is_number() ? seq.dump() : std::string("none");
            return fail("its sequence number is " + got + " where " + std::to_string(number) +
                        " was expected: a line before it was removed, or lines were moved");
        }
        const Json& linePrev = record["prev"];
        if (!linePrev.is_string() || linePrev.get<std::string>() != prev) {
            return fail(number == 1 ? "it does not begin a chain (its prev is not the first one)"
                                    : "its prev does not match line " + std::to_string(number - 1) +
                                          ": the lines before it were changed, removed or moved");
        }
        // Tested after the digest, number and prev, so this problem is given only for a record
        // that is otherwise sound.
        if (!line.terminated) {
            // Whole, but the newline after it never made it: still a record.
            return fail("the line ends without a newline");
        }
        // The chain moves on only once the line has passed all the tests above.
        prev = hash;
        check.lastHash = hash;
        ++check.records;
        if (record["result"].is_string()) ++check.results[record["result"].get<std::string>()];
        // The 1 is the newline: lines of 200 and 210 bytes leave intactBytes at 201 and then 412.
        offset += line.text.size() + 1;
        check.intactBytes = offset;
    }
    check.intact = true;
    return check;
}

Ledger::Opened Ledger::Open(const std::string& path) {
    Opened opened;
    std::unique_ptr<LedgerFile> file = OpenLedgerFile(path, opened.error);
    if (!file) return opened;
    std::string text;
    if (!file->ReadAll(text, opened.error)) return opened;
    LedgerCheck check = CheckLedger(text);
    // Only an unterminated last line is mended. With a failure elsewhere the file is left as it is
    // and Open returns an error without a ledger.
    if (!check.intact && check.tornLast) {
        const std::string torn = text.substr(check.intactBytes);
        // A record that is whole but for its newline is kept, newline added;
        // anything else is a write that was cut short, which no station
        // ever reported done.
        LedgerCheck whole = CheckLedger(text + "\n");
        if (whole.intact) {
            if (!file->Append("\n", opened.error)) return opened;
            check = whole;
        } else {
            if (!file->Truncate(check.intactBytes, opened.error)) return opened;
            opened.torn = torn;
            // `check` counted only the lines before the torn one, so its records and lastHash
            // already describe the shortened file.
            check.intact = true;
        }
    }
    if (!check.intact) {
        opened.error = "line " + std::to_string(check.badLine) + ": " + check.problem;
        return opened;
    }
    opened.records = check.records;
    opened.ledger.reset(new Ledger(path, std::move(file), check.records,
                                   check.records == 0 ? kLedgerFirstPrev : check.lastHash));
    return opened;
}

std::string Ledger::LineFor(const LedgerEntry& entry, std::size_t seq, const std::string& prev) {
    // An ordered_json keeps the order of insertion, so these assignments fix the order of the line
    // and the text its digest covers. prev must stay last, with the hash appended after it.
    Json record;
    record["seq"] = seq;
    record["time"] = Rfc3339Utc(entry.ended);
    record["station"] = entry.station;
    record["tool_version"] = kVersionText;
    record["images"] = kMakersFirmware ? "maker" : "placeholder";
    record["location"] = TextOrNull(entry.location);
    record["serial"] = TextOrNull(entry.serial);
    record["kind"] = entry.kind == 0 ? Json(nullptr) : Json(entry.kind);
    record["version_before"] = VersionJson(entry.before);
    record["version_after"] = VersionJson(entry.after);
    record["image_id"] = entry.imageId == 0 ? Json(nullptr) : Json(entry.imageId);
    record["image_sha256"] = TextOrNull(entry.imageSha256);
    record["result"] = entry.result;
    record["error"] = TextOrNull(entry.error);
    record["started"] = Rfc3339Utc(entry.started);
    // Taken from the unrounded times, so it can differ by 1 from the two stamps: 0.9 ms to 2.0 ms
    // is stamped 0 and 2 but lasts 1.
    record["duration_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry.ended - entry.started).count();
    record["prev"] = prev;
    // An indent of -1 keeps the record on one line, and newlines within texts are escaped. Invalid
    // UTF-8 is replaced; the default handler would throw.
    const std::string body = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    return body.substr(0, body.size() - 1) + ",\"hash\":\"" + Sha256Hex(body) + "\"}";
}

bool Ledger::Append(const LedgerEntry& entry, std::string& line, std::string& error) {
    line = LineFor(entry, records_ + 1, lastHash_);
    // The count and last digest stay put when the write fails, so a later call takes the same
    // number and prev. `line` is filled in either case.
    if (!file_->Append(line + "\n", error)) return false;
    ++records_;
    lastHash_ = line.substr(line.size() - kHashTail + 9, 64);
    return true;
}

std::string LedgerCsv(const std::string& text) {
    std::string csv;
    for (const char* field : kFields) csv += std::string(csv.empty() ? "" : ",") + field;
    csv += "\r\n";
    for (const Line& line : Lines(text)) {
        const Json record = Json::parse(line.text, nullptr, false);
        // A line that does not parse, such as one cut short, is left out of the table without a
        // word.
        if (record.is_discarded() || !record.is_object()) continue;
        bool first = true;
        for (const char* field : kFields) {
            if (!first) csv += ',';
            first = false;
            const auto it = record.find(field);
            // A missing field leaves its cell empty, so the later columns keep their places.
            if (it != record.end()) csv += CsvCell(*it);
        }
        csv += "\r\n";
    }
    return csv;
}

}  // namespace tolv
