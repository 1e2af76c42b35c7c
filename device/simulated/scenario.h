// Scenario strings: one text describes the simulated HID interfaces, their
// answers and their faults. Tests, the command line and the demo share it.
//
//   SPEC   := DEVICE (';' DEVICE)*          one DEVICE per HID interface, in
//                                           enumeration order
//   DEVICE := KEY=VALUE (',' KEY=VALUE)*    empty = all defaults
//
// A blank text is one device with every default; ";" is two of them.
// Errors name the device (from 1) and the bad key or value.
//
// Numbers are decimal or 0x hex. Keys (defaults in brackets):
//   vid     vendor ID [the supported vendor ID]
//   pid     product ID [0x1023]
//   rel     release number [0x0137]
//   usage   top-level usage [0]
//   inlen   input report length [64]
//   class   identify answer: a number, or none = no echo [3]
//   block   get-info block size [32]
//   max     get-info largest image length [28672]
//   info    ok | none: whether get-info is answered [ok]
//   fail    N:S  the N-th write-block exchange (1-based, or 'commit')
//                answers status S; may be repeated
//   echo    N:B  the N-th write-block exchange (or 'commit') answers
//                byte 1 = B; may be repeated
//   setfail X    the Set of exchange X fails at the platform, as on a
//                stalled device: the device never sees the request.
//                X is a write block from 1, or identify, info, commit,
//                finish; may be repeated; each fires once
//   getfail X    the Get of exchange X fails: the device has acted on the
//                request, its reply is lost; as setfail otherwise
//   unplug  N    the device goes away right after the N-th write-block Set
//   open    ok | fail [ok]
//   details ok | fail: whether the system can describe the interface [ok]
//   attributes ok | fail: whether its attributes can be read [ok]
//   caps    ok | fail: whether its capabilities can be read [ok]
//   after   release after a complete update [the kind's up-to-date value]
//   reboot  ms absent after finish (and after an unplug) [500]
//   at      ms after start before it is present [0]
//   leave   ms after start when it is pulled out for good [never]; after at
//   repeat  N:MS  the device is plugged in N times, MS apart: the k-th time
//           (from 0) it arrives at at+k*MS and leaves at leave+k*MS. A '#'
//           in its serial becomes k+1, and each is then another device fresh
//           from the box (release rel); otherwise it is the same device
//           again, with the firmware it had. Needs leave, and leave-at
//           below MS
//   dev     N: interfaces with the same N are collections of one physical
//           device [each its own]
//   port    N: the port the device is plugged into, its location "port:N"
//           [the number of its first interface, from 0]; no two devices
//           share one at the same time (one may follow another that left)
//   serial  TEXT: its serial number (no ',' or ';'); empty = none [none]
//   xfer    ms each feature-report Set and Get takes, as a control transfer
//           on the bus does; only the calling thread waits [0]
// port, serial and xfer are the device's: for a dev group, its first
// interface's count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolv::sim {

// Exchanges are numbered in the fault maps below: write blocks from 1, the
// commit 0, and the exchanges without a block below that.
inline constexpr int kCommitExchange = 0;
inline constexpr int kIdentifyExchange = -1;
inline constexpr int kInfoExchange = -2;
inline constexpr int kFinishExchange = -3;

struct DeviceScenario {
    std::uint16_t vid = 0;  // filled with the supported vendor ID unless given
    std::uint16_t pid = 0x1023;
    std::uint16_t rel = 0x0137;
    std::uint16_t usage = 0;
    std::uint16_t inlen = 64;
    std::optional<std::uint8_t> classCode = 3;  // nullopt: identify is not echoed
    std::uint16_t block = 32;
    std::uint16_t max = 28672;
    bool infoAnswered = true;
    std::map<int, std::uint8_t> failStatus;  // exchange number -> status byte
    std::map<int, std::uint8_t> echoByte;    // exchange number -> byte 1
    std::set<int> setFail;                   // exchange numbers whose Set fails once
    std::set<int> getFail;                   // exchange numbers whose Get fails once
    std::optional<int> unplugAfter;          // write-block Set number
    bool openOk = true;
    bool detailsOk = true;
    bool attributesOk = true;
    bool capsOk = true;
    std::optional<std::uint16_t> after;  // nullopt: the kind's up-to-date value
    std::uint32_t rebootMs = 500;
    std::uint32_t atMs = 0;
    std::optional<std::uint32_t> leaveMs;  // nullopt: never
    std::uint32_t repeat = 1;              // insertions
    std::uint32_t everyMs = 0;             // between them
    std::optional<int> dev;                // physical device group
    std::optional<std::uint16_t> port;     // nullopt: the number of the device's first interface
    std::string serial;
    std::uint32_t xferMs = 0;
};

// The location of a simulated device plugged into `port`.
std::string PortLocation(std::uint16_t port);

// The serial number of a device's `insertion`-th time in (from 0): a '#' in
// the scenario's serial becomes its number from 1.
std::string SerialOf(const DeviceScenario& device, std::uint32_t insertion);

struct Scenario {
    std::vector<DeviceScenario> devices;
};

// More interfaces than any desk or shelf has; a scenario past it is a mistake,
// not a test, and would otherwise only run out of memory.
inline constexpr std::size_t kMaxScenarioDevices = 1024;

struct ScenarioResult {
    std::optional<Scenario> scenario;
    std::string error;  // set when scenario is empty: names the bad key or value
};

ScenarioResult ParseScenario(const std::string& text, std::uint16_t supportedVendorId);

}  // namespace tolv::sim
