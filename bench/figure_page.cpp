#include "bench/figure_page.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace tolv::bench {

namespace {

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown CPU";
}

std::string Cell(const std::string& text) { return text.empty() ? "—" : text; }

}  // namespace

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double Percentile(std::vector<double> values, double percent) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string LoadNow() {
    std::string load = "unknown";
    if (std::ifstream loadavg("/proc/loadavg"); loadavg) loadavg >> load;
    return load;
}

void FigurePage::Add(const std::string& section, Figure figure) {
    if (figure.load.empty()) figure.load = LoadNow();
    for (Section& s : sections_) {
        if (s.title == section) {
            s.rows.push_back(std::move(figure));
            return;
        }
    }
    sections_.push_back({section, {std::move(figure)}});
}

std::vector<std::string> FigurePage::Missed() const {
    std::vector<std::string> missed;
    for (const Section& s : sections_) {
        for (const Figure& f : s.rows) {
            if (f.met && !*f.met) missed.push_back(f.figure + ": " + f.measured + " (goal " + f.goal + ")");
        }
    }
    return missed;
}

bool FigurePage::Write(const std::string& path, bool keepOthers) const {
    // The page there now, cut into its sections (title, whole text).
    // The sections the kernel test measured are kept by every run: no run
    // of this program can measure them.
    auto elsewhere = [](const std::string& title) { return title.rfind(kKernelSections, 0) == 0; };
    std::vector<std::pair<std::string, std::string>> before;
    {
        std::ifstream in(path);
        bool keeping = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("## ", 0) == 0) {
                keeping = keepOthers || elsewhere(line.substr(3));
                if (keeping) before.push_back({line.substr(3), ""});
            }
            if (keeping) before.back().second += line + "\n";
        }
    }
    auto measured = [&](const std::string& title) {
        return std::any_of(sections_.begin(), sections_.end(), [&](const Section& s) { return s.title == title; });
    };
    const bool kept = std::any_of(before.begin(), before.end(),
                                  [&](const auto& s) { return !measured(s.first) && !elsewhere(s.first); });

    std::ofstream out(path);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    out << "# Benchmarks\n\n"
        << "Written by `make bench` (the `linux-bench` preset, a Release build, and the Windows programs of the "
        << "`windows-x64` and `windows-x86` presets); do not edit by hand.\n\n"
        << "Machine: " << cpus << " CPUs (" << CpuModel() << "), shared with other work while this ran: the "
        << "*Load* column is the 1-minute load average when each row was measured. Wall times move with the "
        << "load; a ratio to a floor measured in the same run moves less. CPU times are the measured "
        << "process's own (user + system), not the machine's.\n\n"
        << "*Ratio* is the measured figure over the floor or reference beside it; *Met* says whether the goal "
        << "is met.\n\n";
    if (kept) {
        out << "Some sections were measured by an earlier run than others: a run of some figures only "
            << "(`--station-only`, `--search-only`) rewrites its own sections and keeps the rest.\n\n";
    }
    auto write = [&](const Section& s) {
        out << "## " << s.title << "\n\n"
            << "| Figure | Goal | Measured | Floor or reference (same run) | Ratio | Met | Load | Notes |\n"
            << "|---|---|---:|---:|---:|---|---:|---|\n";
        for (const Figure& f : s.rows) {
            out << "| " << f.figure << " | " << Cell(f.goal) << " | " << Cell(f.measured) << " | " << Cell(f.reference)
                << " | " << (f.ratio ? Fixed(*f.ratio, 3) : "—") << " | " << (f.met ? (*f.met ? "yes" : "**no**") : "—")
                << " | " << f.load << " | " << f.note << " |\n";
        }
        out << "\n";
    };
    std::vector<bool> written(sections_.size(), false);
    for (const auto& [title, text] : before) {
        const auto it =
            std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.title == title; });
        if (it == sections_.end()) {
            out << text;
            continue;
        }
        write(*it);
        written[static_cast<std::size_t>(it - sections_.begin())] = true;
    }
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        if (!written[i]) write(sections_[i]);
    }
    return static_cast<bool>(out);
}

}  // namespace tolv::bench
