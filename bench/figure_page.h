// The page `make bench` writes: every figure as one row of what it is, the
// goal it has to meet, what was measured, the floor or reference measured
// in the same run, their ratio, and the machine's load at the time. Every
// part of the benchmark adds its rows here; one writer lays them out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolv::bench {

struct Figure {
    std::string figure;
    std::string goal;             // as the goal is stated; "none set" when there is none
    std::string measured;         // with its unit
    std::string reference;        // the floor or reference, with its unit and what it is
    std::optional<double> ratio;  // measured / reference
    std::optional<bool> met;      // unset when there is no goal to meet
    std::string note;
    std::string load = "";  // filled by FigurePage::Add: the load average when the row was measured
};

// Sections whose title begins so are the kernel test's (make kernel-test,
// tools/kernel-rig/wake.sh), copied in from its run: every run keeps them.
inline constexpr const char* kKernelSections = "On a real kernel";

class FigurePage {
public:
    // Rows appear under their section, sections in the order first named.
    void Add(const std::string& section, Figure figure);
    // False when the file cannot be written. With `keepOthers`, the sections
    // of the page already there that this run did not measure are kept, in
    // their places: a run of some figures only updates those.
    bool Write(const std::string& path, bool keepOthers = false) const;
    // The rows whose goal was missed, for the console.
    std::vector<std::string> Missed() const;

private:
    struct Section {
        std::string title;
        std::vector<Figure> rows;
    };
    std::vector<Section> sections_;
};

// The 1-minute load average now.
std::string LoadNow();
std::string Fixed(double value, int decimals);
// The nearest-rank percentile (`percent` of 0 to 100) of a non-empty list,
// as tolv_floor ticks reports its own.
double Percentile(std::vector<double> values, double percent);
// The middle one of a non-empty list (the upper of the two middle ones).
double Median(std::vector<double> values);

}  // namespace tolv::bench
