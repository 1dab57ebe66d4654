// Every maker's AT exchanges against the simulated modem: detection, the exact command lists, the
// dial commands built from the settings, the SIM number check and the draining of unsolicited codes.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "cell_makers.h"
#include "cell_test_util.h"
#include "muart.h"

namespace {

using namespace cellular;
using cell_test::SimModem;
using Lines = std::vector<std::string>;

// The SIM number the simulated modem is expected to report, compared digit for digit with ICCID()
// after CheckSimCard.
const char kIccid[] = "89860112345678901234";

// Base of the suites here. It owns the simulated modem and the port, and the maker objects made by
// Cell() share that one descriptor, so a test can also write to the port behind the object's back.
class CellModemTest : public ::testing::Test {
protected:
    // The times and the record of started programs live outside the fixture object, so they are
    // set again for each test. A call left over from an earlier test would break the exact
    // comparison of the calls in CellRoundTest.
    void SetUp() override {
        SetCellTimes(cell_test::FastTimes());
        cell_test::ClearCalls();
    }
    // Runs after a failed Open too, hence the check for a valid descriptor. The port is closed
    // before the modem behind it is stopped.
    void TearDown() override {
        if (m_fd >= 0) muart_close(m_fd);
        m_modem.Stop();
    }
    // Starts the profile and opens the port; the modem's command log starts empty.
    void Open(const std::string& profile, const std::vector<std::string>& options = {}) {
        // A failed ASSERT only returns from Open, not from the test that called it. That is why
        // callers wrap Open in ASSERT_NO_FATAL_FAILURE, which ends the test as well.
        ASSERT_TRUE(m_modem.Start(profile, options)) << profile;
        m_fd = cell_test::OpenPort();
        ASSERT_GE(m_fd, 0);
    }
    // Call it after Open, because the descriptor is handed over at creation and is still -1
    // before. The caller's local pointer is destroyed at the end of the test body, before TearDown
    // closes the port.
    std::unique_ptr<CellBase> Cell(unsigned maker) {
        return std::unique_ptr<CellBase>(CreateCell(maker, m_fd));
    }

