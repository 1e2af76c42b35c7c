// The recording's reader: what the writer writes reads back as it was, and a
// file that is no recording is refused with the line that shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/recording/recording_format.h"

namespace tolv::recording {
namespace {

const std::string kHeader =
    R"({"recording":"tolv-update session","version":1,"system":"linux","simulated":true,"masked":false})"
    "\n";
// 78 zeros are 39 bytes and "ff" is the fortieth, so this is the hex of exactly one full feature
// report; adding two digits makes it 41 bytes.
const std::string kReport40 = std::string(78, '0') + "ff";

// One entry for each kind of call, with successes and failures mixed, so that the optional parts
// of a line are written both present and absent.
TEST(RecordingFormat, EveryCallReadsBackAsItWasWritten) {
    std::vector<Entry> written(10);
    written[0].call = Call::List;
    written[0].interfaces.resize(2);
    // Here the numbers are all given, and a zero among them is a value that is present. The second
    // interface leaves them unset, and the two cases must stay distinct on the way through the
    // file.
    written[0].interfaces[0] = {"/dev/hidraw3", std::nullopt, 0xF055, 0x1023, 0x0137, 0, "1-1.2", "SN 7"};
    // The doubled backslashes are C++ escapes; the path itself starts with two backslashes, which
    // JSON must escape again when the line is written.
    written[0].interfaces[1].path = "\\\\?\\hid#vid_046d&pid_c52b#7&1";
    written[0].interfaces[1].detailError = SystemError{ErrorKind::AccessDenied, "Access is denied."};
    written[1].call = Call::Open;
    written[1].path = "/dev/hidraw3";
    // An open that failed has no usable handle: -1 stands in its place, and the error tells why.
    written[1].handle = -1;
    written[1].ok = false;
    written[1].error = {ErrorKind::AccessDenied, "Permission denied"};
    written[2].call = Call::Attributes;
    written[2].handle = 1;
    written[2].attributes = {0xF055, 0x1001, 0x0203};
    written[3].call = Call::Caps;
    written[3].handle = 1;
    written[3].caps = {0xFF00, 0, 64, 0, 40};
    written[4].call = Call::Set;
    written[4].handle = 1;
    // A set must carry exactly 40 bytes even when the call failed, because the reader refuses a
    // feature report of any other length.
    written[4].data.assign(40, 0x5A);
    written[4].ok = false;
    written[4].error = {ErrorKind::DeviceGone, "Input/output error"};
    written[5].call = Call::Get;
    written[5].handle = 1;
    written[5].length = 40;
    written[5].data.assign(40, 0xA5);
    written[6].call = Call::Read;
    written[6].handle = 2;
    written[6].length = 100;
    // Three bytes in a buffer of 100: a read may return less than its buffer holds, and only more
    // is refused. The data is therefore compared by itself and not padded to the length.
    written[6].data = {1, 2, 3};
    written[7].call = Call::Close;
    written[7].handle = 2;
    written[8].call = Call::Removed;
    written[8].path = "/dev/hidraw3";
    written[9].call = Call::Arrived;
    written[9].path = "/dev/hidraw4";
    std::string text = kHeader;
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Times run 0, 10, 20 up to 90, so a time attached to the wrong entry would show.
        written[i].t = 10 * i;
        text += EntryLine(written[i]) + "\n";
    }

    const ParseResult parsed = ParseRecording(text);
    ASSERT_TRUE(parsed.recording) << parsed.error;
    EXPECT_EQ(parsed.recording->header.system, "linux");
    EXPECT_TRUE(parsed.recording->header.simulated);
    const std::vector<Entry>& read = parsed.recording->entries;
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(EntryLine(written[i]));
        EXPECT_EQ(read[i].line, i + 2);
        EXPECT_EQ(read[i].t, written[i].t);
        // Comparing the written text covers the fields of every call kind at once. A field the
        // writer left out would be missing from both texts and pass here, so the data and some
        // chosen fields are also compared directly.
        EXPECT_EQ(EntryLine(read[i]), EntryLine(written[i]));
        EXPECT_EQ(read[i].data, written[i].data);
    }
    EXPECT_EQ(read[0].interfaces[0].serial, "SN 7");
    EXPECT_EQ(read[0].interfaces[1].detailError->kind, ErrorKind::AccessDenied);
    EXPECT_FALSE(read[1].ok);
    EXPECT_EQ(read[4].error.kind, ErrorKind::DeviceGone);
    EXPECT_EQ(read[3].caps.featureReportByteLength, 40);
}

