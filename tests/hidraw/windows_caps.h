// Loads data/windows-caps.txt: real report descriptors, each with the
// lengths Windows' HID parser computed for one of its top-level collections.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace tolv::hidraw::test {

// Turns a text table into rows that tests can compare with: a line holds IDs, a collection and its
// report lengths before a colon, and the descriptor's bytes after it. LoadWindowsCaps parses the
// table and stops at the first bad line, FindRow picks one row from the result, and Caps wraps a
// HidCaps so that a failed comparison is readable. Check the error before using the rows.
struct WindowsCapsRow {
    int line = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    HidCaps caps;  // the named collection and the lengths Windows gave it
    std::vector<std::uint8_t> descriptor;
};

struct WindowsCapsFile {
    std::vector<WindowsCapsRow> rows;
    // Also set when the file cannot be opened or has no rows. After a bad line, rows keeps those
    // read before it, so having rows does not mean success.
    std::string error;  // the first line that could not be read, if any
};

inline WindowsCapsFile LoadWindowsCaps(const std::string& path = TOLV_WINDOWS_CAPS_FILE) {
    WindowsCapsFile file;
    std::ifstream in(path);
    if (!in) {
        file.error = "cannot open " + path;
        return file;
    }
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        // Skipped lines still count, since continue runs ++line: a row below one comment line gets
        // number 2.
        if (text.empty() || text[0] == '#') continue;
        const auto colon = text.find(':');
        std::istringstream head(text.substr(0, colon));
        WindowsCapsRow row;
        row.line = line;
        // This in hides the stream of the same name inside the body; the loop header still reads
        // the file.
        unsigned vendor = 0, product = 0, page = 0, usage = 0, in = 0, out = 0, feature = 0;
        int interfaceNumber = 0;
        // The base switches between fields: 10 means 16 as a usage but ten as a length. The
        // interface number is read just to get past it.
        head >> std::hex >> vendor >> product >> std::dec >> interfaceNumber >> std::hex >> page >> usage >> std::dec >>
            in >> out >> feature;
        if (colon == std::string::npos || !head) {
            file.error = "line " + std::to_string(line) + " is not a caps row";
            return file;
        }
        row.vendorId = static_cast<std::uint16_t>(vendor);
        row.productId = static_cast<std::uint16_t>(product);
        row.caps = {static_cast<std::uint16_t>(page), static_cast<std::uint16_t>(usage), static_cast<std::uint16_t>(in),
                    static_cast<std::uint16_t>(out), static_cast<std::uint16_t>(feature)};
        // A missing colon was refused above; npos + 1 would wrap to 0 and parse the head as bytes.
        std::istringstream bytes(text.substr(colon + 1));
        unsigned byte = 0;
        while (bytes >> std::hex >> byte) row.descriptor.push_back(static_cast<std::uint8_t>(byte));
        // Reading all bytes ends at end of input, while "05 zz" stops at zz with input left and is
        // refused.
        if (!bytes.eof() || row.descriptor.empty()) {
            file.error = "line " + std::to_string(line) + " has bad descriptor bytes";
            return file;
        }
        file.rows.push_back(std::move(row));
    }
    if (file.rows.empty()) file.error = path + " holds no rows";
    return file;
}

// The descriptor of the row naming this device's collection; empty if none.
inline std::optional<WindowsCapsRow> FindRow(const WindowsCapsFile& file, std::uint16_t vendorId,
                                             std::uint16_t productId, std::uint16_t usagePage, std::uint16_t usage) {
    // The first match in file order wins and is returned as a copy, independent of file.
    for (const auto& row : file.rows) {
        if (row.vendorId == vendorId && row.productId == productId && row.caps.usagePage == usagePage &&
            row.caps.usage == usage) {
            return row;
        }
    }
    return std::nullopt;
}

// HidCaps with comparison and printing, so a mismatch shows every field.
struct Caps {
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    std::uint16_t input = 0;
    std::uint16_t output = 0;
    std::uint16_t feature = 0;

    Caps() = default;
    Caps(std::uint16_t page, std::uint16_t u, std::uint16_t in, std::uint16_t out, std::uint16_t feat)
        : usagePage(page), usage(u), input(in), output(out), feature(feat) {}
    explicit Caps(const HidCaps& c)
        : Caps(c.usagePage, c.usage, c.inputReportByteLength, c.outputReportByteLength, c.featureReportByteLength) {}
    bool operator==(const Caps&) const = default;
};

// Prints {page 0xff00 usage 0x1 in 65 out 65 feature 0}, and leaves the stream in decimal.
inline std::ostream& operator<<(std::ostream& os, const Caps& c) {
    return os << std::hex << "{page 0x" << c.usagePage << " usage 0x" << c.usage << std::dec << " in " << c.input
              << " out " << c.output << " feature " << c.feature << "}";
}

}  // namespace tolv::hidraw::test
