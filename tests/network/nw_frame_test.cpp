// "NETWORKING.Message" frame by frame, without a bus: every SET then GET as a table, refusals,
// malformed frames, the status record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "evse_frame.h"
#include "nw_config.h"
#include "nw_service.h"
#include "nw_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame is its data plus 11 bytes, so four bytes of data give 15. A failed encode yields an
// empty vector, which the handler would leave unanswered.
Bytes Frame(uint16_t cmd, const Bytes& data, uint16_t msgId = 0x1234) {
    Bytes out(data.size() + 11);
    const int n = EvseFrameEncode(cmd, msgId, data.data(), static_cast<int>(data.size()), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The data of an answer frame (checked as a frame), or "none" marked by a false result.
bool AnswerData(const Bytes& answer, uint16_t cmd, Bytes* data, uint16_t msgId = 0x1234) {
    EvseFrameView v{};
    if (answer.empty() || EvseFrameParse(answer.data(), static_cast<int>(answer.size()), &v) != kEvseFrameOk) return false;
    // An answer must repeat the command and message id of its request. These are EXPECTs, so a
    // mismatch fails the test but the data is still handed back.
    EXPECT_EQ(v.funcCode, cmd);
    EXPECT_EQ(v.msgId, msgId);
    EXPECT_EQ(v.frameLen, static_cast<int>(answer.size()));
    // Copied out, because the view only points to the data and the caller's vector has to outlive
    // it.
    data->assign(v.data, v.data + v.dataLen);
    return true;
}

// Sends one request through the handler and strips the frame from the answer. An answer without
// data comes back as an empty vector, which is why "no answer" needs a marker of its own.
Bytes Call(uint16_t cmd, const Bytes& data) {
    Bytes answer;
    const Bytes f = Frame(cmd, data);
    HandleNetworkingFrame(f.data(), static_cast<int>(f.size()), &answer);
    Bytes out;
    if (!AnswerData(answer, cmd, &out)) return {0xEE, 0xEE};  // marker: no answer
    return out;
}

// Builds a fixed-width field: short text is padded with zeros, long text is cut. Text that fills
// the width has no terminating zero, as with "123456" in 6 bytes.
Bytes Text(const std::string& s, size_t width) {
    Bytes b(width, 0);
    std::memcpy(b.data(), s.data(), std::min(width, s.size()));
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kNoAnswer = {0xEE, 0xEE};
// A SET or a command is answered with one status byte, 0 for done and 1 for refused.
const Bytes kDone = {0};
const Bytes kRefused = {1};

class NwFrameTest : public ::testing::Test {
protected:
    // The handler works on the global g_nwcfg, so what one test sets would reach the next. The DNS
    // and address records are zeroed after the defaults to give known contents there.
    void SetUp() override {
        g_nwcfg.DefaultConfig();
        g_nwcfg.m_dns = {};
        for (NW_ETHERNET_IP& e : g_nwcfg.m_eth) e = {};
    }
};

struct RoundTrip {
    const char* what;
    uint16_t setCmd;
    Bytes set;
    uint16_t getCmd;
    Bytes getArg;
    Bytes expect;  // the GET answer's data
};

TEST_F(NwFrameTest, EverySetThenGetRoundTrip) {
    // The LTE record has 88 bytes: a flag, APN at 1, user at 41, password at 61, PIN at 81 and the
    // authentication type at 87. PIN and SSID fill their fields here, leaving no room for a
    // terminating zero.
    const Bytes lte = Cat({{1}, Text("cmnet", 40), Text("user", 20), Text("pass", 20), Text("123456", 6), {2}});
    const Bytes wifi = Cat({{1, 0}, Text("abcdefghijklmnopqrstuvwxyz 12345", 32), {11, 2}, Text("passphrase-1", 32)});
    // An IP record has 15 bytes: the device number, two flag bytes, then address, mask and gateway
    // in dotted order. Devices are 0 eth0, 1 wlan0, 2 wwan0, 3 br0 and 4 eth0_2.
    const Bytes ip = {0, 1, 1, 10, 0, 0, 2, 255, 255, 255, 0, 10, 0, 0, 1};
    const Bytes ipBr = {3, 1, 0, 192, 168, 5, 1, 255, 255, 255, 0, 0, 0, 0, 0};
    const Bytes ipEth2 = {4, 0, 0, 172, 16, 0, 1, 255, 255, 0, 0, 172, 16, 0, 254};
    const Bytes ipWlan = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // One flag and six addresses of four bytes make 25 bytes, so the 24-byte record in the refusal
    // test is just one short.
    const Bytes dhcpd = {1, 10, 0, 0, 100, 10, 0, 0, 200, 255, 255, 255, 0, 10, 0, 0, 1, 1, 1, 1, 1, 8, 8, 8, 8};
    const Bytes mode = {3, 0, 1, 3};
    const Bytes dns = {1, 9, 9, 9, 9, 149, 112, 112, 112};
    const RoundTrip cases[] = {
        {"LTE, PIN of six digits kept", NETWORKING_4G_SET, lte, NETWORKING_4G_GET, {}, lte},
        {"Wi-Fi, SSID of 32 characters kept", NETWORKING_WIFI_SET, wifi, NETWORKING_WIFI_GET, {}, wifi},
        {"eth0", NETWORKING_IP_SET, ip, NETWORKING_IP_GET, {0}, ip},
        {"wlan0", NETWORKING_IP_SET, ipWlan, NETWORKING_IP_GET, {1}, ipWlan},
        {"br0", NETWORKING_IP_SET, ipBr, NETWORKING_IP_GET, {3}, ipBr},
        {"eth0_2", NETWORKING_IP_SET, ipEth2, NETWORKING_IP_GET, {4}, ipEth2},
        {"DHCP server", NETWORKING_DHCPD_SET, dhcpd, NETWORKING_DHCPD_GET, {}, dhcpd},
        {"work mode", NETWORKING_MODE_SET, mode, NETWORKING_MODE_GET, {}, mode},
        {"DNS", NETWORKING_DNS_SET, dns, NETWORKING_DNS_GET, {}, dns},
    };
    for (const RoundTrip& c : cases) {
        EXPECT_EQ(Call(c.setCmd, c.set), kDone) << c.what;
        EXPECT_EQ(Call(c.getCmd, c.getArg), c.expect) << c.what;
    }
    // The record carried no terminating zero for these two, so the stored fields need one byte
    // more than the wire format: 33 for the SSID and 7 for the PIN.
    EXPECT_STREQ(g_nwcfg.m_wlan.ssid, "abcdefghijklmnopqrstuvwxyz 12345");
    EXPECT_STREQ(g_nwcfg.m_lte.pin, "123456");
}

struct Refusal {
    const char* what;
    uint16_t cmd;
    Bytes data;
};

TEST_F(NwFrameTest, SetsThatAreRefusedChangeNothing) {
    const Bytes lteOk = Cat({{1}, Text("cmnet", 40), Text("user", 20), Text("pass", 20), Text("1234", 6), {0}});
    // Replaces a whole field including its padding, so nothing of the old text remains. The offset
    // must be the start of a field: 1, 41, 61 or 81.
    auto lteWith = [&](size_t at, const std::string& text, size_t width) {
        Bytes b = lteOk;
        const Bytes t = Text(text, width);
        std::copy(t.begin(), t.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    const Bytes wifiOk = Cat({{1, 1}, Text("home", 32), {6, 3}, Text("secret12", 32)});
    // Overwrites only the bytes given and keeps the rest: 'a', ' ', 'b' at 36 turns "secret12"
    // into "a bret12".
    auto wifiWith = [&](size_t at, const Bytes& bytes) {
        Bytes b = wifiOk;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    // Most cases change one thing in an otherwise well-formed record, so the refusal can be traced
    // to it. The text limits matter because the settings end up in KEY=value files, where a line
    // end would begin a further setting.
    const Refusal cases[] = {
        {"LTE record short by one", NETWORKING_4G_SET, Bytes(lteOk.begin(), lteOk.end() - 1)},
        {"APN with a command substitution", NETWORKING_4G_SET, lteWith(1, "x$(reboot)", 40)},
        {"APN with a line end", NETWORKING_4G_SET, lteWith(1, "a\nENABLE=false", 40)},
        {"user with a blank", NETWORKING_4G_SET, lteWith(41, "a b", 20)},
        {"password with a back-quote", NETWORKING_4G_SET, lteWith(61, "pa`id`", 20)},
        {"password with '=' (the dialer's reader would cut it)", NETWORKING_4G_SET, lteWith(61, "a=b", 20)},
        {"PIN with a semicolon", NETWORKING_4G_SET, lteWith(81, "12;34", 6)},
        {"Wi-Fi record short", NETWORKING_WIFI_SET, Bytes(wifiOk.begin(), wifiOk.begin() + 40)},
        {"SSID with a double quote", NETWORKING_WIFI_SET, wifiWith(2, {'a', '"', 'b'})},
        {"SSID with a dollar", NETWORKING_WIFI_SET, wifiWith(2, {'$', 'H', 'O', 'M', 'E'})},
        {"passphrase with a blank", NETWORKING_WIFI_SET, wifiWith(36, {'a', ' ', 'b'})},
        {"passphrase with a control character", NETWORKING_WIFI_SET, wifiWith(36, {'a', 0x07})},
        {"Wi-Fi mode 2", NETWORKING_WIFI_SET, wifiWith(1, {2})},
        {"authentication 4", NETWORKING_WIFI_SET, wifiWith(35, {4})},
        {"IP record short", NETWORKING_IP_SET, {0, 1, 1, 10, 0, 0}},
        {"IP of wwan0", NETWORKING_IP_SET, {2, 1, 1, 10, 0, 0, 2, 255, 255, 255, 0, 10, 0, 0, 1}},
        {"IP of device 9", NETWORKING_IP_SET, {9, 1, 1, 10, 0, 0, 2, 255, 255, 255, 0, 10, 0, 0, 1}},
        {"DHCP record short", NETWORKING_DHCPD_SET, Bytes(24, 1)},
        {"work mode 4", NETWORKING_MODE_SET, {4, 0, 1, 2}},
        {"priority 4", NETWORKING_MODE_SET, {1, 0, 4, 2}},
        {"work mode record short", NETWORKING_MODE_SET, {1, 0, 1}},
        {"DNS record short", NETWORKING_DNS_SET, {1, 1, 1, 1, 1}},
        {"command without its byte", NETWORKING_COMMAND, {}},
        {"command 7", NETWORKING_COMMAND, {7}},
    };
    struct {
        NW_LTE_PARAM m_lte;
        NW_WLAN_CONFIG m_wlan;
        NW_ETHERNET_IP m_eth[kEthSlotCount];
        int m_workMode;
        NW_Priority m_priority;
    } before{g_nwcfg.m_lte, g_nwcfg.m_wlan, {}, g_nwcfg.m_workMode, g_nwcfg.m_priority};
    // An array member cannot be initialised from another array, so the address slots are copied
    // separately.
    std::memcpy(before.m_eth, g_nwcfg.m_eth, sizeof(before.m_eth));
    for (const Refusal& c : cases) {
        EXPECT_EQ(Call(c.cmd, c.data), kRefused) << c.what;
        // memcmp also compares the bytes behind a string's terminating zero, so a partly written
        // field shows even if the text reads the same. The copy was taken before the loop, so a
        // change made by one case also fails the later ones.
        EXPECT_EQ(std::memcmp(&g_nwcfg.m_lte, &before.m_lte, sizeof(before.m_lte)), 0) << c.what;
        EXPECT_EQ(std::memcmp(&g_nwcfg.m_wlan, &before.m_wlan, sizeof(before.m_wlan)), 0) << c.what;
        EXPECT_EQ(std::memcmp(g_nwcfg.m_eth, before.m_eth, sizeof(before.m_eth)), 0) << c.what;
        // In the "priority 4" case the work mode 1 is valid and comes before the bad byte. Storing
        // field by field would leave 1 here in place of the default 0, so the whole record must be
        // checked first.
        EXPECT_EQ(g_nwcfg.m_workMode, before.m_workMode) << c.what;
        EXPECT_EQ(g_nwcfg.m_priority.second, before.m_priority.second) << c.what;
    }
    // An SSID may hold blanks and UTF-8; a passphrase may hold '-', '.', '@'.
    EXPECT_EQ(Call(NETWORKING_WIFI_SET, wifiWith(2, {'C', 'a', 'f', 0xC3, 0xA9, ' ', '2'})), kDone);
    EXPECT_EQ(Call(NETWORKING_WIFI_SET, wifiWith(36, {'a', '-', '.', '@', '1', '2', '3', '4'})), kDone);
}

TEST_F(NwFrameTest, MalformedFramesAndUnknownCodesGetNoAnswer) {
    const Bytes good = Frame(NETWORKING_MODE_GET, {});
    Bytes longer = good;
    longer.push_back(0);  // one byte more than the length field says
    Bytes badHead = good;
    badHead[1] = 0x6B;
    Bytes badCrc = good;
    badCrc[10] ^= 1;  // the CRC's low byte (a frame without data has 11 bytes)
    Bytes lowLength = good;
    lowLength[6] = 3;
    // The first seven are malformed, the last four are well-formed frames with unknown codes. Both
    // kinds get silence, while a known command with bad data gets the refused byte.
    const Bytes cases[] = {
        {}, Bytes(good.begin(), good.begin() + 10), longer, Bytes(good.begin(), good.end() - 1), badHead, badCrc, lowLength,
        Frame(0x0607, {1}), Frame(0x0608, {}), Frame(0x060F, {}), Frame(0x1234, {}),
    };
    int i = 0;
    for (const Bytes& f : cases) {
        // Starts with one byte in it, so an empty vector afterwards proves that the handler
        // cleared it.
        Bytes answer = {1};
        HandleNetworkingFrame(f.data(), static_cast<int>(f.size()), &answer);
        EXPECT_TRUE(answer.empty()) << "case " << i;
        ++i;
    }
    // The decoder's codes.
    static DBUS_MSG_STRUCT msg;
    // The bytes are intact and only the stated length is below the 11-byte minimum. The codes tell
    // the reasons apart: -1 too short, -2 wrong head, -3 length field not matching the buffer, -4
    // wrong CRC.
    EXPECT_EQ(DecodeDbusMsg(good.data(), 10, &msg), -1);
    EXPECT_EQ(DecodeDbusMsg(badHead.data(), static_cast<int>(badHead.size()), &msg), -2);
    EXPECT_EQ(DecodeDbusMsg(longer.data(), static_cast<int>(longer.size()), &msg), -3);
    EXPECT_EQ(DecodeDbusMsg(lowLength.data(), static_cast<int>(lowLength.size()), &msg), -3);
    EXPECT_EQ(DecodeDbusMsg(badCrc.data(), static_cast<int>(badCrc.size()), &msg), -4);
    EXPECT_EQ(DecodeDbusMsg(good.data(), static_cast<int>(good.size()), &msg), 0);
    // With 11 bytes of overhead, 9 bytes of data fill this buffer exactly, while 10 would need 21.
    // The result 0 then means that nothing was encoded.
    uint8_t small[20];
    EXPECT_EQ(EncodeDbusMsg(small, sizeof(small), 1, 2, small, 10), 0);  // 10 + 10 reaches 20
    EXPECT_EQ(EncodeDbusMsg(small, sizeof(small), 1, 2, small, 9), 20);
}

TEST_F(NwFrameTest, IpOfWwanAnsweredEmptyAndCommands) {
    // An empty answer is not the no-answer marker: the handler does reply, but without data, both
    // for wwan0 and when the device byte is missing.
    EXPECT_EQ(Call(NETWORKING_IP_GET, {2}), Bytes{});
    EXPECT_EQ(Call(NETWORKING_IP_GET, {}), Bytes{});
    // Command 0 restores the defaults in memory.
    EXPECT_EQ(Call(NETWORKING_MODE_SET, {2, 0, 1, 3}), kDone);
    EXPECT_EQ(Call(NETWORKING_COMMAND, {0}), kDone);
    // Work mode 0, then the priorities by device number: wwan0 (2), eth0 (0), wlan0 (1). This is
    // the order the export test expects in the default networks file.
    EXPECT_EQ(Call(NETWORKING_MODE_GET, {}), (Bytes{0, 2, 0, 1}));
}

TEST_F(NwFrameTest, StatusRecordFromTheStatusFile) {
    const std::string status = nw_test::Root() + "/run/network/status";
    // The file may be left from an earlier run, and the first check needs it to be absent.
    unlink(status.c_str());
    EXPECT_EQ(Call(NETWORKING_STATE_GET, {}), Bytes(kNwWorkInfoSize, 0));  // work mode 0, no file
    nw_test::MkdirP(nw_test::Root() + "/run/network");
    // The keys are not in record order, and both "true" and "TRUE" have to count as set.
    common_test::WriteFile(status,
                           "CHARGER_ONLINE=true\nCUR_DEV=WWAN0\nWWAN0_ENABLE=1\nWWAN0_IP=10.64.1.2\n"
                           "ETH0_GATEWAY=192.168.1.1\nBR0_ENABLE=1\nWWAN0_ONLINE=TRUE\nWWAN0_CSQ=300\n"
                           "WWAN0_NETWORK=CHINA MOBILE\nWWAN0_ICCD=898600112233445566778899\nWLAN0_SSID=ev_charger\n"
                           "WLAN0_SIGNAL=65\nWLAN0_STATUS=COMPLETED\n# a comment\n");
    // The work mode in byte 0 comes from the configuration, as the status file has no key for it.
    g_nwcfg.m_workMode = 2;
    const Bytes r = Call(NETWORKING_STATE_GET, {});
    // An ASSERT, since the fixed offsets below would read past the end of a shorter answer.
    ASSERT_EQ(r.size(), static_cast<size_t>(kNwWorkInfoSize));
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 2);  // wwan0
    EXPECT_EQ(r[3], 1);
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 8), (Bytes{10, 64, 1, 2}));
    // A device block takes 13 bytes: a flag and three addresses. wwan0 starts at 3 and eth0 at 16,
    // so eth0's gateway, 9 bytes into its block, is at 25. The br0 flag at 42 is three blocks
    // after wwan0's.
    EXPECT_EQ(Bytes(r.begin() + 25, r.begin() + 29), (Bytes{192, 168, 1, 1}));
    EXPECT_EQ(r[42], 1);
    EXPECT_EQ(r[55], 1);
    // 300 does not fit one byte, so it shows the byte order: 44 in the low byte first, then 1 in
    // the high byte (256 + 44).
    EXPECT_EQ(r[56], 300 & 0xFF);
    EXPECT_EQ(r[57], 300 >> 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[58])), "CHINA MOBILE");
    // The file gives 24 digits for a field of 20, which leaves no terminating zero. The explicit
    // length keeps the read from running on into the SSID at 110.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[90]), 20), "89860011223344556677");  // cut at 20
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[110])), "ev_charger");
    EXPECT_EQ(r[142], 65);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[144])), "COMPLETED");
    common_test::WriteFile(status, "CUR_DEV=ppp9\n");
    // The file is read anew for each request, so the new content counts at once. A device name
    // that is not known gives 0xFF, whereas a missing file left this byte at 0.
    EXPECT_EQ(Call(NETWORKING_STATE_GET, {})[2], 0xFF);  // no known device
}

}  // namespace