    SimModem m_modem;
    // -1 means no port is open, so TearDown has nothing to close.
    int m_fd = -1;
};

// ---- detection ----------------------------------------------------------------------------------

struct DetectCase {
    // Picks the modem's behaviour and also ends the test's name, so it may hold only letters,
    // digits and underscores and must be unique in the list.
    const char* profile;
    unsigned code;
};
// GoogleTest finds this by argument type and prints the profile in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const DetectCase& c, std::ostream* out) { *out << c.profile; }

// The fixture is a plain Test, so the parameter comes in through WithParamInterface as a second
// base. The other parameterized suites here do the same.
class CellDetectTest : public CellModemTest, public ::testing::WithParamInterface<DetectCase> {};

// CheckDevType works on the bare descriptor, before any maker object exists, because its result is
// what decides which one to create.
TEST_P(CellDetectTest, MakerFromTheCgmiReply) {
    ASSERT_NO_FATAL_FAILURE(Open(GetParam().profile, {"strict"}));
    EXPECT_EQ(CellBase::CheckDevType(m_fd), GetParam().code);
    // The same three commands are expected for every profile, the unknown one included: one AT,
    // then the maker query twice.
    EXPECT_EQ(m_modem.Commands(), (Lines{"AT", "AT+CGMI", "AT+CGMI"}));
}

INSTANTIATE_TEST_SUITE_P(Makers, CellDetectTest,
                         ::testing::Values(DetectCase{"longsung", kMakerLongSung}, DetectCase{"chuangyi", kMakerChuangYi},
                                           DetectCase{"nodecom", kMakerNodeCom}, DetectCase{"huawei", kMakerHuaWei},
                                           DetectCase{"zte", kMakerZTE}, DetectCase{"quectel", kMakerQuectel},
                                           DetectCase{"simcom", kMakerSimCom}, DetectCase{"unknown", kMakerUnknown}),
                         [](const ::testing::TestParamInfo<DetectCase>& info) { return std::string(info.param.profile); });

// ---- the command lists of one whole dial round --------------------------------------------------

const Lines kInit = {"ATZ", "AT&F", "ATE0", "AT+CFUN=0", "AT+CFUN=1", "AT+MODODR=2", "AT+CGSN", "AT+MEID"};
// In the round table this follows the maker's own start-up commands. For zte, quectel and simcom
// the maker's own SIM number command comes right after it.
const Lines kSim = {"AT+CFUN=1", "AT+CIMI", "AT+CPIN?", "AT+SIMTEST?", "AT^ICCID?", "AT+COPS?"};
// Only the longsung and nodecom rounds contain these, between kInit and kSim.
const Lines kIndications = {"AT+SIGNALIND=1", "AT+NWTYPEIND=1", "AT+URCIND=1", "AT+PSDIALIND=1",
                            "AT+DATASTATUSEN=1"};

// Puts the parts one after the other, keeping order and duplicates. For huawei that gives 8 + 1 +
// 6 + 7 = 22 commands, with AT+CFUN=1 three times.
Lines Join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct RoundCase {
    const char* profile;
    unsigned maker;
    Lines commands;  // Initialize, CheckSimCard, CheckServiceStatus, DoConnect, CheckConnection, ReadCSQ, CheckICCID
    // Full command lines in the order of starting; empty where the round must start no program.
    Lines calls;     // programs started on the way
    // Compared as stored, so quotes from the reply stay part of it: zte expects "LTE" with quotes,
    // simcom without. Empty where the round sets no network type.
    const char* networkType;
};
void PrintTo(const RoundCase& c, std::ostream* out) { *out << c.profile; }

// The context command when no APN has been set: the dial then falls back to 3GNET with this
// simulated modem. The chuangyi round builds its context differently and does not use it.
const char kGprs3g[] = "AT+CGDCONT=1,\"IP\",\"3GNET\"";

// Built at start-up from kInit, kSim and kIndications, so it must stay below them: objects in one
// source file are initialized in the order of their definition. Each list covers the whole round,
// so a change to any step of a maker shows up here.
const RoundCase kRounds[] = {
    {"longsung", kMakerLongSung,
     Join({kInit, kIndications, kSim, {"AT+CFUN=1", kGprs3g, "AT+DATASTATUS", "AT+CSQ", "AT^ICCID?"}}), {}, ""},
    {"chuangyi", kMakerChuangYi,
     Join({kInit, kSim,
           {"AT+SYSINFO", "AT+CFUN=1", "AT+CGDCONT=1", "AT+CGDCONT=1,\"IP\"", "AT+CGACT=1,1", "AT+RRCSTATE",
            "AT+CSQ", "AT^ICCID?"}}),
     {}, ""},
    {"nodecom", kMakerNodeCom,
     Join({kInit, kIndications, kSim,
           {"AT+CEREG?", "AT+CFUN=1", kGprs3g, "at+ecmdup=1,1,1,0,0", "AT+PKTSTATUS", "AT+CSQ", "AT^ICCID?"}}),
     {"udhcpc -i usb0 -q -n -t 10"}, ""},
    {"huawei", kMakerHuaWei,
     Join({kInit, {"AT^LEDCTRL=1"}, kSim,
           {"AT+CEREG?", "AT+CFUN=1", kGprs3g, "AT^NDISDUP=1,1", "at^ NDISSTATQRY?", "AT+CSQ", "AT^ICCID?"}}),
     {}, ""},
    {"zte", kMakerZTE,
     Join({kInit, {"AT+ZSWITCH=l", "AT+ZADSET=e"}, kSim,
           {"AT+ZGETICCID", "AT+CEREG?", "AT+CFUN=1", kGprs3g, "AT+ZECMCALL=1", "AT+ZPAS?", "AT+ZECMCALL?",
            "AT+CSQ", "AT+ZGETICCID"}}),
     {}, "\"LTE\""},
    {"quectel", kMakerQuectel,
     Join({kInit, {"AT+qcfg=\"usbnet\",0"}, kSim,
           {"AT+QCCID", "AT+CEREG?", "AT+CFUN=1", kGprs3g, "AT+QICSGP=1,1", "AT+QIACT=1,1,1", "AT$QCRMCALL=1,1",
            "AT+QNETDEVSTATUS?", "AT+QNWINFO", "AT+CSQ", "AT+QCCID"}}),
     {"rmmod qmi_wwan_q.ko", "insmod " + cell_test::Root() + "/ubi/local/modules/qmi_wwan_q.ko"}, "\"FDD LTE\""},
    {"simcom", kMakerSimCom,
     Join({kInit, kSim,
           {"AT+CICCID", "AT+CEREG?", "AT+CFUN=1", kGprs3g, "AT$QCRMCALL=1,1,1,,,,\"\",\"\",\"\",", "AT$QCRMCALL?",
            "AT+CPSI?", "AT+CGACT?", "AT+CSQ", "AT+CICCID"}}),
     {"ifconfig wwan0 up"}, "LTE"},
};

class CellRoundTest : public CellModemTest, public ::testing::WithParamInterface<RoundCase> {};

// Walks one object through a whole round. The steps build on each other and the command log is
// compared only once at the end, so moving, adding or dropping a call changes the expected list.
TEST_P(CellRoundTest, SendsTheMakersCommandsInOrder) {
    const RoundCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(c.profile));
    std::unique_ptr<CellBase> cell = Cell(c.maker);
    EXPECT_EQ(cell->Initialize(), 1);
    // Here 0 is the good result, while the other steps of the round report success with 1.
    EXPECT_EQ(cell->CheckSimCard(), 0);
    EXPECT_STREQ(cell->ICCID(), kIccid);
    EXPECT_STREQ(cell->Imei(), "867000000000001");
    EXPECT_STREQ(cell->GetCardIMSI(), "460011234567890");
    EXPECT_EQ(cell->CarrierCode(), 2);
    EXPECT_EQ(cell->CheckServiceStatus(), 1);
    EXPECT_EQ(cell->DoConnect(), 1);
    EXPECT_EQ(cell->CheckConnection(), 1);
    EXPECT_EQ(cell->ReadCSQ(), 1);
    EXPECT_EQ(cell->Csq(), 23);
    EXPECT_EQ(cell->CheckICCID(), 1);
    // An exact comparison: a missing, extra or repeated command fails just like a wrong one.
    EXPECT_EQ(m_modem.Commands(), c.commands);
    // The DHCP client runs detached: wait for its line.
    EXPECT_TRUE(cell_test::WaitUntil([&] { return cell_test::Calls().size() >= c.calls.size(); }, 10000));
    // The wait ends as soon as enough lines are there, at once when none are expected. This
    // comparison then checks their text and order.
    EXPECT_EQ(cell_test::Calls(), c.calls);
    EXPECT_STREQ(cell->NetworkType(), c.networkType);
}

