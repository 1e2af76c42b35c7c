// The 40-byte feature-report protocol: every command to the device and every
// answer travels in one report, byte 0 the report ID 0, byte 1 the command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/chid.h"
#include "device/clock.h"

namespace tolv {

inline constexpr std::size_t kFeatureReportLength = 40;
// A block's bytes start at byte 5 and must end by byte 39.
inline constexpr std::size_t kBlockDataOffset = 5;
inline constexpr std::size_t kMaxBlockData = kFeatureReportLength - kBlockDataOffset;

inline constexpr std::uint8_t CMD_GET_INFO = 0x01;
inline constexpr std::uint8_t CMD_WRITE_BLOCK = 0x02;
inline constexpr std::uint8_t CMD_IDENTIFY = 0x08;
inline constexpr std::uint8_t CMD_FINISH = 0xFF;

// The class code a device of kind 3 gives when identified.
inline constexpr std::uint8_t kClassCode3 = 0x03;

// Pauses the device needs before its answer is ready.
inline constexpr std::uint32_t kIdentifyPauseMs = 50;
inline constexpr std::uint32_t kGetInfoPauseMs = 100;
inline constexpr std::uint32_t kFinishPauseBeforeMs = 400;
inline constexpr std::uint32_t kFinishPauseAfterMs = 100;

struct FeatureReport {
    std::array<std::uint8_t, kFeatureReportLength> bytes{};
    std::uint8_t& operator[](std::size_t i) { return bytes.at(i); }
    std::uint8_t operator[](std::size_t i) const { return bytes.at(i); }
};

// Set and Get on the control handle of the record as it is at the moment of
// the call: once the monitor has closed the connection both simply fail.
class FeatureChannel {
public:
    FeatureChannel(const CHID& hid, Clock& clock) : hid_(hid), clock_(clock) {}

    bool SetFeatureReport(const FeatureReport& report);
    // On failure the buffer keeps exactly the bytes it held before the call,
    // whatever the platform did to its own copy.
    bool GetFeatureReport(FeatureReport& report);
    void Pause(std::uint32_t ms) { clock_.SleepMs(ms); }

private:
    const CHID& hid_;
    Clock& clock_;
};

// Identify: true when the device answered with class code 3. Any other
// answer, or none, means it reported no class code.
bool IdentifyReportsClass3(FeatureChannel& channel);

struct DeviceInfo {
    bool valid = false;
    std::uint16_t largestImageLength = 0;
    std::uint16_t blockSize = 0;
};
DeviceInfo GetInfoExchange(FeatureChannel& channel);

// Write block: bytes 0-4 := 0, 0x02, block size mod 256, offset low, offset
// high; bytes 5.. := data (at most 35 bytes), the rest of the report zero.
void PrepareWriteBlock(FeatureReport& report, std::uint32_t blockSize, std::uint32_t offset,
                       std::span<const std::uint8_t> data);
// Commit: bytes 0-4 := 0, 0x02, c, 0, 0; bytes 5-39 keep what the last reply left.
void PrepareCommit(FeatureReport& report, std::uint8_t commitByte);

enum class ReplyVerdict { Accepted, ResponseFailure, ProgrammingFailure };
// A block or commit reply: byte 1 must echo 0x02, byte 2 is the programming
// status (0 = success).
ReplyVerdict JudgeBlockReply(const FeatureReport& reply);

// Finish: bytes 0-4 := 0, 0xFF, 0, 0, 0 on the buffer as the commit left it;
// 400 ms, Set, 100 ms, Get. The reply is not read; true when the Set went
// through, which is all that tells whether the device had the command.
bool FinishExchange(FeatureChannel& channel, FeatureReport& report);

}  // namespace tolv
