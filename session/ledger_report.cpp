/*
 * Gathers ledger records, from files or a central database, into running totals and renders them
 * as one HTML page of charts and tables. StartSource opens a source, and Line and EndSource work
 * on the one opened last, so sources are fed one after another. Line sorts out what is no record;
 * Totals::Count files the rest by hour, port, unit, error, duration, version and image without
 * keeping the records. Html renders the totals through Page and puts the findings of Problems near
 * the top. ReportLedgerFile and ReportCentral drive these calls in order through a LedgerChecker;
 * WriteReportPage puts the finished page in place.
 */
#include "session/ledger_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_map>

#include "session/central_ledger.h"
#include "session/ledger_file.h"
#include "session/report_charts.h"

namespace tolv {

namespace {

using charts::Escape;
using charts::Look;

// Ports and stations as a person counts them: "1-2" before "1-10", "line-9"
// before "line-10" (runs of digits compare as numbers).
bool NaturalLess(const std::string& a, const std::string& b) {
    // Everything before i and j has compared equal so far. Runs of digits are compared as text,
    // without conversion to an integer, so a run of any length cannot overflow.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
            // Leading zeros aside, the longer run is the larger number.
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // For "line-9" against "line-10" the lengths are 1 and 2, so line-9 comes first.
            // Skipping zeros stops at a run's last digit, so "0" and "000" still have one digit
            // each to compare.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            // The runs are equally long here, so the order of their characters is the order of
            // their numbers.
            if (const int c = a.compare(si, ei - si, b, sj, ej - sj); c != 0) return c < 0;
            // The same number with fewer leading zeros goes first. Without this "p1" and "p01"
            // would count as equivalent in a sort although they differ.
            if (ei - i != ej - j) return ei - i < ej - j;
            i = ei;
            j = ej;
            continue;
        }
        // A plain char may be signed; compared without the casts, the bytes of non-ASCII letters
        // would then sort before the ASCII ones.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one text has run out, and the one with nothing left goes first. Equal texts give
    // false, as std::sort needs of its comparison.
    return a.size() - i < b.size() - j;
}

// Orders by station first and by location only within one station, both as NaturalLess does. Page
// uses it wherever ports are listed.
bool PortBefore(const std::string& station, const std::string& location, const std::string& otherStation,
                const std::string& otherLocation) {
    if (station != otherStation) return NaturalLess(station, otherStation);
    return NaturalLess(location, otherLocation);
}

// The results in the ledger's words and the station window's, in the
// order the page stacks them. Okabe-Ito colours; the four results that want
// a look carry a pattern too.
struct ResultWords {
    // Compared letter for letter with a record's result in Count, and shown beside the word in the
    // legend.
    const char* code;
    const char* word;
    Look look;
};
// A row's position is the result's index in Counts. Count takes rows 0 and 1 as a pass and row 0
// as an update, and kFailed and kInterrupted point into the table, so a row moved or inserted
// means changing those too.
const ResultWords kResults[] = {
    {"updated", "Updated", {"Updated", "#009E73", ""}},
    {"up_to_date", "Already up to date", {"Already up to date", "#56B4E9", ""}},
    {"not_supported", "Not supported", {"Not supported", "#F0E442", "p-bars"}},
    {"failed", "Failed", {"Failed", "#D55E00", "p-hatch"}},
    {"ambiguous", "Ambiguous", {"Ambiguous", "#CC79A7", "p-dots"}},
    {"interrupted", "Interrupted", {"Interrupted", "#E69F00", "p-cross"}},
};
constexpr std::size_t kResultCount = std::size(kResults);
constexpr std::size_t kFailed = 3;
constexpr std::size_t kInterrupted = 5;
using Counts = std::array<std::uint64_t, kResultCount>;

// For charts of one series: the bars carry their own labels, so the look needs no name.
const Look kBlue{"", "#0072B2", ""};
const Look kVermillion{"", "#D55E00", "p-hatch"};

// Durations in buckets an eighth of a doubling wide (a quantile read from
// them is within 4.5 % of the true one), from 1 ms to about nine hours.
constexpr int kFinePerDoubling = 8;
constexpr std::size_t kFine = 25 * kFinePerDoubling;
using Fine = std::array<std::uint32_t, kFine>;

// The bucket is the whole part of 8 * log2(ms): 5000 ms gives 8 * 12.288 = 98.3, so bucket 98.
// QuantileSeconds undoes this, so the two must change together.
std::size_t FineBucket(std::int64_t ms) {
    // Zero and negative values have no usable logarithm, and 1 ms belongs in bucket 0 anyway.
    if (ms <= 1) return 0;
    const auto b = static_cast<std::size_t>(std::floor(std::log2(static_cast<double>(ms)) * kFinePerDoubling));
    // Longer durations gather in the last bucket instead of running past the array, so quantiles
    // that fall there are read as about nine hours at most.
    return std::min(b, kFine - 1);
}

// The `q` quantile in seconds of the durations counted in `fine`.
template <typename Buckets>
double QuantileSeconds(const Buckets& fine, double q) {
    // Summed in 64 bits, since the buckets themselves may be 32 bits wide.
    std::uint64_t total = 0;
    for (auto n : fine) total += n;
    // The rank counts from 1: of 4 durations the median is the 2nd, and the 90th percentile is the
    // 4th, as 3.6 rounds up.
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < fine.size(); ++b) {
        seen += fine[b];
        // The rank is held to at least 1, or a rank of 0 would be met by an empty first bucket.
        // With nothing counted no bucket gets there, and the result is the 0 after the loop.
        if (seen >= std::max<std::uint64_t>(rank, 1)) {
            // Half a step up is the bucket's middle on the logarithmic scale. Bucket 98 gives
            // 2^(98.5 / 8), about 5087 ms, so a duration of 5000 ms reads as 5.1 s.
            return std::pow(2.0, (static_cast<double>(b) + 0.5) / kFinePerDoubling) / 1000.0;
        }
    }
    return 0;
}

// The histogram's columns as the page shows them: upper bounds in seconds.
const double kShownBounds[] = {1, 2, 3, 5, 7.5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 300, 600};
// The 16 bounds make 17 columns: one below the first bound, one between each pair of neighbours,
// and one for 600 s and longer.
constexpr std::size_t kShown = std::size(kShownBounds) + 1;

// Error texts told apart; beyond that many, the rest are counted together
// (an error text that carries a serial number would make one per unit).
constexpr std::size_t kMaxErrorTexts = 1000;

