/*
 * Checks how a line of text is turned into a set of simulated devices, with ';' between devices
 * and ',' between their KEY=VALUE entries. ParseScenario gives back either a scenario or an error
 * text, and the tests follow that split. One table pairs texts with a check on the devices they
 * give, the other pairs faulty texts with a piece of the error they must cause. Two tests outside
 * the tables cover devices left blank and the largest number of devices allowed.
 */
#include "device/simulated/scenario.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tolv::sim {
namespace {

// Passed to every ParseScenario call here as the vendor id for devices whose text has no vid of
// its own.
constexpr std::uint16_t kVendor = 0xF055;

// A blank text is still one device, and each ';' adds another even with nothing around it, so " ;
// ;" describes three. Tabs and line breaks count as blanks too.
TEST(ParseScenario, EmptyDeviceTakesDefaults) {
    for (const auto& [text, count] :
         {std::pair<const char*, std::size_t>{"", 1}, {"   ", 1}, {"\t\n", 1}, {";", 2}, {" ; ;", 3}}) {
        const ScenarioResult r = ParseScenario(text, kVendor);
        ASSERT_TRUE(r.scenario) << "'" << text << "': " << r.error;
        ASSERT_EQ(r.scenario->devices.size(), count) << "'" << text << "'";
        // Every device is looked at, not just the first, since each blank one must get the full
        // defaults.
        for (const DeviceScenario& d : r.scenario->devices) {
            EXPECT_EQ(d.vid, kVendor);
            EXPECT_EQ(d.pid, 0x1023);
            EXPECT_EQ(d.rel, 0x0137);
            // Compared as an optional, because a device can also have no class at all, which is
            // not the same as class 0.
            EXPECT_EQ(d.classCode, std::optional<std::uint8_t>(3));
            EXPECT_TRUE(d.infoAnswered);
            EXPECT_TRUE(d.openOk);
            EXPECT_FALSE(d.dev);
        }
    }
}

// A text that must be accepted, the number of devices it describes and a check on their values.
struct AcceptCase {
    const char* text;
    std::size_t devices;
    std::function<void(const Scenario&)> check;
};

class ParseAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ParseAccepts, Reads) {
    const AcceptCase& c = GetParam();
    const ScenarioResult r = ParseScenario(c.text, kVendor);
    ASSERT_TRUE(r.scenario) << c.text << ": " << r.error;
    EXPECT_TRUE(r.error.empty());
    // Stops the test when the count is wrong, so the case's check can index the devices up to that
    // count.
    ASSERT_EQ(r.scenario->devices.size(), c.devices) << c.text;
    c.check(*r.scenario);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAccepts,
    ::testing::Values(AcceptCase{"pid=0x1001, rel=515", 1,
                                 [](const Scenario& s) {
                                     // Numbers may be hexadecimal with 0x or plain decimal, and a
                                     // blank after the comma does no harm.
                                     EXPECT_EQ(s.devices[0].pid, 0x1001);
                                     EXPECT_EQ(s.devices[0].rel, 515);
                                     EXPECT_EQ(s.devices[0].vid, kVendor);
                                 }},
                      AcceptCase{"  vid = 0X04d8 ,usage=0xFFFF , inlen = 0 ", 1,
                                 [](const Scenario& s) {
                                     // Blanks around keys and values are dropped, and both the 0x
                                     // prefix and the digits may be in either case. A vid in the
                                     // text replaces the vendor id passed in.
                                     EXPECT_EQ(s.devices[0].vid, 0x04D8);
                                     EXPECT_EQ(s.devices[0].usage, 0xFFFF);
                                     EXPECT_EQ(s.devices[0].inlen, 0);
                                 }},
                      AcceptCase{"pid=0x1001;", 2,
                                 [](const Scenario& s) {
                                     EXPECT_EQ(s.devices[0].pid, 0x1001);
                                     // The trailing ';' begins a second device, which takes the
                                     // default pid. Nothing carries over from the device before
                                     // it.
                                     EXPECT_EQ(s.devices[1].pid, 0x1023);
                                 }},
                      AcceptCase{"class=none, info=none, open=fail, details=fail, attributes=fail, caps=fail", 1,
                                 [](const Scenario& s) {
                                     // "none" leaves the class without a value, while class=0 in
                                     // the next case sets it to zero.
                                     EXPECT_FALSE(s.devices[0].classCode);
                                     EXPECT_FALSE(s.devices[0].infoAnswered);
                                     EXPECT_FALSE(s.devices[0].openOk);
                                     EXPECT_FALSE(s.devices[0].detailsOk);
                                     EXPECT_FALSE(s.devices[0].attributesOk);
                                     EXPECT_FALSE(s.devices[0].capsOk);
                                 }},
                      AcceptCase{"class=0,block=36,max=0xFFFF", 1,
                                 [](const Scenario& s) {
                                     EXPECT_EQ(s.devices[0].classCode, std::optional<std::uint8_t>(0));
                                     EXPECT_EQ(s.devices[0].block, 36);
                                     EXPECT_EQ(s.devices[0].max, 0xFFFF);
                                 }},
                      AcceptCase{"fail=3:5, fail=commit:0x80, echo=1:0xFF, echo = commit : 7", 1,
                                 [](const Scenario& s) {
                                     // Repeated fail and echo entries add up, one for each
                                     // exchange, where a repeated pid is an error. The word commit
                                     // stands in for a number, and blanks around the colon are
                                     // allowed.
                                     const std::map<int, std::uint8_t> fail{{3, 5}, {kCommitExchange, 0x80}};
                                     const std::map<int, std::uint8_t> echo{{1, 0xFF}, {kCommitExchange, 7}};
                                     EXPECT_EQ(s.devices[0].failStatus, fail);
                                     EXPECT_EQ(s.devices[0].echoByte, echo);
                                 }},
                      AcceptCase{
                          "setfail=5, setfail=identify, getfail=info, getfail=commit, setfail=finish", 1,
                          [](const Scenario& s) {
                              // Block numbers and exchange names end up in one set, and setfail
                              // and getfail are kept apart, so the two commands of an exchange can
                              // fail independently.
                              EXPECT_EQ(s.devices[0].setFail, (std::set<int>{5, kIdentifyExchange, kFinishExchange}));
                              EXPECT_EQ(s.devices[0].getFail, (std::set<int>{kInfoExchange, kCommitExchange}));
                          }},
                      AcceptCase{"unplug=4, after=0x0150, reboot=0, at=3600000", 1,
                                 [](const Scenario& s) {
                                     // Zero is a valid reboot time. An `at` of 3600000 ms, one
                                     // hour, is accepted, while the other table has a reboot one
                                     // millisecond longer refused.
                                     EXPECT_EQ(s.devices[0].unplugAfter, std::optional<int>(4));
                                     EXPECT_EQ(s.devices[0].after, std::optional<std::uint16_t>(0x0150));
                                     EXPECT_EQ(s.devices[0].rebootMs, 0u);
                                     EXPECT_EQ(s.devices[0].atMs, 3600000u);
                                 }},
                      // One port, one device after another.
                      AcceptCase{"port=2,leave=500;port=2,at=500,leave=900,repeat=3:1000,serial=SN-#", 2,
                                 [](const Scenario& s) {
                                     // The first device leaves port 2 at 500 ms, the very moment
                                     // the second arrives, and that is no clash: a stay does not
                                     // include its end. The second is there from 500 to 900, then
                                     // 1500 to 1900 and 2500 to 2900 ms.
                                     EXPECT_EQ(s.devices[0].leaveMs, std::optional<std::uint32_t>(500));
                                     EXPECT_EQ(s.devices[1].repeat, 3u);
                                     EXPECT_EQ(s.devices[1].everyMs, 1000u);
                                     // The '#' becomes the insertion's number counted from 1,
                                     // while the argument counts from 0: 0 gives "SN-1" and 11
                                     // gives "SN-12".
                                     EXPECT_EQ(SerialOf(s.devices[1], 0), "SN-1");
                                     EXPECT_EQ(SerialOf(s.devices[1], 11), "SN-12");
                                 }},
                      AcceptCase{"dev=1,usage=1;dev=1;usage=2", 3,
                                 [](const Scenario& s) {
                                     // Entries with the same dev number are interfaces of one
                                     // device, yet each keeps its own place in the list, so the
                                     // count is three and not two.
                                     EXPECT_EQ(s.devices[0].dev, std::optional<int>(1));
                                     EXPECT_EQ(s.devices[1].dev, std::optional<int>(1));
                                     EXPECT_FALSE(s.devices[2].dev);
                                     // A group is plugged in where its first interface is.
                                     EXPECT_EQ(s.devices[0].port, std::optional<std::uint16_t>(0));
                                     // A default port comes from the entry's place in the text and
                                     // not from the number of groups before it, so this one gets 2
                                     // and not 1.
                                     EXPECT_EQ(s.devices[2].port, std::optional<std::uint16_t>(2));
                                 }},
                      AcceptCase{"port=7, serial = SN 0042 , xfer=2;serial=;port=0", 3, [](const Scenario& s) {
                                     EXPECT_EQ(s.devices[0].port, std::optional<std::uint16_t>(7));
                                     // Blanks around the value go, but the one inside the serial
                                     // number stays.
                                     EXPECT_EQ(s.devices[0].serial, "SN 0042");
                                     EXPECT_EQ(s.devices[0].xferMs, 2u);
                                     // No port is given, so its place in the list decides. Port 0
                                     // is free for the third device because the first one asked
                                     // for 7.
                                     EXPECT_EQ(s.devices[1].port, std::optional<std::uint16_t>(1));
                                     // An empty serial is accepted, unlike an empty pid, which the
                                     // other table has refused.
                                     EXPECT_EQ(s.devices[1].serial, "");
                                     EXPECT_EQ(s.devices[1].xferMs, 0u);
                                     EXPECT_EQ(s.devices[2].port, std::optional<std::uint16_t>(0));
                                 }}));

