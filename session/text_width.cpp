#include "session/text_width.h"

#include "device/device_text.h"

namespace tolv {

namespace {

// The unit a cut never splits at `at`, and its columns: an escaped form a
// device's text was given (\x1B, \u200B) is a word of ASCII a person reads
// as one, and a cut through it would read as another one; otherwise one
// character, where a byte of no UTF-8 takes a column, as terminals show a
// replacement for it.
std::size_t UnitAt(const std::string& text, std::size_t at, std::size_t& columns) {
    if (const std::size_t escaped = device_text::EscapeLengthAt(text, at)) {
        columns = escaped;
        return escaped;
    }
    const device_text::Utf8Character c = device_text::DecodeAt(text, at);
    columns = c.valid ? device_text::Columns(c.code) : 1;
    return c.length;
}

}  // namespace

std::size_t DisplayWidth(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t columns = 0;
        at += UnitAt(text, at, columns);
        width += columns;
    }
    return width;
}

std::string CutToColumns(const std::string& text, std::size_t columns) {
    std::size_t width = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t w = 0;
        const std::size_t length = UnitAt(text, at, w);
        if (width + w > columns) break;
        width += w;
        at += length;
    }
    return text.substr(0, at);
}

std::string PadToColumns(const std::string& text, std::size_t columns) {
    const std::size_t width = DisplayWidth(text);
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

std::string WrapWords(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t lineLength = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "\n\n") == 0) {
            out += "\n\n";
            lineLength = 0;
            i += 2;
            continue;
        }
        if (text[i] == ' ' || text[i] == '\n') {
            ++i;
            continue;
        }
        const std::size_t end = text.find_first_of(" \n", i);
        const std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (lineLength > 0 && lineLength + 1 + word.size() > width) {
            out += "\n";
            lineLength = 0;
        } else if (lineLength > 0) {
            out += " ";
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
        i += word.size();
    }
    return out;
}

}  // namespace tolv