// A unit's serial number, kept as a 64-bit digest rather than as text: the
// set costs about 64 bytes per unit whatever the serial's length. Two
// serials share a digest with a chance of about 1 in 10^8 at a million units.
std::uint64_t SerialKey(std::string_view serial) {
    // Each byte is mixed in before the multiplication, so the order of the characters matters as
    // well as which they are. The product wraps modulo 2^64, which is well defined for unsigned
    // numbers.
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : serial) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Days from 1970-01-01 in the Gregorian calendar, negative before it. It does not check its
// arguments; ParseReportTime checks the ranges before it calls.
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    // The year is taken to begin on 1 March, so January and February belong to the one before. A
    // leap day then falls at the year's end and shifts no other day.
    y -= m <= 2 ? 1 : 0;
    // Division in C++ cuts toward zero; the -399 makes it round down for negative years, which
    // keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day of the year counted from 1 March: that day itself gives 0, and 16 December gives
    // (153 * 9 + 2) / 5 + 15 = 290. For months after February, adding -3 to the unsigned month
    // wraps round to the right small number.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years always hold 146097 days. The last term makes 1970-01-01 day 0: four such eras and
    // 135080 days are 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t MsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point TimeOfMs(std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

constexpr std::int64_t kHourMs = 3'600'000;

// "2026-12-16 02:00"
std::string HourText(std::int64_t hour) {
    // Cut by position: characters 0 to 9 are the date, 11 to 15 the hours and minutes, and the
    // separator between them gives way to a space.
    const std::string t = Rfc3339Utc(TimeOfMs(hour * kHourMs));
    return t.substr(0, 10) + " " + t.substr(11, 5);
}

// "2026-12-16 02:05:09 UTC"
std::string TimeText(std::int64_t ms) {
    const std::string t = Rfc3339Utc(TimeOfMs(ms));
    return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

// The charts' columns over time: an hour each, or as many hours as keep
// them to kMaxColumns (a station whose clock was far off would otherwise
// make millions of empty hours between its records and the others').
constexpr std::int64_t kMaxColumns = 720;

struct TimeAxis {
    // Counted in whole hours since 1970, like the keys of Totals::hourly and
    // Totals::hourDurations.
    std::int64_t first = 0;
    std::int64_t hours = 1;  // a column's
    std::size_t columns = 0;

    // The hour must not lie before first, or the negative quotient would turn into a huge index.
    // Page builds each axis from the smallest and largest key of the map it then walks, which
    // keeps the index below columns.
    std::size_t Column(std::int64_t hour) const { return static_cast<std::size_t>((hour - first) / hours); }
    std::string Label(std::size_t column) const {
        const std::string text = HourText(first + static_cast<std::int64_t>(column) * hours);
        // Columns of a day or more show just the date on which they begin.
        if (hours >= 24) return text.substr(0, 10);
        // The date, without its year, is shown only if the axis spans more than 24 hours: "12-16
        // 02:00" there, "02:00" on a shorter one.
        return static_cast<std::int64_t>(columns) * hours > 24 ? text.substr(5) : text.substr(11);
    }
    std::string Per() const {
        // The column's width in words for a chart's title: 1 gives "hour", 6 gives "6 hours", 24
        // gives "day" and 168 gives "7 days".
        if (hours == 1) return "hour";
        if (hours % 24 == 0) return hours == 24 ? "day" : std::to_string(hours / 24) + " days";
        return std::to_string(hours) + " hours";
    }
};

// Picks the narrowest step that keeps the axis within kMaxColumns. Both hours are included, and
// lastHour must not be before firstHour.
TimeAxis AxisOver(std::int64_t firstHour, std::int64_t lastHour) {
    TimeAxis axis;
    axis.first = firstHour;
    const std::int64_t span = lastHour - firstHour + 1;
    for (std::int64_t step : {1, 2, 3, 6, 12, 24, 48, 168, 336, 672}) {
        axis.hours = step;
        // A span of 1000 hours is too long for one-hour columns (720 at most) but fits two-hour
        // ones (1440), which gives 500 columns.
        if (span <= step * kMaxColumns) break;
    }
    // Even the widest step, 672 hours, covers no more than 483,840 hours. Past that the width is a
    // number of whole days just above span / 720: a span of 1,000,000 hours gets 58 days, or 1392
    // hours, and 719 columns.
    if (span > axis.hours * kMaxColumns) axis.hours = (span / kMaxColumns / 24 + 1) * 24;
    // Rounded up, so that a last column only partly filled still exists.
    axis.columns = static_cast<std::size_t>((span + axis.hours - 1) / axis.hours);
    return axis;
}

std::string Num(std::uint64_t n) { return std::to_string(n); }

std::string Percent(std::uint64_t part, std::uint64_t whole) {
    // A share of nothing is a dash, not 0.0, which would read as a measured result. Table knows
    // the dash and sets it right like a number.
    if (whole == 0) return "\u2013";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string Seconds(double s) {
    char text[24];
    std::snprintf(text, sizeof text, "%.1f", s);
    return text;
}

// A table, its cells escaped here; a cell that holds a number is set right.
std::string Table(const std::string& id, const std::string& caption, const std::vector<std::string>& heads,
                  const std::vector<std::vector<std::string>>& rows) {
    std::string html = "<table id=\"" + id + "\"><caption>" + Escape(caption) + "</caption><thead><tr>";
    for (const std::string& head : heads) html += "<th scope=\"col\">" + Escape(head) + "</th>";
    html += "</tr></thead><tbody>";
    for (const auto& row : rows) {
        html += "<tr>";
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The test goes byte by byte, so the dash from Percent passes with all its UTF-8
            // bytes. A port written "1-2" has an ASCII hyphen and stays on the left as text; an
            // empty cell does too.
            const bool number = !row[i].empty() && row[i].find_first_not_of("0123456789.\u2013") == std::string::npos;
            html += i == 0 ? "<th scope=\"row\">" : number ? "<td class=\"n\">" : "<td>";
            html += Escape(row[i]) + (i == 0 ? "</th>" : "</td>");
        }
        html += "</tr>";
    }
    return html + "</tbody></table>";
}

// Both parts go in as they are, so they must be finished markup with their texts already escaped,
// as Table leaves them.
std::string Figure(const std::string& chart, const std::string& table) {
    return "<div class=\"fig\"><div class=\"chart-box\">" + chart + "</div><div class=\"tbl\">" + table +
           "</div></div>";
}

std::string Legend() {
    std::string html = "<p class=\"legend\">";
    for (const ResultWords& r : kResults) {
        html += "<span>" + charts::Swatch(r.look) + " " + Escape(r.word) + " <code>" + r.code + "</code></span>";
    }
    return html + "</p>";
}

const char* const kStyle =
    "body{font:14px/1.4 'DejaVu Sans',Verdana,sans-serif;color:#111;margin:16px 24px;max-width:1500px}"
    "h1{font-size:22px;margin:0 0 8px}h2{font-size:17px;margin:24px 0 6px;border-bottom:1px solid #ccc}"
    ".problems{border:2px solid #D55E00;background:#fff4ec;padding:6px 12px}.problems h2{border:0;margin:4px 0}"
    ".ok{border:2px solid #009E73;background:#eefaf5;padding:6px 12px}"
    "dl{display:grid;grid-template-columns:max-content auto;gap:2px 16px}dt{font-weight:bold}dd{margin:0}"
    ".fig{display:flex;flex-wrap:wrap;gap:16px;align-items:flex-start}.chart-box{flex:0 1 720px;min-width:320px}"
    ".chart{width:100%;height:auto}.tbl{flex:1 1 380px;max-height:420px;overflow:auto}"
    "table{border-collapse:collapse;font-size:12px}caption{text-align:left;font-weight:bold;padding:2px 0}"
    "th,td{border:1px solid #bbb;padding:1px 6px;text-align:left}td.n{text-align:right;white-space:nowrap}"
    "tbody th{white-space:nowrap;font-weight:normal}code{color:#555;font-size:11px}"
    "thead th{background:#eee;position:sticky;top:0}.ct{font-weight:bold;font-size:13px}.ax{font-size:11px}"
    ".grid{stroke:#ddd}.legend span{margin-right:14px;white-space:nowrap}.sw{vertical-align:-2px}"
    ".note{color:#444;font-size:12px}@media print{.tbl{max-height:none;overflow:visible}}";

// Checks, in a browser that runs it, that every chart was laid out; a
// mail client's preview runs no script and loses nothing by it.
const char* const kCheck =
    "<script>(function(){var errors=[];window.addEventListener('error',function(e){errors.push(String(e.message))});"
    "window.addEventListener('load',function(){var drawn=0,charts=document.querySelectorAll('svg.chart');"
    "charts.forEach(function(c){var b=c.getBoundingClientRect();if(b.width>0&&b.height>0)drawn++});"
    "document.body.setAttribute('data-charts',charts.length);document.body.setAttribute('data-drawn',drawn);"
    "document.body.setAttribute('data-errors',errors.join('|'))});})();</script>";

}  // namespace

