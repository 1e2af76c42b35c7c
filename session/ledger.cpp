#include "session/ledger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <span>
#include <utility>

#include "device/result.h"
#include "session/facts_json.h"
#include "session/ledger_file.h"
#include "tolv_config.h"
#include "update/sha256.h"

namespace tolv {

// session/device_session.h, declared only: it brings the platform's header,
// whose tolv::ErrorKind cannot meet the shared result's in one file.
std::string VersionText(std::int32_t release);

namespace {

using Json = nlohmann::ordered_json;

// ,"hash":"<64 hex>"} closes every line.
constexpr std::size_t kHashTail = 9 + 64 + 2;

// Far beyond any record (the longest texts in one are a device's serial and
// an error): a longer line is no record, and is not kept to find out.
constexpr std::size_t kLongestLine = 1 << 20;

// How a record's line begins: `{"seq":N,`.
bool StartsLikeRecord(std::string_view line, std::size_t seq) {
    const std::string head = "{\"seq\":" + std::to_string(seq) + ",";
    const std::size_t n = std::min(line.size(), head.size());
    return line.compare(0, n, head, 0, n) == 0;
}

// The columns, in the order of the line.
const char* const kFields[] = {"seq",    "time",  "station",        "tool_version",  "images",   "location",
                               "serial", "kind",  "version_before", "version_after", "image_id", "image_sha256",
                               "result", "error", "started",        "duration_ms",   "prev",     "hash"};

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

// The top-level members LedgerFields keeps, as far as they are read other
// than as a plain string (kText).
enum class Member { kOther, kText, kSeq, kTime, kResult, kPrev, kImageId, kDuration, kHash };

// In the order a station writes them (that of kFields), so that the next
// member's name is found at the first look.
struct Named {
    std::string_view name;
    Member member;
    std::string LedgerFields::*text;  // where a string value goes; null: no string member
};
constexpr Named kMembers[] = {
    {"seq", Member::kSeq, nullptr},
    {"time", Member::kTime, &LedgerFields::time},
    {"station", Member::kText, &LedgerFields::station},
    {"tool_version", Member::kText, &LedgerFields::tool},
    {"images", Member::kText, &LedgerFields::images},
    {"location", Member::kText, &LedgerFields::location},
    {"serial", Member::kText, &LedgerFields::serial},
    {"kind", Member::kOther, nullptr},
    {"version_before", Member::kText, &LedgerFields::before},
    {"version_after", Member::kText, &LedgerFields::after},
    {"image_id", Member::kImageId, nullptr},
    {"image_sha256", Member::kText, &LedgerFields::sha},
    {"result", Member::kResult, &LedgerFields::result},
    {"error", Member::kText, &LedgerFields::error},
    {"started", Member::kOther, nullptr},
    {"duration_ms", Member::kDuration, nullptr},
    {"prev", Member::kPrev, &LedgerFields::prev},
    {"hash", Member::kHash, nullptr},
};
constexpr std::size_t kMemberCount = std::size(kMembers);

// The parser's events for one line, into LedgerFields: the depth tells the
// record's own members (depth 1) from those of a value nested in one.
class FieldsReader {
public:
    explicit FieldsReader(LedgerFields& fields) : fields_(fields) {}

