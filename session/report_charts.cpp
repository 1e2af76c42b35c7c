/*
 * Builds SVG and HTML fragments as strings; nothing is kept between calls, so they can be made in
 * any order. Each chart function first finds the scale, then opens the svg element with its title,
 * appends the marks and closes the element itself. The column and line charts share one frame:
 * NiceTop sets the scale, ValueAxis and LabelAxis draw around the same plot height, and values are
 * mapped down from that top. A look with a pattern only shows it if the output of PatternDefs is
 * in the same page, since the fill refers to it by id.
 */
#include "session/report_charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolv::charts {

namespace {

// These are units of the viewBox, not pixels: the drawing scales as a whole to the size the page
// gives it.
constexpr double kWidth = 720;
constexpr double kLeft = 56;  // room for the axis's numbers
constexpr double kRight = 12;
constexpr double kTop = 28;

// One decimal is enough for coordinates and keeps the markup short.
std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// An axis's top: 1, 2 or 5 times a power of ten, at least `max`.
double NiceTop(double max) {
    // An empty or all-zero chart still gets a top of 1, so the callers can divide by it and log10
    // never sees zero.
    if (max <= 0) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(max)));
    // For 37 the power is 10; 10 and 20 are too small, so the top is 50. For 0.3 the power is 0.1
    // and the top 0.5.
    for (double step : {1.0, 2.0, 5.0, 10.0}) {
        if (step * power >= max) return step * power;
    }
    // Step 10 normally covers `max`; this is left for rounding in log10 or pow that makes the
    // power too small.
    return 10 * power;
}

// Whole numbers print without decimals, others with up to six significant digits: a top of 50
// gives 0, 12.5, 25, 37.5 and 50 on the axis.
std::string AxisText(double value) {
    char text[32];
    if (value == std::floor(value)) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%g", value);
    }
    return text;
}

// Leaves the svg element open: the caller appends its content and the closing tag. The title goes
// in twice, once as the drawing's accessible name and once as visible text.
std::string Open(std::string_view title, double height) {
    return "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
           "\" xmlns=\"http://www.w3.org/2000/svg\"><title>" + Escape(title) + "</title><text x=\"4\" y=\"16\" " +
           "class=\"ct\">" + Escape(title) + "</text>";
}

// The value axis of a chart `plotHeight` high from `kTop`, with its grid.
std::string ValueAxis(double top, double plotHeight) {
    std::string svg;
    for (int i = 0; i <= 4; ++i) {
        // SVG's y grows downwards, so i = 0 is the bottom line and i = 4 lies at kTop.
        const double y = kTop + plotHeight - plotHeight * i / 4;
        svg += "<line x1=\"" + Num(kLeft) + "\" x2=\"" + Num(kWidth - kRight) + "\" y1=\"" + Num(y) + "\" y2=\"" +
               Num(y) + "\" class=\"grid\"/><text x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(y + 4) +
               "\" class=\"ax\" text-anchor=\"end\">" + AxisText(top * i / 4) + "</text>";
    }
    return svg;
}

// Labels under the columns, thinned so that they do not overlap.
std::string LabelAxis(const std::vector<std::string>& labels, double plotHeight) {
    std::string svg;
    // Must be the same slot width the chart uses for its columns or points, or the labels drift
    // away from them. The floor of 1 avoids dividing by zero when there are no labels.
    const double slot = (kWidth - kLeft - kRight) / std::max<std::size_t>(labels.size(), 1);
    std::size_t longest = 1;
    for (const std::string& label : labels) longest = std::max(longest, label.size());
    // Reckons 6.5 units a character. 24 labels of 5 characters have slots of 27.2 and need 32.5
    // each, so every second one is written.
    const std::size_t every = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(longest * 6.5 / slot)));
    for (std::size_t i = 0; i < labels.size(); i += every) {
        svg += "<text x=\"" + Num(kLeft + slot * (i + 0.5)) + "\" y=\"" + Num(kTop + plotHeight + 14) +
               "\" class=\"ax\" text-anchor=\"middle\">" + Escape(labels[i]) + "</text>";
    }
    return svg;
}

std::string Fill(const Look& look) { return "fill=\"" + look.colour + "\""; }

