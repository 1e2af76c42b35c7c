// The report's charts, drawn as inline SVG: a few kinds of chart, each told
// apart by colour (a palette that stays distinct to colour-blind eyes) and
// by a pattern or a label as well, so that a grey print still reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::charts {

// Text for HTML and SVG: every outside string (a station's name, an error
// text, a serial number) goes through it.
std::string Escape(std::string_view text);

// How one series looks: its fill colour and the id of a pattern laid over
// it (empty: plain).
struct Look {
    std::string name;
    std::string colour;
    std::string pattern;
};

// A hidden SVG holding the patterns the charts refer to; once per page.
std::string PatternDefs();
// A small swatch of `look` for a legend or a table's cell.
std::string Swatch(const Look& look);

// Columns over `labels`, each stacked from its values (one per look).
std::string StackedColumns(std::string_view title, const std::vector<std::string>& labels,
                           const std::vector<std::vector<double>>& values, const std::vector<Look>& looks);

// One horizontal bar a row, its text written at its end.
struct Bar {
    std::string label;
    double value = 0;
    std::string text;
};
std::string HorizontalBars(std::string_view title, const std::vector<Bar>& bars, double max, const Look& look);

// Lines over `labels`, one a look, a point where a value is known; each line
// is dashed its own way and its points have their own mark.
std::string Lines(std::string_view title, const std::vector<std::string>& labels,
                  const std::vector<std::vector<std::optional<double>>>& values, const std::vector<Look>& looks,
                  std::string_view unit);

}  // namespace tolv::charts