// The reader fills in the interfaces of a "same" line from the listing before it, so code that
// walks the entries needs no special case for it. The vid 61525 is 0xF055 in decimal, as JSON has
// no hex numbers.
TEST(RecordingFormat, ARepeatedListingIsTheOneBeforeIt) {
    const ParseResult parsed = ParseRecording(kHeader +
                                              R"({"t":0,"call":"list","interfaces":[{"path":"sim:0","vid":61525}]})"
                                              "\n" +
                                              R"({"t":100,"call":"list","same":true})"
                                              "\n");
    ASSERT_TRUE(parsed.recording) << parsed.error;
    ASSERT_EQ(parsed.recording->entries.size(), 2u);
    // An assertion that stops the test, since the next line indexes the list and an unfilled
    // repeat would leave it empty.
    ASSERT_EQ(parsed.recording->entries[1].interfaces.size(), 1u);
    EXPECT_EQ(parsed.recording->entries[1].interfaces[0].path, "sim:0");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct BadFile {
    const char* name;
    std::string text;
    const char* error;  // what the reader must say, line first
};

// Holds no state: all that varies is in the parameter, so another refusal is covered by adding a
// row to the table.
class BadRecording : public testing::TestWithParam<BadFile> {};

TEST_P(BadRecording, IsRefusedNamingTheLine) {
    const ParseResult parsed = ParseRecording(GetParam().text);
    EXPECT_FALSE(parsed.recording);
    // Searches for the expected words within the message, so the reader may say more around them.
    EXPECT_NE(parsed.error.find(GetParam().error), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, BadRecording,
    testing::Values(
        BadFile{"Empty", "", "the recording is empty"},
        BadFile{"NoHeader",
                R"({"t":0,"call":"close","h":1})"
                "\n",
                "line 1: not a recording"},
        BadFile{"AnotherVersion",
                R"({"recording":"tolv-update session","version":2,"system":"linux","simulated":true,"masked":true})"
                "\n",
                "line 1: a recording of version 2"},
        BadFile{"Truncated",
                kHeader +
                    R"({"t":0,"call":"close","h":1})"
                    "\n" +
                    R"({"t":3,"call":"se)",
                "line 3: the file ends inside this line"},
        BadFile{"NotJson", kHeader + "t=0 call=list\n", "line 2: not JSON"},
        BadFile{"NotAnObject", kHeader + "[1,2]\n", "line 2: a line must be a JSON object"},
        BadFile{"EmptyLine", kHeader + "\n", "line 2: an empty line"},
        BadFile{"NotHex",
                kHeader + R"({"t":0,"call":"set","h":1,"ok":true,"data":")" + std::string(78, '0') + "zz\"}\n",
                "line 2: \"data\" is not hex (at character 79)"},
        BadFile{"OddHex",
                kHeader + R"({"t":0,"call":"set","h":1,"ok":true,"data":"abc"})"
                          "\n",
                "line 2: \"data\" has an odd number of hex digits"},
        BadFile{"ShortReport",
                kHeader + R"({"t":0,"call":"set","h":1,"ok":true,"data":")" + std::string(78, '0') + "\"}\n",
                "line 2: a feature report is 40 bytes, this one has 39"},
        BadFile{"LongReply",
                kHeader + R"({"t":0,"call":"get","h":1,"length":40,"ok":true,"data":")" + kReport40 + "00\"}\n",
                "line 2: a feature report is 40 bytes, this one has 41"},
        BadFile{"GetOfAnotherLength",
                kHeader + R"({"t":0,"call":"get","h":1,"length":64,"ok":false,"error":{"kind":"other"}})"
                          "\n",
                "line 2: a feature report is 40 bytes, this one has 64"},
        BadFile{"UnknownCall",
                kHeader + R"({"t":0,"call":"flush","h":1})"
                          "\n",
                "line 2: unknown call \"flush\""},
        BadFile{"UnknownErrorKind",
                kHeader + R"({"t":0,"call":"open","path":"x","h":-1,"error":{"kind":"tired"}})"
                          "\n",
                "line 2: unknown error kind \"tired\""},
        BadFile{"MissingHandle",
                kHeader + R"({"t":0,"call":"close"})"
                          "\n",
                "line 2: no \"h\""},
        BadFile{"NegativeTime",
                kHeader + R"({"t":-5,"call":"close","h":1})"
                          "\n",
                "line 2: \"t\" must be a number"},
        BadFile{"RepeatOfNothing",
                kHeader + R"({"t":0,"call":"list","same":true})"
                          "\n",
                "line 2: \"same\" with no listing before it"},
        BadFile{"ReadOverflowsItsBuffer",
                kHeader + R"({"t":0,"call":"read","h":2,"length":1,"ok":true,"data":"0102"})"
                          "\n",
                "line 2: more bytes read than the buffer holds"}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolv::recording