INSTANTIATE_TEST_SUITE_P(Makers, CellRoundTest, ::testing::ValuesIn(kRounds),
                         [](const ::testing::TestParamInfo<RoundCase>& info) { return std::string(info.param.profile); });

// ---- dial commands from the settings ------------------------------------------------------------

struct DialCase {
    // Names the test, since several rows share one profile.
    const char* name;
    const char* profile;
    unsigned maker;
    // An empty string in this or the next three fields means the setter is not called at all, so
    // the row tests a setting that is absent.
    const char* apn;
    const char* user;
    const char* password;
    const char* pin;
    // Passed on even when 0, which for simcom leaves the last field of the dial command empty.
    int auth;
    bool echo;       // the modem echoes every command
    Lines commands;  // what DoConnect sends
};
void PrintTo(const DialCase& c, std::ostream* out) { *out << c.name; }

// Unusual enough that finding it in the log can only mean the password was written out.
const char kPassword[] = "Pw9secret";
const char kPin[] = "4711";

// DoConnect runs alone here, so AT+COPS? stands before the context command; in the round table
// CheckSimCard has already asked it. The rows show that a missing field cuts off what follows it:
// without a user quectel sends only the APN, without an APN not even the user, and huawei without
// a password drops PIN and auth type too. zte never sends the PIN, and longsung sends nothing
// beyond the context command.
const DialCase kDials[] = {
    {"quectel_all", "quectel", kMakerQuectel, "internet", "u", kPassword, "", 2, false,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"",
      "AT+QICSGP=1,1,\"internet\",\"u\",\"Pw9secret\",\"2\"", "AT+QIACT=1,1,1", "AT$QCRMCALL=1,1"}},
    {"quectel_no_user", "quectel", kMakerQuectel, "internet", "", kPassword, "", 2, false,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"", "AT+QICSGP=1,1,\"internet\"", "AT+QIACT=1,1,1",
      "AT$QCRMCALL=1,1"}},
    {"quectel_carrier_apn", "quectel", kMakerQuectel, "", "u", kPassword, "", 2, false,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"3GNET\"", "AT+QICSGP=1,1", "AT+QIACT=1,1,1",
      "AT$QCRMCALL=1,1"}},
    {"huawei_pin_no_password", "huawei", kMakerHuaWei, "internet", "u", "", kPin, 1, false,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"", "AT^NDISDUP=1,1,\"internet\",\"u\""}},
    {"huawei_all_echoed", "huawei", kMakerHuaWei, "internet", "u", kPassword, kPin, 1, true,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"",
      "AT^NDISDUP=1,1,\"internet\",\"u\",\"Pw9secret\",\"4711\",\"1\""}},
    {"zte_all", "zte", kMakerZTE, "internet", "u", kPassword, kPin, 2, false,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"",
      "AT+ZECMCALL=1,\"internet\",1,\"u\",\"Pw9secret\",\"2\""}},
    {"simcom_no_auth", "simcom", kMakerSimCom, "internet", "u", kPassword, "", 0, true,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"",
      "AT$QCRMCALL=1,1,1,,,,\"internet\",\"u\",\"Pw9secret\","}},
    {"simcom_auth", "simcom", kMakerSimCom, "internet", "u", kPassword, "", 2, false,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\"",
      "AT$QCRMCALL=1,1,1,,,,\"internet\",\"u\",\"Pw9secret\",2"}},
    {"longsung_apn", "longsung", kMakerLongSung, "internet", "u", kPassword, "", 2, false,
     {"AT+CFUN=1", "AT+COPS?", "AT+CGDCONT=1,\"IP\",\"internet\""}},
};