// Begins with a space because it is appended straight after another attribute; Fill has none.
std::string Overlay(const Look& look) {
    if (look.pattern.empty()) return {};
    return " fill=\"url(#" + look.pattern + ")\"";
}

// The tip is escaped here, so callers pass it raw. The group holds the title so that it covers
// both the coloured rectangle and the pattern laid over it.
std::string Rect(double x, double y, double w, double h, const Look& look, const std::string& tip) {
    const std::string at =
        "x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" + Num(h) + "\"";
    std::string svg = "<g><title>" + Escape(tip) + "</title><rect " + at + " " + Fill(look) + "/>";
    if (!look.pattern.empty()) svg += "<rect " + at + Overlay(look) + "/>";
    return svg + "</g>";
}

}  // namespace

// Both kinds of quote are replaced too, so the result fits attribute values as well as text. Apply
// it once only: a second pass turns "&lt;" into "&amp;lt;".
std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The ids here are what Look::pattern has to name. The svg has no size and is taken out of the
// flow, so it leaves no gap in the page.
std::string PatternDefs() {
    // Dark strokes over the colour: hatched, crossed, dotted, barred.
    return "<svg width=\"0\" height=\"0\" style=\"position:absolute\" aria-hidden=\"true\"><defs>"
           "<pattern id=\"p-hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"2\" height=\"6\" fill=\"#000\" opacity=\"0.45\"/></pattern>"
           "<pattern id=\"p-cross\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
           "<path d=\"M0 0L6 6M6 0L0 6\" stroke=\"#000\" stroke-width=\"1\" opacity=\"0.5\"/></pattern>"
           "<pattern id=\"p-dots\" width=\"5\" height=\"5\" patternUnits=\"userSpaceOnUse\">"
           "<circle cx=\"2.5\" cy=\"2.5\" r=\"1.2\" fill=\"#000\" opacity=\"0.5\"/></pattern>"
           "<pattern id=\"p-bars\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
           "<rect width=\"6\" height=\"1.5\" fill=\"#000\" opacity=\"0.45\"/></pattern>"
           "</defs></svg>";
}

std::string Swatch(const Look& look) {
    std::string svg =
        "<svg class=\"sw\" width=\"14\" height=\"14\" viewBox=\"0 0 14 14\" aria-hidden=\"true\">"
        "<rect width=\"14\" height=\"14\" " +
        Fill(look) + "/>";
    if (!look.pattern.empty()) svg += "<rect width=\"14\" height=\"14\"" + Overlay(look) + "/>";
    return svg + "</svg>";
}

std::string StackedColumns(std::string_view title, const std::vector<std::string>& labels,
                           const std::vector<std::vector<double>>& values, const std::vector<Look>& looks) {
    const double plot = 200;
    // The scale follows the tallest stack, not the largest single value.
    double max = 0;
    for (const auto& column : values) {
        double sum = 0;
        for (double v : column) sum += v;
        max = std::max(max, sum);
    }
    const double top = NiceTop(max);
    std::string svg = Open(title, kTop + plot + 22) + ValueAxis(top, plot);
    const double slot = (kWidth - kLeft - kRight) / std::max<std::size_t>(labels.size(), 1);
    // Four fifths of the slot leaves a gap between columns; the minimum keeps a column visible
    // when there are very many.
    const double width = std::max(slot * 0.8, 0.5);
    for (std::size_t i = 0; i < values.size() && i < labels.size(); ++i) {
        double y = kTop + plot;
        for (std::size_t s = 0; s < values[i].size() && s < looks.size(); ++s) {
            if (values[i][s] <= 0) continue;
            const double h = plot * values[i][s] / top;
            // Moves up before drawing, as a rectangle's y is its upper edge. Values 30 and 7 under
            // a top of 50 are 120 and 28 high, so they start at y 108 and 80.
            y -= h;
            svg += Rect(kLeft + slot * i + (slot - width) / 2, y, width, h, looks[s],
                        labels[i] + ": " + AxisText(values[i][s]) + " " + looks[s].name);
        }
    }
    return svg + LabelAxis(labels, plot) + "</svg>";
}