// Reads the caller's period as well as each record's time in Count. Every part has a fixed place
// and width; time of day, seconds, milliseconds and the final Z may be left out, and the result is
// in UTC with or without the Z. A time with an offset such as +01:00 is refused.
Result<std::chrono::system_clock::time_point> ParseReportTime(std::string_view text) {
    const auto bad = [&] {
        return Failure{FailureKind::Invalid, "'" + std::string(text) +
                                                 "' is no time (give 2026-12-16, 2026-12-16T08:00Z or "
                                                 "2026-12-16T08:00:00.000Z, in UTC)"};
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // Reads exactly n digits at a place. It checks the length itself, so callers may ask beyond
    // the text's end and get false.
    const auto digits = [&](std::size_t at, std::size_t n, int& out) {
        if (at + n > text.size()) return false;
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    // The order matters: the length is checked before text[4] and text[7] are looked at, and the
    // || stops at the first part that fails.
    if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
        !digits(8, 2, d)) {
        return bad();
    }
    std::size_t at = 10;
    if (at < text.size()) {
        // A time of day needs hours and minutes together: "T08" alone is refused. The length test
        // comes before the colon is read.
        if ((text[at] != 'T' && text[at] != ' ') || !digits(at + 1, 2, h) || at + 3 >= text.size() ||
            text[at + 3] != ':' || !digits(at + 4, 2, mi)) {
            return bad();
        }
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(at + 1, 2, s)) return bad();
            at += 3;
            if (at < text.size() && text[at] == '.') {
                // A fraction has exactly three digits: ".5" fails here, and the fourth digit of
                // ".1234" is caught as a leftover by the check at the end.
                if (!digits(at + 1, 3, ms)) return bad();
                at += 4;
            }
        }
        if (at < text.size() && text[at] == 'Z') ++at;
        // Whatever follows the parts read so far makes the whole text invalid, rather than being
        // dropped silently.
        if (at != text.size()) return bad();
    }
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A second of 60 is let through for leap seconds; the sum below carries it into the next
    // minute, so 23:59:60 becomes 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60) return bad();
    // The system clock's time points reach about 292 years either side of 1970.
    if (y < 1900 || y > 2199) {
        return Failure{FailureKind::Invalid, "'" + std::string(text) + "' is outside the years 1900 to 2199"};
    }
    const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // days is 64 bits wide, so every step of this sum is too; in 32 bits the milliseconds would
    // overflow within a month.
    return TimeOfMs((((days * 24 + h) * 60 + mi) * 60 + s) * 1000 + ms);
}

// Everything the page is made from. It holds counts and distinct keys, not records, so its size
// follows the number of hours, ports, units, versions and images rather than the number of
// insertions.
struct LedgerReport::Totals {
    struct Source {
        std::string name;
        std::uint64_t lines = 0;
        std::uint64_t records = 0;  // lines that are records, in the period or not
        std::uint64_t notRecords = 0;
        // Line numbers count from 1 within the source, and this one means something only while
        // notRecords is above 0.
        std::uint64_t firstNotRecord = 0;
        // Whether the line passed in last was no record; EndSource needs it to tell a torn last
        // line apart.
        bool lastNotRecord = false;
        std::uint64_t unknown = 0;  // records with a result not known here
        std::uint64_t firstUnknown = 0;
        // The reason reading stopped early; empty means that no failure was reported.
        std::string failed;
        // Set by EndSource. Until then check holds no verdict, and Problems reports the chain as
        // unchecked.
        bool ended = false;
        LedgerCheck check;
    };
    struct Port {
        std::string station;
        std::string location;
        Counts results{};
        // Holds only the units without a serial number, and so does firstPass. Units with one stay
        // in Totals::units until Page adds them to a copy of the ports, because a record read
        // later can still move a unit to another port.
        std::uint64_t units = 0;
        std::uint64_t firstPass = 0;
    };
    struct Unit {
        // The earliest insertion seen so far of one serial number: its time, where it was, and
        // whether it passed.
        std::int64_t ms;
        // An index into ports rather than a pointer, since the vector moves its elements as it
        // grows.
        std::uint32_t port;
        bool pass;
    };
    struct Image {
        std::uint64_t count = 0;
        std::int64_t first = 0;
        std::int64_t last = 0;
    };