class CellDialTest : public CellModemTest, public ::testing::WithParamInterface<DialCase> {};

// Checks two things for one dial: the modem gets the real values, and the log never shows the
// password or the quoted PIN.
TEST_P(CellDialTest, BuildsTheCallFromTheSetParametersAndMasksSecrets) {
    const DialCase& c = GetParam();
    // With echo on, the secrets also come back from the modem, so the masking is tested on
    // received text as well as on sent commands.
    if (c.echo) {
        ASSERT_NO_FATAL_FAILURE(Open(c.profile, {"echo"}));
    } else {
        ASSERT_NO_FATAL_FAILURE(Open(c.profile));
    }
    std::unique_ptr<CellBase> cell = Cell(c.maker);
    if (*c.apn != '\0') cell->SetAPN(c.apn);
    if (*c.user != '\0') cell->SetUsername(c.user);
    if (*c.password != '\0') cell->SetPassword(c.password);
    if (*c.pin != '\0') cell->SetCardPin(c.pin);
    cell->SetAuthType(c.auth);
    // The log keeps growing across tests, so only what is written from this point on is searched.
    const size_t logFrom = cell_test::LogText().size();
    EXPECT_EQ(cell->DoConnect(), 1);
    EXPECT_EQ(m_modem.Commands(), c.commands);
    const std::string log = cell_test::LogText(logFrom);
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    // Searched with its quotes, because four bare digits could turn up inside some other number in
    // the log.
    EXPECT_EQ(log.find(std::string("\"") + kPin + "\""), std::string::npos) << log;
    // The searches above would also pass if nothing were logged. Where the password is part of the
    // dial command, the mask itself must therefore appear. That needs APN, user and password
    // together, and longsung sends none of them in a call command.
    if (*c.apn != '\0' && *c.password != '\0' && *c.user != '\0' && c.maker != kMakerLongSung) {
        EXPECT_NE(log.find("\"******\""), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, CellDialTest, ::testing::ValuesIn(kDials),
                         [](const ::testing::TestParamInfo<DialCase>& info) { return std::string(info.param.name); });

// ---- SIM number check ---------------------------------------------------------------------------

struct IccidCase {
    const char* profile;
    unsigned maker;
    const char* command;
};
void PrintTo(const IccidCase& c, std::ostream* out) { *out << c.profile; }

// Four makers share AT^ICCID?; zte, quectel and simcom each have a command of their own.
const IccidCase kIccidCases[] = {
    {"longsung", kMakerLongSung, "AT^ICCID?"}, {"chuangyi", kMakerChuangYi, "AT^ICCID?"},
    {"nodecom", kMakerNodeCom, "AT^ICCID?"},   {"huawei", kMakerHuaWei, "AT^ICCID?"},
    {"zte", kMakerZTE, "AT+ZGETICCID"},        {"quectel", kMakerQuectel, "AT+QCCID"},
    {"simcom", kMakerSimCom, "AT+CICCID"},
};

class CellIccidTest : public CellModemTest, public ::testing::WithParamInterface<IccidCase> {};

// A modem that answers ERROR to every command it does not know passes with its own command.
TEST_P(CellIccidTest, EachMakerAsksWithItsOwnCommand) {
    ASSERT_NO_FATAL_FAILURE(Open(GetParam().profile, {"strict"}));
    std::unique_ptr<CellBase> cell = Cell(GetParam().maker);
    EXPECT_EQ(cell->CheckICCID(), 1);
    // Exactly one command: the right one is sent at once, with no other tried first.
    EXPECT_EQ(m_modem.Commands(), Lines{GetParam().command});
}

// A refused query gives 0, and the error word takes the place of the number instead of an empty or
// old value.
TEST_P(CellIccidTest, ErrorMeansNoSim) {
    ASSERT_NO_FATAL_FAILURE(Open(GetParam().profile, {"nosim"}));
    std::unique_ptr<CellBase> cell = Cell(GetParam().maker);
    EXPECT_EQ(cell->CheckICCID(), 0);
    EXPECT_STREQ(cell->ICCID(), "ERROR");  // one line, so the status file stays line by line
}

INSTANTIATE_TEST_SUITE_P(Makers, CellIccidTest, ::testing::ValuesIn(kIccidCases),
                         [](const ::testing::TestParamInfo<IccidCase>& info) { return std::string(info.param.profile); });

// ---- unsolicited codes --------------------------------------------------------------------------

TEST_F(CellModemTest, UnsolicitedCodesAreDrainedBeforeACommand) {
    ASSERT_NO_FATAL_FAILURE(Open("quectel", {"strict"}));
    std::unique_ptr<CellBase> cell = Cell(kMakerQuectel);
    const size_t logFrom = cell_test::LogText().size();
    // The modem pushes "+CSQ: 1,99" and "+NWTYPEIND: 17" unasked; they wait in the port.
    ASSERT_EQ(muart_write(m_fd, "AT+SIMURC\r\n", 11), 11);
    pollfd pfd{m_fd, POLLIN, 0};
    // Waits up to ten seconds for the pushed text to reach the port. Without this the command
    // below could go out first, and there would be nothing to drain.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    // Not drained, the +CSQ line would be taken for the registration reply.
    EXPECT_EQ(cell->CheckServiceStatus(), 1);
    EXPECT_EQ(cell->CeregState(), 1);
    // AT+SIMURC was written straight to the port by the test and is not part of this log, so the
    // registration query must stand alone.
    EXPECT_EQ(m_modem.Commands(), Lines{"AT+CEREG?"});
    const std::string log = cell_test::LogText(logFrom);
    // Drained text is not dropped silently: it goes to the log behind this word.
    EXPECT_NE(log.find("Redundance:"), std::string::npos) << log;
    EXPECT_NE(log.find("+CSQ: 1,99"), std::string::npos) << log;
}

// The echo of a dial command can arrive after the call has finished. It is then read as leftover
// text by the next command, so the masking has to work on that path too.
TEST_F(CellModemTest, LateEchoOfASecretIsMaskedWhenDrained) {
    ASSERT_NO_FATAL_FAILURE(Open("huawei"));
    std::unique_ptr<CellBase> cell = Cell(kMakerHuaWei);
    cell->SetPassword(kPassword);
    cell->SetCardPin(kPin);
    const size_t logFrom = cell_test::LogText().size();
    // Makes the modem send back a dial command with both secrets in it, as a late echo would look.
    const std::string say = std::string("AT+SIMSAY=AT^NDISDUP=1,1,\"apn\",\"u\",\"") + kPassword + "\",\"" + kPin + "\"\r\n";
    ASSERT_EQ(muart_write(m_fd, say.data(), static_cast<int>(say.size())), static_cast<int>(say.size()));
    pollfd pfd{m_fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    // Any command would do here, since draining comes before sending. The result 1 also shows that
    // the leftover text was not taken for the signal reply.
    EXPECT_EQ(cell->ReadCSQ(), 1);
    const std::string log = cell_test::LogText(logFrom);
    EXPECT_NE(log.find("Redundance:"), std::string::npos) << log;
    // Both secret fields must be masked while the user name before them stays readable. This also
    // covers the PIN, which has no search of its own.
    EXPECT_NE(log.find("\"u\",\"******\",\"******\""), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

}  // namespace