struct RejectCase {
    // A std::string and not a plain literal like the accepted texts, because the cases about too
    // many devices build theirs from thousands of semicolons.
    std::string text;
    const char* error;  // the whole error must contain this
};

class ParseRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ParseRejects, NamesTheFault) {
    const RejectCase& c = GetParam();
    const ScenarioResult r = ParseScenario(c.text, kVendor);
    EXPECT_FALSE(r.scenario) << c.text;
    // Only a part of the error has to match, so a case can leave out the "device N" in front.
    // Where it is given, devices count from 1: the fault in ";;class=256" is in device 3.
    EXPECT_NE(r.error.find(c.error), std::string::npos)
        << "text: " << c.text << "\nerror: " << r.error << "\nwanted: " << c.error;
}

// Default ports can clash with given ones: in "port=1;" the blank second device would get port 1
// as well. Repeats are checked over their whole run: with leave=100 and repeat=3:1000 the first
// device is there from 0 to 100, 1000 to 1100 and 2000 to 2100 ms, so one that arrives at 1500 and
// stays is still there at 2000. With leave=1000 and repeat=2:1000 the device would have to return
// at the moment it leaves, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRejects,
    ::testing::Values(
        RejectCase{"pid=1;pdi=2", "device 2: unknown key 'pdi'"},
        RejectCase{"pid=0x1G", "device 1: bad value '0x1G' for 'pid'"},
        RejectCase{"pid=0x", "device 1: bad value '0x' for 'pid'"},
        RejectCase{"pid=", "device 1: bad value '' for 'pid'"},
        RejectCase{"pid=-1", "device 1: bad value '-1' for 'pid'"},
        RejectCase{"pid=0x10000", "'0x10000' for 'pid' is out of range"},
        RejectCase{"rel=99999999999999999999999", "for 'rel' is out of range"},
        RejectCase{"pid=1,pid=2", "device 1: duplicate key 'pid'"},
        RejectCase{";;class=256", "device 3: value '256' for 'class' is out of range"},
        RejectCase{"class=maybe", "bad value 'maybe' for 'class'"},
        RejectCase{"info=yes", "bad value 'yes' for 'info'"}, RejectCase{"open=no", "bad value 'no' for 'open'"},
        RejectCase{"fail=3", "device 1: 'fail' wants N:S, got '3'"},
        RejectCase{"echo=2", "device 1: 'echo' wants N:B, got '2'"},
        RejectCase{"fail=0:1", "'fail' counts write blocks from 1"},
        RejectCase{"fail=x:1", "bad exchange 'x' for 'fail'"},
        RejectCase{"fail=1:0x100", "status '0x100' for 'fail' is out of range"},
        RejectCase{"echo=1:", "bad byte '' for 'echo'"},
        RejectCase{"fail=2:1,fail=2:3", "duplicate exchange '2' for 'fail'"},
        RejectCase{"setfail=0", "'setfail' wants a write block from 1"},
        RejectCase{"getfail=ident", "or identify, info, commit or finish; got 'ident'"},
        RejectCase{"setfail=65537", "got '65537'"},
        RejectCase{"getfail=3,getfail=3", "duplicate exchange '3' for 'getfail'"},
        RejectCase{"unplug=0", "'unplug' counts write blocks from 1"},
        RejectCase{"reboot=3600001", "'3600001' for 'reboot' is out of range"},
        RejectCase{"at=1.5", "bad value '1.5' for 'at'"}, RejectCase{"pid", "device 1: 'pid' wants KEY=VALUE"},
        RejectCase{"=5", "device 1: no key in '=5'"}, RejectCase{"pid=1,,rel=2", "device 1: empty entry"},
        RejectCase{"pid=1,", "device 1: empty entry"}, RejectCase{"PID=1", "unknown key 'PID'"},
        RejectCase{"port=1;", "device 2: port 1 is already device 1's"},
        RejectCase{"dev=3;port=0", "device 2: port 0 is already device 1's"},
        RejectCase{"port=0x10000", "'0x10000' for 'port' is out of range"},
        RejectCase{"at=500,leave=500", "device 1: 'leave' must come after 'at' (500 ms is not after 500 ms)"},
        RejectCase{"repeat=3:1000", "device 1: 'repeat' needs 'leave'"},
        RejectCase{"leave=1000,repeat=2:1000", "'repeat' every 1000 ms leaves no time between a leave and the next"},
        RejectCase{"repeat=0:100,leave=50", "'repeat' wants at least 1 insertion, got '0'"},
        RejectCase{"repeat=5", "'repeat' wants N:MS, got '5'"},
        RejectCase{"dev=1,leave=50,repeat=2:100", "'repeat' cannot be used with 'dev'"},
        // Plugged in again while the first is still there: the intervals meet.
        RejectCase{"port=1,leave=2000;port=1,at=1999", "device 2: port 1 is already device 1's"},
        RejectCase{"port=1,leave=100,repeat=3:1000;port=1,at=1500", "device 2: port 1 is already device 1's"},
        RejectCase{"serial=a,serial=b", "duplicate key 'serial'"},
        RejectCase{"xfer=1001", "'1001' for 'xfer' is out of range"},
        // A bound on the devices, named before anything is laid out; past
        // 65,536 the ports of empty devices would otherwise wrap round.
        RejectCase{std::string(1024, ';'), "the scenario describes 1025 devices; at most 1024 can be simulated"},
        RejectCase{std::string(65536, ';'), "the scenario describes 65537 devices; at most 1024"}));

// The accepted side of the bound: 1023 semicolons make 1024 devices, and one more semicolon is
// refused in the table above.
TEST(ParseScenario, AsManyDevicesAsTheBoundEachOnItsOwnPort) {
    const ScenarioResult r = ParseScenario(std::string(1023, ';'), kVendor);
    ASSERT_TRUE(r.scenario) << r.error;
    ASSERT_EQ(r.scenario->devices.size(), 1024u);
    // Ports count from 0, so the last of 1024 devices sits on port 1023.
    EXPECT_EQ(r.scenario->devices.back().port, 1023);
}

}  // namespace
}  // namespace tolv::sim
