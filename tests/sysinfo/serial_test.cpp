// Disk serial numbers: the query sent to the network device, the decoding of its reply, and the
// calls that cannot reach a device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sandbox.hpp"
#include "sysinfo_test_support.hpp"

using sysinfo_test::ScriptedDevice;

namespace {

struct ReplyCase {
    const char *name;
    std::string reply;  // what the driver writes from byte 0 on
    const char *serial;
};

const ReplyCase kReplies[] = {
    {"twenty characters, last one first", "1A2B3C4D5E6F7G8H9I0J", "J0I9H8G7F6E5D4C3B2A1"},
    {"blanks anywhere are dropped", "  4321DCBA  QPO NMLK", "KLMNOPQABCD1234"},
    {"blank padding at the end", "WD-WCAZA1234567     ", "7654321AZACW-DW"},
    {"byte 19 NUL gives the empty text", std::string("WD-WCAZA1234567") + std::string(5, '\0'), ""},
    {"a NUL in the middle ends the text", std::string("ABCDEFGH") + '\0' + "IJKLMNOPQRS", "SRQPONMLKJI"},
    {"bytes past the twentieth are not read", "AAAAAAAAAAAAAAAAAAAZXXXXXXXX", "ZAAAAAAAAAAAAAAAAAAA"},
    {"only blanks", std::string(20, ' '), ""},
};

TEST(SerialNumber, DecodesTheReply) {
    for (const ReplyCase &c : kReplies) {
        SCOPED_TRACE(c.name);
        for (int index : {0, 1}) {
            ScriptedDevice::Use device(c.reply, c.reply);
            char buf[512];
            std::memset(buf, 0x7E, sizeof buf);
            EXPECT_EQ(get_serial_number(buf, index), 0);
            EXPECT_STREQ(buf, c.serial);
        }
    }
}

TEST(SerialNumber, SendsTheQueryToTheNetworkDevice) {
    ScriptedDevice::Use device("00000000000000000000", "11111111111111111111");
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        char buf[512] = {};
        get_serial_number(buf, index);
        EXPECT_EQ(ScriptedDevice::last_name, std::string("egiga0") + std::string(10, '\0'));
        EXPECT_EQ(ScriptedDevice::last_request, 0x89F0UL);
        EXPECT_EQ(ScriptedDevice::last_data, static_cast<void *>(buf));
        EXPECT_EQ(ScriptedDevice::last_query[0], 2);
        EXPECT_EQ(ScriptedDevice::last_query[1], index);
        EXPECT_STREQ(buf, index ? "11111111111111111111" : "00000000000000000000");
    }
}

TEST(SerialNumber, WithoutAnAnswerTheSerialIsEmpty) {
    // A failed request leaves the query (2, the index, the rest of a cleared buffer): byte 19 is
    // NUL. The same holds for the real request here, where no device "egiga0" exists.
    {
        ScriptedDevice::Use device("", "", /*ok=*/false);
        char buf[512] = {};
        EXPECT_EQ(get_serial_number(buf, 1), 0);
        EXPECT_STREQ(buf, "");
    }
    for (int index : {0, 1}) {
        char buf[512] = {};
        EXPECT_EQ(get_serial_number(buf, index), 0);
        EXPECT_STREQ(buf, "");
    }
}

TEST(SerialNumber, FailedSocketLeavesTheBufferUntouched) {
    ScriptedDevice::Use device("ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST");
    char buf[64];
    std::memset(buf, 'q', sizeof buf);
    int rc;
    {
        sysinfo_test::NoNewDescriptors limit;
        rc = get_serial_number(buf, 0);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'q'));
    EXPECT_EQ(ScriptedDevice::calls, 0);
    EXPECT_EQ(get_serial_number(nullptr, 0), -1);
}

}  // namespace