std::string HorizontalBars(std::string_view title, const std::vector<Bar>& bars, double max, const Look& look) {
    const double row = 20;
    const double labelWidth = 260;
    const double textWidth = 110;
    // Without bars, one row's height is still kept for the word "none".
    std::string svg = Open(title, kTop + row * std::max<std::size_t>(bars.size(), 1) + 6);
    if (bars.empty()) {
        svg += "<text x=\"4\" y=\"" + Num(kTop + 14) + "\" class=\"ax\">none</text>";
    }
    // What remains for the bars, 338 units, once the label, the text at the bar's end and the
    // margin have their place.
    const double room = kWidth - labelWidth - textWidth - kRight;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double y = kTop + row * i;
        std::string label = bars[i].label;
        // A long error text is cut in the chart; the table has it whole.
        if (label.size() > 40) label = label.substr(0, 38) + "\u2026";
        svg += "<text x=\"" + Num(labelWidth - 6) + "\" y=\"" + Num(y + 14) + "\" class=\"ax\" text-anchor=\"end\">" +
               Escape(label) + "</text>";
        // A bar equal to `max` fills the room, so the caller passes a `max` no smaller than any
        // value. With a `max` of 0, bars have no length.
        const double w = max > 0 ? room * bars[i].value / max : 0;
        svg += Rect(labelWidth, y + 3, std::max(w, 0.0), row - 6, look, bars[i].label + ": " + bars[i].text);
        svg += "<text x=\"" + Num(labelWidth + w + 4) + "\" y=\"" + Num(y + 14) + "\" class=\"ax\">" +
               Escape(bars[i].text) + "</text>";
    }
    return svg + "</svg>";
}

std::string Lines(std::string_view title, const std::vector<std::string>& labels,
                  const std::vector<std::vector<std::optional<double>>>& values, const std::vector<Look>& looks,
                  std::string_view unit) {
    const double plot = 180;
    double max = 0;
    for (const auto& line : values) {
        for (const auto& v : line) {
            if (v) max = std::max(max, *v);
        }
    }
    const double top = NiceTop(max);
    std::string svg = Open(std::string(title) + ", " + std::string(unit), kTop + plot + 22) + ValueAxis(top, plot);
    const double slot = (kWidth - kLeft - kRight) / std::max<std::size_t>(labels.size(), 1);
    static const char* const kDashes[] = {"", "6 3", "2 3"};
    for (std::size_t s = 0; s < values.size() && s < looks.size(); ++s) {
        std::string points;
        std::string marks;
        for (std::size_t i = 0; i < values[s].size() && i < labels.size(); ++i) {
            // An unknown value adds no point, and the line runs straight between the known
            // neighbours.
            if (!values[s][i]) continue;
            const double x = kLeft + slot * (i + 0.5);
            const double y = kTop + plot - plot * *values[s][i] / top;
            points += Num(x) + "," + Num(y) + " ";
            // The tip rounds to one decimal, 12.345 to 12.3, while the point is placed from the
            // unrounded value.
            const std::string tip = "<title>" +
                                    Escape(labels[i] + ": " + looks[s].name + " " +
                                           AxisText(std::round(*values[s][i] * 10) / 10) + " " + std::string(unit)) +
                                    "</title>";
            // Circles and squares alternate while the dashes go round in threes, so the pairing
            // repeats only after six lines.
            if (s % 2 == 0) {
                marks += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(y) + "\" r=\"3\" " + Fill(looks[s]) + ">" + tip +
                         "</circle>";
            } else {
                marks += "<rect x=\"" + Num(x - 3) + "\" y=\"" + Num(y - 3) + "\" width=\"6\" height=\"6\" " +
                         Fill(looks[s]) + ">" + tip + "</rect>";
            }
        }
        svg += "<polyline fill=\"none\" stroke=\"" + looks[s].colour + "\" stroke-width=\"2\"";
        if (*kDashes[s % 3] != '\0') svg += std::string(" stroke-dasharray=\"") + kDashes[s % 3] + "\"";
        // Marks come after the line so that they are painted over it. A series with a single known
        // value shows as its mark alone.
        svg += " points=\"" + points + "\"/>" + marks;
    }
    return svg + LabelAxis(labels, plot) + "</svg>";
}

}  // namespace tolv::charts