    bool null() { return Other(); }
    bool boolean(bool) { return Other(); }
    bool number_integer(std::int64_t value) {
        if (depth_ == 1) Wants() ? Number(false, 0, value, std::to_string(value)) : Forget();
        return true;
    }
    bool number_unsigned(std::uint64_t value) {
        if (depth_ != 1) return true;
        if (!Wants()) return Other();
        const bool fits = value <= static_cast<std::uint64_t>(INT64_MAX);
        Number(true, value, fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(value)) : std::nullopt,
               std::to_string(value));
        return true;
    }
    bool number_float(double, const std::string& text) {
        if (depth_ == 1) Wants() ? Number(false, 0, std::nullopt, text) : Forget();
        return true;
    }
    bool string(std::string& text) {
        if (depth_ != 1) return true;
        Forget();
        if (std::string* field = Text()) *field = text;  // assigned, not moved: the field's room serves again
        if (member_ == Member::kPrev) fields_.hasPrev = true;
        if (member_ == Member::kTime) fields_.hasTime = true;
        if (member_ == Member::kResult) fields_.hasResult = true;
        return true;
    }
    bool binary(nlohmann::ordered_json::binary_t&) { return Other(); }
    bool start_object(std::size_t) {
        if (depth_ == 0) fields_.object = true;
        Other();
        ++depth_;
        return true;
    }
    bool key(std::string& key) {
        if (depth_ != 1) return true;
        member_ = Member::kOther;
        text_ = nullptr;
        for (std::size_t i = 0; i < kMemberCount; ++i) {
            const std::size_t at = (next_ + i) % kMemberCount;
            if (kMembers[at].name == key) {
                member_ = kMembers[at].member;
                text_ = kMembers[at].text;
                next_ = at + 1;
                break;
            }
        }
        if (member_ == Member::kHash) fields_.hasHash = true;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        Other();
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // The members a number is of the type of (their JSON text is made only
    // for them).
    bool Wants() const {
        return member_ == Member::kSeq || member_ == Member::kDuration || member_ == Member::kImageId;
    }
    std::string* Text() const { return text_ == nullptr ? nullptr : &(fields_.*text_); }
    // A value of the member at hand: what it was before is forgotten.
    void Forget() {
        if (std::string* field = Text()) field->clear();
        switch (member_) {
            case Member::kSeq:
                fields_.seqUnsigned = false;
                fields_.seqText = "none";
                break;
            case Member::kPrev: fields_.hasPrev = false; break;
            case Member::kTime: fields_.hasTime = false; break;
            case Member::kResult: fields_.hasResult = false; break;
            case Member::kImageId: fields_.imageId.clear(); break;
            case Member::kDuration: fields_.durationMs.reset(); break;
            default: break;
        }
    }
    // A value that is no member's type (a string member's number too).
    bool Other() {
        if (depth_ == 1) Forget();
        return true;
    }
    void Number(bool isUnsigned, std::uint64_t value, std::optional<std::int64_t> integer, const std::string& text) {
        Forget();
        if (member_ == Member::kSeq) {
            fields_.seqUnsigned = isUnsigned;
            fields_.seq = value;
            fields_.seqText = text;
        } else if (member_ == Member::kDuration) {
            fields_.durationMs = integer;
        } else if (member_ == Member::kImageId) {
            fields_.imageId = text;
        }
    }

    LedgerFields& fields_;
    int depth_ = 0;
    Member member_ = Member::kOther;
    std::string LedgerFields::*text_ = nullptr;  // of the member at hand
    std::size_t next_ = 0;                       // where the next member's name is looked for first
};

// The line's own digest when its text matches it; empty with `problem` set
// otherwise. `read`: `fields` were read from the line.
std::string OwnHash(std::string_view line, LedgerFields& fields, bool& read, std::string& problem) {
    if (line.size() <= kHashTail || line.compare(line.size() - kHashTail, 9, ",\"hash\":\"") != 0 ||
        line.compare(line.size() - 2, 2, "\"}") != 0) {
        problem = "it is not a ledger record (no digest of its own at its end)";
        return {};
    }
    const std::string hash(line.substr(line.size() - kHashTail + 9, 64));
    if (!IsHex64(hash)) {
        problem = "it is not a ledger record (its digest is not 64 hex digits)";
        return {};
    }
    ReadLedgerFields(line, fields);
    read = true;
    if (!fields.json || !fields.object) {
        problem = "it is not a ledger record (not a JSON object)";
        return {};
    }
    const std::string body = std::string(line.substr(0, line.size() - kHashTail)) + "}";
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
    if (!text.empty() &&
        (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r')) {
        text.insert(text.begin(), '\'');
    }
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
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::int64_t msPerDay = 86'400'000;
    std::int64_t days = ms / msPerDay;
    std::int64_t rest = ms % msPerDay;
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

void ReadLedgerFields(std::string_view line, LedgerFields& fields) {
    fields.json = fields.object = fields.seqUnsigned = false;
    fields.hasPrev = fields.hasTime = fields.hasResult = fields.hasHash = false;
    fields.seq = 0;
    fields.seqText = "none";
    for (std::string* text :
         {&fields.prev, &fields.time, &fields.result, &fields.station, &fields.tool, &fields.images, &fields.location,
          &fields.serial, &fields.before, &fields.after, &fields.sha, &fields.error, &fields.imageId}) {
        text->clear();
    }
    fields.durationMs.reset();
    FieldsReader reader(fields);
    fields.json = Json::sax_parse(line.begin(), line.end(), &reader);
}

LedgerChecker::LedgerChecker(LedgerKept kept, std::function<void(std::string_view line)> line)
    : kept_(std::move(kept)), line_(std::move(line)), prev_(kLedgerFirstPrev) {}

LedgerChecker::LedgerChecker(LedgerKept kept,
                             std::function<void(std::string_view line, const LedgerFields& fields)> record)
    : kept_(std::move(kept)), record_(std::move(record)), prev_(kLedgerFirstPrev) {}

void LedgerChecker::ContinueAfter(std::size_t records, std::string lastHash) {
    check_.records = records;
    prev_ = std::move(lastHash);
}

void LedgerChecker::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (skipping_) {
            // Nothing of it is kept: it cannot be a record, and it was said.
        } else if (partial_.size() + piece.size() > kLongestLine) {
            if (!Faulty()) Fail("it is not a ledger record (it is longer than any record)");
            partial_.clear();
            skipping_ = true;
        } else if (end != std::string_view::npos) {
            // A whole line within one piece needs no copy.
            const std::string_view line = partial_.empty() ? piece : std::string_view(partial_.append(piece));
            Take(line, true);
            partial_.clear();
        } else {
            partial_.append(piece);
        }
        if (end == std::string_view::npos) return;
        skipping_ = false;
        bytes.remove_prefix(end + 1);
    }
}

LedgerCheck LedgerChecker::Finish() {
    if (!partial_.empty() && !skipping_) Take(partial_, false);
    partial_.clear();
    if (!Faulty()) {
        const std::string shortHash = kept_.lastHash.substr(0, 12);
        if (kept_.records > check_.records) {
            check_.tailMissing = true;
            Fail("record " + std::to_string(kept_.records) + " is missing: the ledger ends at record " +
                 std::to_string(check_.records) + ", so the records after it were removed");
        } else if (kept_.records > 0 && !kept_.lastHash.empty() && hashOfKept_ != kept_.lastHash) {
            check_.tailMissing = true;
            check_.badLine = kept_.records;
            check_.records = kept_.records - 1;  // the ones before it; no more is proven
            check_.problem = "record " + std::to_string(kept_.records) + " is not the one kept: its hash is " +
                             hashOfKept_.substr(0, 12) + "..., not " + shortHash +
                             "... (it was rewritten, or the hash is of another ledger)";
        } else if (kept_.records == 0 && !kept_.lastHash.empty() && keptAt_ == 0) {
            check_.tailMissing = true;
            Fail("no record has the kept hash " + shortHash + "...: the records after record " +
                 std::to_string(check_.records) + " were removed, or the hash is of another ledger");
        }
    }
    check_.intact = !Faulty();
    return check_;
}

void LedgerChecker::Fail(std::string problem) {
    check_.badLine = check_.records + 1;
    check_.problem = std::move(problem);
}

void LedgerChecker::Take(std::string_view line, bool terminated) {
    if (line_) line_(line);
    fieldsRead_ = false;
    if (!Faulty()) Judge(line, terminated);
    if (record_) {
        // Past a fault, or where the line's end already showed it is no
        // record, the chain did not read it.
        if (!fieldsRead_) ReadLedgerFields(line, fields_);
        record_(line, fields_);
    }
}

void LedgerChecker::Judge(std::string_view line, bool terminated) {
    const std::size_t number = check_.records + 1;
    const LedgerFields& record = fields_;
    std::string problem;
    const std::string hash = OwnHash(line, fields_, fieldsRead_, problem);
    if (hash.empty()) {
        // Cut short as a killed station leaves it: the last line, with no
        // newline after it, begun as the next record begins and not whole.
        // Anything else was never written by a station.
        if (!terminated && StartsLikeRecord(line, number)) {
            check_.tornLast = true;
            check_.torn = std::string(line);
            problem = "the last line was cut short (" + problem + ")";
        }
        return Fail(std::move(problem));
    }
    if (!record.seqUnsigned || record.seq != number) {
        return Fail("its sequence number is " + record.seqText + " where " + std::to_string(number) +
                    " was expected: a line before it was removed, or lines were moved");
    }
    if (!record.hasPrev || record.prev != prev_) {
        return Fail(number == 1 ? "it does not begin a chain (its prev is not the first one)"
                                : "its prev does not match line " + std::to_string(number - 1) +
                                      ": the lines before it were changed, removed or moved");
    }
    // Whole, but the newline after it never made it: still a record.
    if (!terminated) check_.lastUnterminated = true;
    prev_ = hash;
    ++check_.records;
    if (record.hasResult) ++check_.results[record.result];
    check_.intactBytes += line.size() + (terminated ? 1 : 0);
    check_.longest = std::max(check_.longest, line.size());
    if (keptAt_ == 0 && hash == kept_.lastHash) keptAt_ = number;
    if (number == kept_.records) hashOfKept_ = hash;
    check_.lastHash = hash;
}

Status ReadLedgerFile(const std::string& path, LedgerChecker& checker, bool toTheEnd) {
    return ReadLedgerFile(path, [&checker, toTheEnd](std::string_view piece) {
        checker.Feed(piece);
        return toTheEnd || !checker.Faulty();
    });
}

LedgerCheck CheckLedger(const std::string& text, const LedgerKept& kept) {
    LedgerChecker checker(kept);
    checker.Feed(text);
    return checker.Finish();
}

Result<Ledger::Opened> Ledger::Open(const std::string& path) {
    Result<std::unique_ptr<LedgerFile>> openedFile = OpenLedgerFile(path);
    if (!openedFile) return openedFile.Err();
    std::unique_ptr<LedgerFile> file = std::move(openedFile).Value();
    LedgerChecker checker;
    const Status read = file->Read([&checker](std::string_view piece) {
        checker.Feed(piece);
        return !checker.Faulty();
    });
    if (!read) return read.Err();
    Opened opened;
    LedgerCheck check = checker.Finish();
    if (!check.intact && check.tornLast) {
        // A write that was cut short, which no station ever reported done.
        if (Status cut = file->Truncate(check.intactBytes); !cut) return cut.Err();
        opened.torn = check.torn;
        check.intact = true;
    }
    if (!check.intact) {
        // Not a ledger, or one whose chain is broken: left as it is.
        return Failure{FailureKind::Invalid, "line " + std::to_string(check.badLine) + ": " + check.problem};
    }
    if (check.lastUnterminated) {
        // A record that is whole but for its newline is kept, newline added.
        if (Status added = file->Append("\n"); !added) return added.Err();
    }
    // A station that could not write its first record would find out only
    // after a device was updated.
    const std::uint64_t room = std::max<std::uint64_t>(kRecordRoom, check.longest + 1);
    if (Status reserved = file->Reserve(room); !reserved) {
        file->RemoveIfCreated();
        return reserved.Err().Context("there is no room for its next record");
    }
    opened.records = check.records;
    opened.ledger.reset(
        new Ledger(path, std::move(file), check.records, check.records == 0 ? kLedgerFirstPrev : check.lastHash));
    opened.ledger->room_ = room;
    return opened;
}

std::string Ledger::LineFor(const LedgerEntry& entry, std::size_t seq, const std::string& prev) {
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
    record["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(entry.ended - entry.started).count();
    record["prev"] = prev;
    const std::string body = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    return body.substr(0, body.size() - 1) + ",\"hash\":\"" + Sha256Hex(body) + "\"}";
}

Ledger::Ledger(std::string path, std::unique_ptr<LedgerFile> file, std::size_t records, std::string lastHash)
    : path_(std::move(path)), file_(std::move(file)), records_(records), lastHash_(std::move(lastHash)) {}

Ledger::~Ledger() = default;

Status Ledger::Append(const LedgerEntry& entry) {
    const std::string line = LineFor(entry, records_ + 1, lastHash_);
    if (Status written = file_->Append(line + "\n"); !written) return written;
    ++records_;
    lastHash_ = line.substr(line.size() - kHashTail + 9, 64);
    if (promised_ > 0) --promised_;
    room_ = std::max<std::uint64_t>(room_, line.size() + 1);
    return {};
}

Status Ledger::ReadyForNext() {
    if (Status still = file_->StillAtPath(); !still) return still;
    // Room for this device's record and for those of the devices taken
    // before it that have not ended: taken from the disk now, it is theirs
    // whatever fills the disk meanwhile.
    if (Status room = file_->Reserve((promised_ + 1) * room_); !room) {
        return room.Err().Context("there is no room for the next record");
    }
    ++promised_;
    return {};
}

std::string Ledger::EndNote() const {
    if (records_ == 0) return "the ledger " + path_ + " holds no record";
    return "the ledger " + path_ + " ends at record " + std::to_string(records_) + ", hash " + lastHash_;
}

std::string RecordHashOf(const std::string& text) {
    std::string hash = text;
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
    return hash;
}

std::string LedgerCsvHeader() {
    std::string csv;
    for (const char* field : kFields) csv += std::string(csv.empty() ? "" : ",") + field;
    return csv + "\r\n";
}

std::string LedgerCsvRow(std::string_view line) {
    const Json record = Json::parse(line.begin(), line.end(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) return {};
    std::string csv;
    bool first = true;
    for (const char* field : kFields) {
        if (!first) csv += ',';
        first = false;
        const auto it = record.find(field);
        if (it != record.end()) csv += CsvCell(*it);
    }
    return csv + "\r\n";
}

std::string LedgerCsv(const std::string& text) {
    std::string csv = LedgerCsvHeader();
    LedgerChecker lines({}, [&csv](std::string_view line) { csv += LedgerCsvRow(line); });
    lines.Feed(text);
    lines.Finish();
    return csv;
}

}  // namespace tolv