    ReportPeriod period;
    std::vector<Source> sources;
    // Ordered by hour, so the first and last keys give the time axis. Hours without a record have
    // no entry.
    std::map<std::int64_t, Counts> hourly;
    std::map<std::pair<std::string, std::string>, std::uint32_t> portIndex;
    std::vector<Port> ports;
    std::unordered_map<std::uint64_t, Unit> units;
    std::map<std::string, std::uint64_t> errors;
    std::uint64_t otherErrors = 0;
    // Two histograms of the same updates: this fine one is for reading quantiles, and shown holds
    // the columns the page draws.
    Fine durations{};
    std::array<std::uint64_t, kShown> shown{};
    // One fine histogram per hour, so that Page can merge hours into wider columns and still read
    // true quantiles from them.
    std::map<std::int64_t, Fine> hourDurations;
    std::map<std::pair<std::string, std::string>, std::uint64_t> versions;
    std::map<std::pair<std::string, std::string>, Image> images;
    std::set<std::string> stations, tools, imageSets;
    std::uint64_t counted = 0;
    std::uint64_t outside = 0;
    // Set so that the first counted record replaces both. They are no real times while counted is
    // 0, which Page checks before it shows them.
    std::int64_t first = INT64_MAX;
    std::int64_t last = INT64_MIN;

    void Count(const LedgerFields& record, Source& source);
    std::string Page() const;
};

LedgerReport::LedgerReport(ReportPeriod period) : totals_(std::make_unique<Totals>()) { totals_->period = period; }

// Defined here, where Totals is a complete type, because its owner must be able to delete it.
LedgerReport::~LedgerReport() = default;

// From here on Line, EndSource and SourceFailed apply to this source, until the next call.
void LedgerReport::StartSource(std::string name) {
    totals_->sources.emplace_back();
    totals_->sources.back().name = std::move(name);
}

void LedgerReport::Line(const LedgerFields& record) {
    // A caller that never named a source still gets its lines counted, under a placeholder name.
    if (totals_->sources.empty()) StartSource("(unnamed)");
    Totals::Source& source = totals_->sources.back();
    ++source.lines;
    // All the parts must be there: a JSON object without a hash is no ledger record, even if its
    // time and result could be read.
    const bool isRecord = record.json && record.object && record.hasTime && record.hasResult && record.hasHash;
    // Overwritten with each line, so after the last one it speaks of the source's last line.
    source.lastNotRecord = !isRecord;
    if (!isRecord) {
        // The count is still 0 before its first increment, so only the first such line leaves its
        // number.
        if (source.notRecords++ == 0) source.firstNotRecord = source.lines;
        return;
    }
    ++source.records;
    totals_->Count(record, source);
}

// Adds one record to the totals. A record with an unknown result or time, or from outside the
// period, returns before any of them is touched, so hourly, ports, versions and counted speak of
// the same insertions.
void LedgerReport::Totals::Count(const LedgerFields& record, Source& source) {
    const std::string& result = record.result;
    std::size_t r = 0;
    while (r < kResultCount && result != kResults[r].code) ++r;
    // A time that ParseReportTime refuses, a year outside 1900 to 2199 included, puts the record
    // with the unknown ones.
    const auto time = ParseReportTime(record.time);
    if (r == kResultCount || !time) {
        if (source.unknown++ == 0) source.firstUnknown = source.lines;
        return;
    }
    // The period includes its start and not its end, so a record on the border of two adjoining
    // periods is counted in just one of them.
    if ((period.since && time.Value() < *period.since) || (period.until && time.Value() >= *period.until)) {
        ++outside;
        return;
    }
    const std::int64_t ms = MsOf(time.Value());
    ++counted;
    first = std::min(first, ms);
    last = std::max(last, ms);
    // Rounds down before 1970 as well: -1 ms belongs to hour -1, where plain division would give
    // hour 0 and make that hour twice as long.
    const std::int64_t hour = ms >= 0 ? ms / kHourMs : (ms - kHourMs + 1) / kHourMs;
    ++hourly[hour][r];

    const std::string& station = record.station;
    std::string location = record.location;
    if (location.empty()) location = "(unknown)";
    stations.insert(station);
    if (!record.tool.empty()) tools.insert(record.tool);
    if (!record.images.empty()) imageSets.insert(record.images);

    // The next free index is offered with the key. If the port is new, the push_back that follows
    // must fill exactly that place, which keeps portIndex and ports in step.
    auto [at, added] = portIndex.try_emplace({station, location}, static_cast<std::uint32_t>(ports.size()));
    if (added) ports.push_back(Port{station, location, {}, 0, 0});
    Port& port = ports[at->second];
    ++port.results[r];

    // Updated and Already up to date, the first two rows of kResults, are what the yield counts as
    // a pass.
    const bool pass = r == 0 || r == 1;
    const std::string& serial = record.serial;
    if (serial.empty()) {
        // Without a serial number the unit is this insertion (its port and
        // time): it is its own first.
        ++port.units;
        if (pass) ++port.firstPass;
    } else {
        // Sources are read one after another, so a unit's first insertion may turn up after later
        // ones, and the earlier time takes over. On equal times the one read first stays. A unit
        // that failed at 08:00 and was updated at 09:00 counts as one unit that did not pass, at
        // the port of 08:00.
        auto [unit, fresh] = units.try_emplace(SerialKey(serial), Unit{ms, at->second, pass});
        if (!fresh && ms < unit->second.ms) unit->second = Unit{ms, at->second, pass};
    }

    if (r == kFailed || r == kInterrupted) {
        std::string error = record.error;
        if (error.empty()) error = "(no error text)";
        // A text already known is counted even when the map is full; only new texts beyond
        // kMaxErrorTexts go to otherErrors. Which texts have a row of their own thus depends on
        // the order of reading.
        if (auto e = errors.find(error); e != errors.end()) {
            ++e->second;
        } else if (errors.size() < kMaxErrorTexts) {
            errors.emplace(std::move(error), 1);
        } else {
            ++otherErrors;
        }
    }

    if (r == 0) {
        // An update without a duration, or with a negative one, enters none of the three
        // histograms, so the page's total there can be lower than its number of Updated
        // insertions.
        if (record.durationMs && *record.durationMs >= 0) {
            const std::int64_t duration = *record.durationMs;
            const std::size_t b = FineBucket(duration);
            ++durations[b];
            ++hourDurations[hour][b];
            // A bound belongs to the column above it: 7500 ms is not below 7.5 s, so it lands in
            // the column from 7.5 to 10 s. Past the last bound the search stops at the open
            // column.
            std::size_t s = 0;
            while (s < kShown - 1 && static_cast<double>(duration) >= kShownBounds[s] * 1000) ++s;
            ++shown[s];
        }
    }

    // Counted for every result, not just for updates, so a device that stayed as it was appears as
    // a pair of equal versions.
    ++versions[{record.before.empty() ? "(unknown)" : record.before,
                record.after.empty() ? "(unknown)" : record.after}];

    if (!record.sha.empty() || !record.imageId.empty()) {
        Image& image = images[{record.imageId, record.sha}];
        // A new Image starts with first at 0, which is earlier than any time after 1970 and would
        // win the minimum below, so the first sighting sets it.
        if (image.count++ == 0) image.first = ms;
        image.first = std::min(image.first, ms);
        image.last = std::max(image.last, ms);
    }
}

