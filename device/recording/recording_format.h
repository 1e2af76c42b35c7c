// A recording of everything a program asked of its HID platform, one JSON
// object per line, and the reader that turns such a file back into calls.
//
// The first line says what the file is:
//   {"recording":"tolv-update session","version":1,"system":"linux","simulated":false,"masked":true}
// Every other line is one call as it returned, with "t", the milliseconds
// since the recording began:
//   {"t":0,"call":"list","interfaces":[{"path":..,"vid":..,"pid":..,"rel":..,"usage":..,
//                                       "location":..,"serial":..,"error":{..}}]}
//   {"t":0,"call":"list","same":true}          the listing before it, again
//   {"t":1,"call":"open","path":"..","h":1}     "h":-1 and "error" when refused
//   {"t":1,"call":"attributes","h":1,"ok":true,"vid":..,"pid":..,"rel":..}
//   {"t":1,"call":"caps","h":1,"ok":true,"usage_page":..,"usage":..,"input":..,"output":..,"feature":..}
//   {"t":2,"call":"set","h":1,"data":"<40 bytes in hex>","ok":true}
//   {"t":2,"call":"get","h":1,"length":40,"data":"<the reply>","ok":true}
//   {"t":9,"call":"read","h":2,"length":64,"data":"..","ok":false,"error":{..}}
//   {"t":9,"call":"close","h":2}
//   {"t":9,"call":"removed","path":".."}       a path the listing lost: no call, a note
//   {"t":9,"call":"arrived","path":".."}       a path the listing gained
// A failed call carries "ok":false and "error":{"kind":..,"text":..}, the
// kind one of none, access-denied, not-found, device-gone, bad-handle, other.
// Handles are numbered by the recording in the order of the opens, so a
// recording made on one system reads the same on another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/hid_platform.h"

namespace tolv::recording {

inline constexpr const char* kMagic = "tolv-update session";
inline constexpr int kVersion = 1;

enum class Call { List, Open, Attributes, Caps, Set, Get, Read, Close, Removed, Arrived };

struct Header {
    std::string system;  // where it was made: linux, windows
    bool simulated = false;
    bool masked = false;
};

struct Entry {
    std::size_t line = 0;  // in the file, from 1
    std::uint64_t t = 0;
    Call call = Call::List;
    std::vector<HidInterfaceInfo> interfaces;  // list (a "same" line gets the previous one's)
    std::string path;                          // open, removed, arrived
    std::int64_t handle = 0;                   // open's result; the handle of the others
    bool ok = true;
    SystemError error;
    HidAttributes attributes;
    HidCaps caps;
    std::vector<std::uint8_t> data;  // set: sent; get: the reply; read: what was read
    std::size_t length = 0;          // get, read: the caller's buffer
};

struct Recording {
    Header header;
    std::vector<Entry> entries;
};

struct ParseResult {
    std::optional<Recording> recording;
    std::string error;  // "line N: ..." when the text is no recording
};

ParseResult ParseRecording(std::string_view text);

// The text of a line (without its newline), as the recorder writes it.
std::string HeaderLine(const Header& header);
std::string EntryLine(const Entry& entry);

const char* ErrorKindName(ErrorKind kind);
std::string Hex(const std::uint8_t* data, std::size_t length);

// A call in words for a person comparing two runs: the call, its handle and,
// for a feature report, which command it carries, e.g.
// `set h1 write block/commit (byte 2 0x20, offset 0x0040) 0002204000...`.
std::string Describe(const Entry& entry);

}  // namespace tolv::recording
