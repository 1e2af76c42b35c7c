#include "device/feature_report.h"

#include <algorithm>

namespace tolv {

bool FeatureChannel::SetFeatureReport(const FeatureReport& report) {
    return hid_.Platform().SetFeature(hid_.connection.controlHandle, report.bytes.data(), report.bytes.size());
}

bool FeatureChannel::GetFeatureReport(FeatureReport& report) {
    // The replies are judged by the bytes in the buffer, so a failed Get has
    // to leave exactly the old bytes there, not whatever the platform wrote.
    FeatureReport incoming = report;
    if (!hid_.Platform().GetFeature(hid_.connection.controlHandle, incoming.bytes.data(), incoming.bytes.size())) {
        return false;
    }
    report = incoming;
    return true;
}

namespace {

// A command whose answer takes the device a while: Set, wait, Get. Byte 1 is
// cleared before the Get, so a Get that fails reads as "no answer" rather
// than as the command's own echo. A Set that failed never reached the
// device: whatever a Get brought back then would be the answer to an earlier
// request, so there is no Get and the answer is "none".
FeatureReport Ask(FeatureChannel& channel, std::uint8_t command, std::uint32_t pauseMs) {
    FeatureReport report;
    report[1] = command;
    const bool sent = channel.SetFeatureReport(report);
    report[0] = 0;
    report[1] = 0;
    if (!sent) return report;
    channel.Pause(pauseMs);
    channel.GetFeatureReport(report);
    return report;
}

}  // namespace

bool IdentifyReportsClass3(FeatureChannel& channel) {
    const FeatureReport report = Ask(channel, CMD_IDENTIFY, kIdentifyPauseMs);
    return report[1] == CMD_IDENTIFY && report[2] == kClassCode3;
}

DeviceInfo GetInfoExchange(FeatureChannel& channel) {
    const FeatureReport report = Ask(channel, CMD_GET_INFO, kGetInfoPauseMs);
    DeviceInfo info;
    info.valid = report[1] == CMD_GET_INFO;
    if (info.valid) {
        info.largestImageLength = static_cast<std::uint16_t>(report[5] | (report[6] << 8));
        info.blockSize = static_cast<std::uint16_t>(report[7] | (report[8] << 8));
    }
    return info;
}

void PrepareWriteBlock(FeatureReport& report, std::uint32_t blockSize, std::uint32_t offset,
                       std::span<const std::uint8_t> data) {
    report.bytes.fill(0);
    report[1] = CMD_WRITE_BLOCK;
    report[2] = static_cast<std::uint8_t>(blockSize & 0xFF);
    report[3] = static_cast<std::uint8_t>(offset & 0xFF);
    report[4] = static_cast<std::uint8_t>((offset >> 8) & 0xFF);
    const std::size_t n = std::min(data.size(), kMaxBlockData);
    std::copy_n(data.begin(), n, report.bytes.begin() + kBlockDataOffset);
}

void PrepareCommit(FeatureReport& report, std::uint8_t commitByte) {
    report[0] = 0;
    report[1] = CMD_WRITE_BLOCK;
    report[2] = commitByte;
    report[3] = 0;
    report[4] = 0;
}

ReplyVerdict JudgeBlockReply(const FeatureReport& reply) {
    if (reply[1] != CMD_WRITE_BLOCK) return ReplyVerdict::ResponseFailure;
    if (reply[2] != 0) return ReplyVerdict::ProgrammingFailure;
    return ReplyVerdict::Accepted;
}

bool FinishExchange(FeatureChannel& channel, FeatureReport& report) {
    report[0] = 0;
    report[1] = CMD_FINISH;
    report[2] = 0;
    report[3] = 0;
    report[4] = 0;
    channel.Pause(kFinishPauseBeforeMs);
    if (!channel.SetFeatureReport(report)) return false;
    channel.Pause(kFinishPauseAfterMs);
    channel.GetFeatureReport(report);
    return true;
}

}  // namespace tolv