// Call it once, after the source's last line: it takes a torn last line back out of notRecords,
// and a second call would do so again.
void LedgerReport::EndSource(const LedgerCheck& check) {
    if (totals_->sources.empty()) StartSource("(unnamed)");
    Totals::Source& source = totals_->sources.back();
    source.ended = true;
    source.check = check;
    // The torn last line is said as such, not as a line that is no record.
    if (check.tornLast && source.lastNotRecord && source.notRecords > 0) --source.notRecords;
}

// Keeps what was counted before the failure. An empty reason would look like no failure at all.
void LedgerReport::SourceFailed(const std::string& why) {
    if (totals_->sources.empty()) StartSource("(unnamed)");
    totals_->sources.back().failed = why;
}

// One sentence for each thing left out or not verified, source by source; a source can yield
// several. An empty list lets Html say that every chain verified.
std::vector<std::string> LedgerReport::Problems() const {
    std::vector<std::string> problems;
    for (const Totals::Source& s : totals_->sources) {
        if (!s.failed.empty()) {
            problems.push_back(s.name + ": could not be read to its end (" + s.failed +
                               "); what was read before is counted");
        }
        if (s.ended && !s.check.intact) {
            if (s.check.tornLast) {
                problems.push_back(s.name + ": its last line (" + std::to_string(s.check.badLine) +
                                   ") was cut short, as a station stopped while writing leaves it: not counted");
            } else {
                // Held at 0, since the difference is unsigned and would wrap to a huge number if
                // the checker had verified more records than Line accepted.
                const std::uint64_t unverified = s.records > s.check.records ? s.records - s.check.records : 0;
                problems.push_back(s.name + ": line " + std::to_string(s.check.badLine) + ": " + s.check.problem +
                                   ". The chain is broken there: its first " + std::to_string(s.check.records) +
                                   " records verified, the " + std::to_string(unverified) +
                                   " records from that line on are counted but not verified");
            }
        } else if (!s.ended && s.failed.empty()) {
            // Reached when EndSource was not called and no failure was given, as after a read that
            // stopped halfway, so such a source cannot pass for verified.
            problems.push_back(s.name + ": its chain was not checked to its end");
        }
        if (s.notRecords > 0) {
            problems.push_back(s.name + ": " + std::to_string(s.notRecords) + " line" +
                               (s.notRecords == 1 ? " is" : "s are") + " not a ledger record (the first is line " +
                               std::to_string(s.firstNotRecord) + "): not counted");
        }
        if (s.unknown > 0) {
            problems.push_back(s.name + ": " + std::to_string(s.unknown) + " record" + (s.unknown == 1 ? "" : "s") +
                               " with a result or a time this program does not read (the first at line " +
                               std::to_string(s.firstUnknown) + "): not counted");
        }
    }
    return problems;
}

// Changes nothing in the totals, so it can be called again after more sources have been added.
std::string LedgerReport::Html() const {
    std::string page = totals_->Page();
    const std::vector<std::string> problems = Problems();
    std::string top;
    if (problems.empty()) {
        top = "<p class=\"ok\" id=\"verified\">Every chain verified; every line was a record and is counted.</p>";
    } else {
        top = "<section class=\"problems\" id=\"problems\"><h2>Not counted or not verified</h2><ul>";
        for (const std::string& p : problems) top += "<li>" + Escape(p) + "</li>";
        top += "</ul></section>";
    }
    const std::string mark = "<!--problems-->";
    // Page must write the mark, or find returns npos and replace throws. It stands ahead of all
    // text from the ledgers, so the first match is the right one.
    page.replace(page.find(mark), mark.size(), top);
    return page;
}

// Builds the page from top to bottom, one block per section, and only reads the totals. Where a
// section needs sums or another order it works on local copies.
std::string LedgerReport::Totals::Page() const {
    // These are the conditions under which Problems has nothing to say, so keep the two in step:
    // the header points to the list above when this is false.
    const bool verified = std::all_of(sources.begin(), sources.end(), [](const Source& s) {
        return s.ended && s.check.intact && s.failed.empty() && s.notRecords == 0 && s.unknown == 0;
    });
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width\"><title>The line's report</title><style>";
    html += kStyle;
    html += "</style></head><body>\n";
    html += charts::PatternDefs();
    html += "<h1>The line's report</h1>\n<!--problems-->\n";

    // The header.
    const auto joined = [](const std::set<std::string>& names) {
        std::string text;
        for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
        return text.empty() ? std::string("none") : text;
    };
    // The period asked for comes first, then the span of the records really found; without a limit
    // on either side only the span is shown.
    std::string periodText;
    if (period.since || period.until) {
        periodText = (period.since ? TimeText(MsOf(*period.since)) : std::string("the first record")) + " to " +
                     (period.until ? TimeText(MsOf(*period.until)) + " (not included)" : std::string("the last"));
    }
    if (counted > 0) {
        periodText +=
            std::string(periodText.empty() ? "" : "; records ") + "from " + TimeText(first) + " to " + TimeText(last);
    } else if (periodText.empty()) {
        periodText = "no records";
    }
    // Units with a serial number are the entries of the map; those without are counted at their
    // ports, so no unit is in both.
    std::uint64_t unitCount = units.size();
    for (const Port& p : ports) unitCount += p.units;
    html += "<dl id=\"summary\">";
    const auto item = [&](const std::string& term, const std::string& value) {
        html += "<dt>" + Escape(term) + "</dt><dd>" + Escape(value) + "</dd>";
    };
    item("Stations", joined(stations));
    item("Period", periodText);
    item("Image sets", joined(imageSets));
    item("Tool versions", joined(tools));
    item("Chains", verified ? "every chain verified" : "NOT every chain verified (see above)");
    item("Insertions counted", std::to_string(counted));
    item("Units", std::to_string(unitCount));
    if (outside > 0) item("Outside the period", std::to_string(outside) + " records, not counted");
    html += "</dl>\n<ul class=\"sources\">";
    for (const Source& s : sources) {
        std::string state = s.ended && s.check.intact ? "chain intact, " + std::to_string(s.check.records) + " records"
                                                      : "chain NOT intact";
        html += "<li class=\"source\">" + Escape(s.name + ": " + state) + "</li>\n";
    }
    html += "</ul>\n";

    // Insertions per hour, stacked by result.
    {
        std::vector<std::string> labels;
        std::vector<std::vector<double>> values;
        std::vector<std::vector<std::string>> rows;
        TimeAxis axis;
        if (!hourly.empty()) {
            // The map is ordered, so its two ends are the first and last hour. With no records the
            // axis keeps its default, no columns and a width of one hour, and the title still
            // reads "per hour".
            axis = AxisOver(hourly.begin()->first, hourly.rbegin()->first);
            for (std::size_t c = 0; c < axis.columns; ++c) labels.push_back(axis.Label(c));
            // Set up for every column, so hours without insertions show as empty columns rather
            // than being closed up.
            values.assign(axis.columns, std::vector<double>(kResultCount, 0.0));
            for (const auto& [h, counts] : hourly) {
                std::vector<std::string> row{HourText(h)};
                std::uint64_t all = 0;
                for (std::size_t r = 0; r < kResultCount; ++r) {
                    // Added rather than set, as several hours may share a column. The table beside
                    // the chart keeps a row for each hour that has records.
                    values[axis.Column(h)][r] += static_cast<double>(counts[r]);
                    row.push_back(Num(counts[r]));
                    all += counts[r];
                }
                row.push_back(Num(all));
                rows.push_back(std::move(row));
            }
        }
        std::vector<Look> looks;
        std::vector<std::string> heads{"Hour (UTC)"};
        for (const ResultWords& r : kResults) {
            looks.push_back(r.look);
            heads.push_back(r.word);
        }
        heads.push_back("All");
        html += "<section><h2>Insertions per hour</h2>" + Legend();
        html +=
            Figure(charts::StackedColumns("Insertions per " + axis.Per() + " (UTC), by result", labels, values, looks),
                   Table("hourly", "Insertions per hour, by result", heads, rows));
        html += "</section>\n";
    }

    // First-pass yield.
    {
        // A copy, so that adding the units with serial numbers leaves the totals as they were and
        // a second call to Page gives the same numbers.
        std::vector<Port> byPort = ports;
        for (const auto& [key, unit] : units) {
            // The index was given out by Count and ports never shrinks, so it is valid in the copy
            // too.
            ++byPort[unit.port].units;
            if (unit.pass) ++byPort[unit.port].firstPass;
        }
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> byStation;
        for (const Port& p : byPort) {
            byStation[p.station].first += p.units;
            byStation[p.station].second += p.firstPass;
        }
        const auto bars = [](const std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>>& in) {
            std::vector<charts::Bar> out;
            for (const auto& [name, n] : in) {
                // A port can have insertions and no units, when each unit seen there was first
                // inserted elsewhere. Its bar is then 0 long and its label shows the dash from
                // Percent.
                const double v =
                    n.first == 0 ? 0 : 100.0 * static_cast<double>(n.second) / static_cast<double>(n.first);
                out.push_back({name, v, Percent(n.second, n.first) + " % of " + std::to_string(n.first)});
            }
            return out;
        };
        std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> stationRows(byStation.begin(),
                                                                                                 byStation.end());
        // The map ordered its names character by character, with "line-10" before "line-9"; this
        // puts them in natural order.
        std::stable_sort(stationRows.begin(), stationRows.end(),
                         [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
        std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> portRows;
        std::vector<std::vector<std::string>> stationTable, portTable;
        for (const auto& [name, n] : stationRows) {
            stationTable.push_back({name, Num(n.first), Num(n.second), Percent(n.second, n.first)});
        }
        std::vector<const Port*> sorted;
        for (const Port& p : byPort) sorted.push_back(&p);
        std::sort(sorted.begin(), sorted.end(), [](const Port* a, const Port* b) {
            return PortBefore(a->station, a->location, b->station, b->location);
        });
        for (const Port* p : sorted) {
            portRows.push_back({p->station + " \u00b7 " + p->location, {p->units, p->firstPass}});
            portTable.push_back(
                {p->station, p->location, Num(p->units), Num(p->firstPass), Percent(p->firstPass, p->units)});
        }
        html +=
            "<section><h2>First-pass yield</h2><p class=\"note\">A unit is its serial number; a unit without "
            "one is its port and time (each such insertion is a unit of its own). A unit passes first time "
            "when its first insertion in the period ended Updated or Already up to date; it counts for the "
            "station and port of that insertion.</p>";
        html += Figure(charts::HorizontalBars("First-pass yield per station (%)", bars(stationRows), 100, kBlue),
                       Table("fpy-station", "First-pass yield per station",
                             {"Station", "Units", "First pass", "Yield %"}, stationTable));
        html += Figure(charts::HorizontalBars("First-pass yield per port (%)", bars(portRows), 100, kBlue),
                       Table("fpy-port", "First-pass yield per port",
                             {"Station", "Port", "Units", "First pass", "Yield %"}, portTable));
        html += "</section>\n";
    }

    // Failures.
    {
        std::vector<std::pair<std::string, std::uint64_t>> byError(errors.begin(), errors.end());
        // The map hands the texts over in alphabetical order, and the stable sort keeps that among
        // equal counts.
        std::stable_sort(byError.begin(), byError.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        // Added after the sort, so it stays last whatever its count. It exists only if the map is
        // full, so it never gets among the 15 bars or sets their scale. The number in the text
        // must follow kMaxErrorTexts.
        if (otherErrors > 0) byError.emplace_back("(other texts, beyond the first 1000 different ones)", otherErrors);
        std::uint64_t failures = 0;
        for (const auto& e : byError) failures += e.second;
        std::vector<charts::Bar> errorBars;
        std::vector<std::vector<std::string>> errorRows;
        for (std::size_t i = 0; i < byError.size(); ++i) {
            // The chart stops at 15 texts; the table lists them all.
            if (i < 15) {
                errorBars.push_back({byError[i].first, static_cast<double>(byError[i].second),
                                     Num(byError[i].second) + " (" + Percent(byError[i].second, failures) + " %)"});
            }
            errorRows.push_back({byError[i].first, Num(byError[i].second), Percent(byError[i].second, failures)});
        }
        // The longest bar sets the scale. With no errors it is 1, so the chart is not given a
        // scale of 0.
        const double errorMax = byError.empty() ? 1 : static_cast<double>(byError.front().second);
        std::vector<std::pair<std::string, std::uint64_t>> byPort;
        std::vector<std::vector<std::string>> portRows;
        // Ports of equal counts in the order a person counts them.
        std::vector<const Port*> inOrder;
        for (const Port& p : ports) inOrder.push_back(&p);
        std::stable_sort(inOrder.begin(), inOrder.end(), [](const Port* a, const Port* b) {
            return PortBefore(a->station, a->location, b->station, b->location);
        });
        for (const Port* port : inOrder) {
            const Port& p = *port;
            const std::uint64_t n = p.results[kFailed] + p.results[kInterrupted];
            const std::uint64_t all = std::accumulate(p.results.begin(), p.results.end(), std::uint64_t{0});
            // Ports without failures are left out of both chart and table. byPort and portRows
            // grow together, so an index means the same port in both.
            if (n == 0) continue;
            byPort.emplace_back(p.station + " \u00b7 " + p.location, n);
            // The share here is of the port's own insertions: 3 failures in 60 insertions give
            // 5.0. In the table of error texts it is of all failures.
            portRows.push_back({p.station, p.location, Num(n), Num(all), Percent(n, all)});
        }
        std::vector<std::size_t> order(byPort.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorts indices rather than the rows, because byPort and portRows must be put in the same
        // order. Equal counts stay in natural port order.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return byPort[a].second > byPort[b].second; });
        std::vector<charts::Bar> portBars;
        std::vector<std::vector<std::string>> portSorted;
        for (std::size_t i : order) {
            if (portBars.size() < 16) {
                portBars.push_back({byPort[i].first, static_cast<double>(byPort[i].second), Num(byPort[i].second)});
            }
            portSorted.push_back(portRows[i]);
        }
        const double portMax = byPort.empty() ? 1 : static_cast<double>(byPort[order.front()].second);
        html += "<section><h2>Failures</h2><p class=\"note\">Insertions that ended Failed or Interrupted (" +
                std::to_string(failures) + "), most frequent first.</p>";
        html += Figure(charts::HorizontalBars("Failures by error text", errorBars, errorMax, kVermillion),
                       Table("fail-error", "Failures by error text", {"Error", "Failures", "Share %"}, errorRows));
        html += Figure(charts::HorizontalBars("Failures by port", portBars, portMax, kVermillion),
                       Table("fail-port", "Failures by port", {"Station", "Port", "Failures", "Insertions", "Share %"},
                             portSorted));
        html += "</section>\n";
    }

    // The update's duration.
    {
        std::uint64_t updates = 0;
        // Each update with a usable duration is in exactly one column, so the sum is their number
        // and the shares refer to it.
        for (auto n : shown) updates += n;
        std::vector<std::string> labels;
        std::vector<std::vector<double>> values;
        std::vector<std::vector<std::string>> rows;
        for (std::size_t s = 0; s < kShown; ++s) {
            char label[32];
            if (s == 0) {
                // %g drops needless zeros, so the bounds read 7.5 and 10, not 7.500000 and
                // 10.000000.
                std::snprintf(label, sizeof label, "< %g s", kShownBounds[0]);
            } else if (s == kShown - 1) {
                std::snprintf(label, sizeof label, "\u2265 %g s", kShownBounds[s - 1]);
            } else {
                std::snprintf(label, sizeof label, "%g\u2013%g s", kShownBounds[s - 1], kShownBounds[s]);
            }
            labels.emplace_back(label);
            values.push_back({static_cast<double>(shown[s])});
            rows.push_back({label, Num(shown[s]), Percent(shown[s], updates)});
        }
        std::string quantiles = "none";
        if (updates > 0) {
            quantiles = "median " + Seconds(QuantileSeconds(durations, 0.5)) + " s, 90th percentile " +
                        Seconds(QuantileSeconds(durations, 0.9)) + " s, 99th percentile " +
                        Seconds(QuantileSeconds(durations, 0.99)) + " s";
        }
        html +=
            "<section><h2>How long an update takes</h2><p class=\"note\">From the device's insertion to its "
            "record, for insertions that ended Updated (" +
            std::to_string(updates) + "). <span id=\"quantiles\">" + quantiles +
            "</span> (read from buckets within 5 %).</p>";
        // Borrows the Updated colour, under a name of its own, on a copy that leaves kResults
        // alone.
        Look column = kResults[0].look;
        column.name = "updates";
        html += Figure(charts::StackedColumns("Updates by duration", labels, values, {column}),
                       Table("duration-hist", "Updates by duration", {"Duration", "Updates", "Share %"}, rows));
        std::vector<std::string> hours;
        std::vector<std::vector<std::optional<double>>> lines(2);
        std::vector<std::vector<std::string>> hourRows;
        TimeAxis axis;
        if (!hourDurations.empty()) {
            // Built from the hours that have a measured duration, so this axis may begin later or
            // end earlier than the one of insertions per hour.
            axis = AxisOver(hourDurations.begin()->first, hourDurations.rbegin()->first);
            // Medians of single hours cannot be averaged into the median of a wider column, so the
            // hours' buckets are added up first and the quantiles are read from the sum.
            std::vector<Fine> columns(axis.columns, Fine{});
            std::vector<bool> any(axis.columns, false);
            for (const auto& [h, fine] : hourDurations) {
                const double median = QuantileSeconds(fine, 0.5);
                const double p90 = QuantileSeconds(fine, 0.9);
                std::uint64_t n = 0;
                for (std::size_t b = 0; b < kFine; ++b) {
                    columns[axis.Column(h)][b] += fine[b];
                    n += fine[b];
                }
                any[axis.Column(h)] = true;
                hourRows.push_back({HourText(h), Num(n), Seconds(median), Seconds(p90)});
            }
            for (std::size_t c = 0; c < axis.columns; ++c) {
                hours.push_back(axis.Label(c));
                // A column without updates has no value at all, since 0 seconds would look like a
                // very quick update.
                lines[0].push_back(any[c] ? std::optional<double>(QuantileSeconds(columns[c], 0.5)) : std::nullopt);
                lines[1].push_back(any[c] ? std::optional<double>(QuantileSeconds(columns[c], 0.9)) : std::nullopt);
            }
        }
        html += Figure(charts::Lines("Update duration per " + axis.Per() + " (UTC)", hours, lines,
                                     {{"median", "#0072B2", ""}, {"90th percentile", "#D55E00", ""}}, "seconds"),
                       Table("duration-time", "Update duration per hour",
                             {"Hour (UTC)", "Updates", "Median s", "90th percentile s"}, hourRows));
        html +=
            "<p class=\"legend\"><span>\u25cf solid line: median</span><span>\u25a0 dashed line: 90th "
            "percentile</span></p></section>\n";
    }

    // Versions and images.
    {
        std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> sorted(versions.begin(),
                                                                                          versions.end());
        // Most frequent first; pairs with equal counts keep the map's order, by the version before
        // and then the one after.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::vector<charts::Bar> bars;
        std::vector<std::vector<std::string>> rows;
        for (const auto& [pair, n] : sorted) {
            // A version that did not change is named once instead of pointing to itself.
            const std::string label = pair.first == pair.second ? pair.first : pair.first + " \u2192 " + pair.second;
            if (bars.size() < 15) bars.push_back({label, static_cast<double>(n), Num(n)});
            rows.push_back({pair.first, pair.second, Num(n)});
        }
        std::vector<std::vector<std::string>> imageRows;
        for (const auto& [key, image] : images) {
            // Count takes an image if either its id or its hash is given, so one of the two may be
            // missing and shows as a dash.
            imageRows.push_back({key.first.empty() ? "\u2013" : key.first, key.second.empty() ? "\u2013" : key.second,
                                 Num(image.count), TimeText(image.first), TimeText(image.last)});
        }
        html += "<section><h2>Versions before and after</h2>";
        html += Figure(
            charts::HorizontalBars("Insertions by version before \u2192 after", bars,
                                   sorted.empty() ? 1 : static_cast<double>(sorted.front().second), kBlue),
            Table("versions", "Insertions by version before and after", {"Before", "After", "Insertions"}, rows));
        html += Table("images", "Images sent", {"Image id", "SHA-256", "Insertions", "First", "Last"}, imageRows);
        html += "</section>\n";
    }
    // Placed after the charts, and it counts them only once the page has loaded.
    html += kCheck;
    html += "</body></html>\n";
    return html;
}

// Adds one file to the report as a source of its own. The checker reads the lines and passes their
// fields on to Line, so counting and verifying take a single pass.
Status ReportLedgerFile(LedgerReport& report, const std::string& path) {
    report.StartSource(path);
    LedgerChecker checker({}, [&report](std::string_view, const LedgerFields& fields) { report.Line(fields); });
    // The source stays open on a failed read, with its counts kept. The caller can give the reason
    // to SourceFailed; if it does not, Problems still lists the chain as not checked to its end.
    if (Status read = ReadLedgerFile(path, checker, true); !read) return read;
    // Finish runs before EndSource does, so any line it still passes on is counted under this
    // source.
    report.EndSource(checker.Finish());
    return {};
}

// Each station's records as one source, read in the order of their seq
// and checked as its ledger's file would be (the database keeps each line
// as written). The period is applied by the report, not by the query: a
// chain checks only from its first record.
Status ReportCentral(LedgerReport& report, const std::string& conninfo, const std::vector<std::string>& only) {
    auto connected = CentralLedger::Connect(conninfo);
    if (!connected) return connected.Err().Context("cannot reach the central database");
    CentralLedger& database = *connected.Value();
    auto held = database.Stations();
    if (!held) return held.Err().Context("cannot read the central database");
    // An empty list means every station the database holds; otherwise the caller's choice and
    // order are kept.
    std::vector<std::string> stations = only.empty() ? held.Value() : only;
    for (const std::string& station : stations) {
        // A mistyped station name becomes an error here instead of a source without records.
        if (std::find(held.Value().begin(), held.Value().end(), station) == held.Value().end()) {
            return Failure{FailureKind::Invalid, "the central database holds no records of station '" + station + "'"};
        }
        report.StartSource("central database, station " + station);
        // A new checker for each station, since each station's records form a chain of their own.
        LedgerChecker checker({}, [&report](std::string_view, const LedgerFields& fields) { report.Line(fields); });
        CentralFilter filter;
        // One station at a time, so that the records of two chains never mix in one checker.
        filter.stations = {station};
        const Status read = database.Read(filter, [&checker](const CentralRecord& record) {
            checker.Feed(record.line);
            // The line break is fed separately, so that the checker sees the end of each line as
            // it would in a file.
            checker.Feed("\n");
            return true;
        });
        if (!read) return read.Err().Context("cannot read the central database");
        report.EndSource(checker.Finish());
    }
    return {};
}

Status WriteReportPage(const std::string& path, const std::string& html) {
    // Something that is not a file (a device such as /dev/null, a pipe) is
    // written to as it is: renamed over, it would be replaced by a file.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        !std::filesystem::is_directory(status)) {
        std::ofstream out(path, std::ios::binary);
        // A failed write shows only in the stream's state, and part of the text may wait in its
        // buffer until close, so the state is tested after closing.
        out << html;
        out.close();
        if (!out) return Failure{FailureKind::Io, "it cannot be written"};
        return {};
    }
    // Written beside the page and renamed over it once whole: a page cut
    // short (a full disk) never stands where the last good one was.
    const std::string part = path + ".part";
    // Truncated, so that what an interrupted run left in the part file does not end up in this
    // page.
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << html;
    file.close();
    // Tested after close, which writes out the rest of the buffer: a full disk may show only
    // there. The unfinished part file is then removed, and the page at path has not been touched.
    if (!file) {
        std::remove(part.c_str());
        return Failure{FailureKind::Io, "it cannot be written"};
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(path.c_str());  // Windows renames over no file
        if (std::rename(part.c_str(), path.c_str()) != 0) {
            std::remove(part.c_str());
            return Failure{FailureKind::Io, "it cannot take the place of the file there"};
        }
    }
    return {};
}

}  // namespace tolv
