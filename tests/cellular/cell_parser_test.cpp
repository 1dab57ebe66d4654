// The reply parser of every maker, the bare-value replies, the dial command masking and the LTE
// settings, as tables.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "annotate_ini.h"
#include "cell_makers.h"
#include "cell_test_util.h"
#include "rostell_main.h"

namespace {

using namespace cellular;

// One reply and the complete record expected from it. Numbers the reply does not fill are expected
// as 0 and texts as empty, so a value landing in the wrong field fails.
struct ParseCase {
    const char* name;
    unsigned maker;  // kMakerUnknown: the base parser alone
    const char* reply;
    // The position of the matching entry in arr_match_response, or kAtUnknown when no entry
    // matches.
    int type;
    int num1, num2, num3, num4, num5, num6;
    const char* text;
    const char* oper;
    const char* networkType;  // what the object's network type becomes ("" unchanged)
};

// A maker object only for parsing (no port); the base parser is reached through a maker that does
// not extend the parsed entry.
class BaseOnly : public CellBase {
public:
    // -1 stands for no port: these tests hand in the reply text themselves.
    BaseOnly() : CellBase(-1) {}
    const char* GetEthDevName() override { return "none"; }
    int CheckConnection() override { return 0; }
};

// Gives the base parser for kMakerUnknown and the maker's own object otherwise, in both cases
// without a port.
std::unique_ptr<CellBase> Make(unsigned maker) {
    if (maker == kMakerUnknown) return std::make_unique<BaseOnly>();
    return std::unique_ptr<CellBase>(CreateCell(maker, -1));
}

// Fields are split at commas and quoted text goes elsewhere: +COPS: 0,0,"CHINA MOBILE",7 gives
// num1 0, num2 0, num3 7 and the name, quotes included, in oper. Text that is no number counts as
// 0. When two codes are in one reply the table order decides: +CGREG before +CSQ still gives
// kAtCsq. The last field may skip a position: in +SYSINFO: 2,3,0,17,1,,4 the empty sixth is passed
// over and num6 is 4. For zte, num1 is 1 only if an address follows IPV4.
const ParseCase kParseCases[] = {
    {"csq", 0, "\r\n+CSQ: 23,99\r\n\r\nOK\r\n", kAtCsq, 23, 0, 0, 0, 0, 0, "", "", ""},
    {"cops", 0, "+COPS: 0,0,\"CHINA MOBILE\",7", kAtCops, 0, 0, 7, 0, 0, 0, "", "\"CHINA MOBILE\"", ""},
    {"cops_short", 0, "+COPS: 0\r\nOK", kAtCops, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"table_order_not_text_order", 0, "+CGREG: 0,1\r\n+CSQ: 12,99\r\n", kAtCsq, 12, 0, 0, 0, 0, 0, "", "", ""},
    {"cereg_no_line_end", 0, "+CEREG: 2", kAtCereg, 2, 0, 0, 0, 0, 0, "", "", ""},
    {"cereg", 0, "\r\n+CEREG: 0,5\r\n\r\nOK\r\n", kAtCereg, 0, 5, 0, 0, 0, 0, "", "", ""},
    {"cgreg", 0, "+CGREG: 2,1\r\nOK", kAtCgreg, 2, 1, 0, 0, 0, 0, "", "", ""},
    {"psrat_tdd", 0, "+PSRAT: TDD LTE\r\nOK", kAtPsrat, 10, 0, 0, 0, 0, 0, "", "", ""},
    {"psrat_other", 0, "+PSRAT: FDD LTE\r\nOK", kAtPsrat, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"simtest", 0, "+SIMTEST: 3\r\nOK", kAtSimTest, 3, 0, 0, 0, 0, 0, "", "", ""},
    {"iccid", 0, "^ICCID: 89860112345678901234\r\nOK", kAtIccid, 0, 0, 0, 0, 0, 0, "89860112345678901234", "", ""},
    {"zte_iccid_in_base", 0, "+ZGETICCID: 8986\r\nOK", kAtZGetIccid, 0, 0, 0, 0, 0, 0, "8986", "", ""},
    {"clcc_commas_only", 0, "+CLCC: 1,0,2,1\r\n", kAtClcc, 1, 0, 2, 1, 0, 0, "", "", ""},
    {"pktstatus", 0, "+PKTSTATUS: 1,0\r\n", kAtPktStatus, 1, 0, 0, 0, 0, 0, "", "", ""},
    {"not_a_number", 0, "+CSQ: xx,99", kAtCsq, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"maker_entry_in_base", 0, "+QNWINFO: \"FDD LTE\",\"46001\"\r\nOK", kAtUnknown, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"plain_ok", 0, "\r\nOK\r\n", kAtUnknown, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"empty", 0, "", kAtUnknown, 0, 0, 0, 0, 0, 0, "", "", ""},
    // maker parsers
    {"longsung_datastatus", kMakerLongSung, "+DATASTATUS: 1\r\nOK", kAtDataStatus, 1, 0, 0, 0, 0, 0, "", "", ""},
    {"nodecom_dataconnect", kMakerNodeCom, "^DATACONNECT\r\n", kAtDataConnect, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"nodecom_datadisconn", kMakerNodeCom, "^DATADISCONN\r\n", kAtDataDisconn, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"quectel_no_datastatus", kMakerQuectel, "+DATASTATUS: 1\r\n", kAtUnknown, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"chuangyi_rrcstate", kMakerChuangYi, "+RRCSTATE: 1,7\r\nOK", kAtRrcState, 1, 7, 0, 0, 0, 0, "", "", ""},
    {"chuangyi_sysinfo", kMakerChuangYi, "+SYSINFO: 2,3,0,17,1,,4\r\nOK", kAtSysInfo, 2, 3, 0, 17, 1, 4, "", "", ""},
    {"huawei_ndisstat", kMakerHuaWei, "^NDISSTATQRY: 1,,,\"IPV4\"\r\nOK", kAtNdisStatQry, 1, 0, 0, 0, 0, 0, "", "", ""},
    {"huawei_hcsq", kMakerHuaWei, "^HCSQ: \"LTE\",50,40\r\n", kAtHcsq, 0, 0, 0, 0, 0, 0, "\"LTE\"", "", ""},
    {"zte_zpas", kMakerZTE, "+ZPAS: \"LTE\",\"CS_PS\"\r\nOK", kAtZpas, 0, 0, 0, 0, 0, 0, "", "", "\"LTE\""},
    {"zte_ecmcall_address", kMakerZTE, "+ZECMCALL: IPV4,10.64.1.2\r\nOK", kAtZecmCall, 1, 0, 0, 0, 0, 0, "", "", ""},
    {"zte_ecmcall_none", kMakerZTE, "+ZECMCALL: IPV4\r\nOK", kAtZecmCall, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"quectel_qnwinfo", kMakerQuectel, "+QNWINFO: \"FDD LTE\",\"46001\",\"LTE BAND 3\",1650\r\nOK", kAtQnwInfo, 0, 0, 0, 0, 0, 0, "", "", "\"FDD LTE\""},
    {"quectel_qcrmcall", kMakerQuectel, "$QCRMCALL: 1,V4\r\nOK", kAtQcrmCallQuectel, 1, 0, 0, 0, 0, 0, "", "", ""},
    {"quectel_qnetdevstatus", kMakerQuectel, "+QNETDEVSTATUS: 1,2,0,1\r\nOK", kAtQnetDevStatus, 1, 2, 0, 1, 0, 0, "", "", ""},
    {"quectel_qccid", kMakerQuectel, "+QCCID: 8986011234\r\nOK", kAtQccid, 0, 0, 0, 0, 0, 0, "8986011234", "", ""},
    {"simcom_qcrmcall", kMakerSimCom, "$QCRMCALL: 1,V4\r\nOK", kAtQcrmCallSimCom, 1, 0, 0, 0, 0, 0, "", "", ""},
    {"simcom_qcrmcall_missing", kMakerSimCom, "$QCRMCALL: ", kAtQcrmCallSimCom, 0, 0, 0, 0, 0, 0, "", "", ""},
    {"simcom_cpsi_online", kMakerSimCom, "+CPSI: LTE,ONLINE,460-01\r\nOK", kAtCpsi, 1, 0, 0, 0, 0, 0, "", "", "LTE"},
    {"simcom_cpsi_no_service", kMakerSimCom, "+CPSI: NO SERVICE,Offline\r\n", kAtCpsi, 0, 0, 0, 0, 0, 0, "", "", "NO SERVICE"},
    {"simcom_iccid", kMakerSimCom, "+ICCID: 8986012\r\nOK", kAtSimComIccid, 0, 0, 0, 0, 0, 0, "8986012", "", ""},
    {"base_kind_wins_in_maker", kMakerQuectel, "+CSQ: 5,99\r\n+QNWINFO: \"LTE\"\r\n", kAtCsq, 5, 0, 0, 0, 0, 0, "", "", ""},
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class CellParseTest : public ::testing::TestWithParam<ParseCase> {};

// Each case gets a fresh object, so a network type found afterwards can only come from this reply.
TEST_P(CellParseTest, FillsTheRecordOfTheFirstTableEntry) {
    const ParseCase& c = GetParam();
    std::unique_ptr<CellBase> cell = Make(c.maker);
    // The parser takes a writable buffer, so it gets a copy and not the literal. &reply[0] is
    // valid for the empty reply too.
    std::string reply = c.reply;
    const AtResponse_t res = cell->ParseAtResult(&reply[0]);
    EXPECT_EQ(res.type, c.type);
    EXPECT_EQ(res.num1, c.num1);
    EXPECT_EQ(res.num2, c.num2);
    EXPECT_EQ(res.num3, c.num3);
    EXPECT_EQ(res.num4, c.num4);
    EXPECT_EQ(res.num5, c.num5);
    EXPECT_EQ(res.num6, c.num6);
    // The two texts must be empty strings, not null, when the reply has none: EXPECT_STREQ treats
    // null and "" as different.
    EXPECT_STREQ(res.text, c.text);
    EXPECT_STREQ(res.oper, c.oper);
    // The network type is kept in the object and not in the record, so it is checked apart from
    // the fields above.
    EXPECT_STREQ(cell->NetworkType(), c.networkType);
}

INSTANTIATE_TEST_SUITE_P(Replies, CellParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A plain TEST may share the suite's name, because the parameterized tests run under
// Replies/CellParseTest.
TEST(CellParseTest, NullReplyIsKindZero) {
    BaseOnly cell;
    EXPECT_EQ(cell.ParseAtResult(nullptr).type, kAtUnknown);
}

// For replies that carry a bare value with no code in front, such as the IMEI. Leading blank lines
// are skipped and a single newline is enough as line end, but without an OK there is no value.
TEST(CellNoHintTest, FirstLineOfAnOkReplyOnly) {
    BaseOnly cell;
    struct {
        const char* reply;
        const char* line;  // null: none
    } cases[] = {
        {"\r\n867000000000001\r\n\r\nOK\r\n", "867000000000001"},
        {"460011234567890\nOK", "460011234567890"},
        {"\r\nERROR\r\n", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // Must stay alive until the comparison below is done, since the returned pointer may point
        // into it.
        std::string reply = c.reply;
        const char* line = cell.ParseNoHintAtResult(&reply[0]);
        // No value has to be null and not an empty line, so the two outcomes are checked
        // separately.
        if (c.line == nullptr) {
            EXPECT_EQ(line, nullptr) << c.reply;
        } else {
            ASSERT_NE(line, nullptr) << c.reply;
            EXPECT_STREQ(line, c.line);
        }
    }
}

// A line counts only if it consists wholly of 6 to 15 digits, after an optional +CIMI: prefix with
// any spaces behind it. So 46001 with 5 digits is passed over and 123456 on the next line is
// taken, while a number of 16 digits is refused, not shortened. Noise lines and other codes before
// the number do no harm. One literal is split after \xff because the digits that follow would
// otherwise be read as part of the hex escape.
TEST(CellImsiTest, TheLineOfSixToFifteenDigits) {
    struct {
        const char* reply;
        const char* imsi;  // "" none
    } cases[] = {
        {"\r\n460011234567890\r\n\r\nOK\r\n", "460011234567890"},
        {"\r\nRING\r\n\r\n460011234567890\r\n\r\nOK\r\n", "460011234567890"},
        {"\r\n\xfe\x1b[2J\x7f\r\n460011234567890\r\n\r\nOK\r\n", "460011234567890"},
        {"\r\n+CSQ: 1,99\r\n46001\r\n123456\r\nOK", "123456"},
        {"\r\n4600112345678901\r\nOK", ""},   // 16 digits
        {"\r\n46001 1234567\r\nOK", ""},     // not digits only
        {"\r\n46001\xff" "1234567\r\nOK", ""},
        {"\r\n+CIMI: 460011234567890\r\n\r\nOK\r\n", "460011234567890"},
        {"\r\n+CIMI:460011234567890\r\nOK", "460011234567890"},
        {"\r\nRING\r\n+CIMI:  123456\r\nOK", "123456"},
        {"\r\n+CIMI: 4600112345678901\r\nOK", ""},  // 16 digits
        {"\r\n+CIMI: 46001\r\nOK", ""},             // 5 digits
        {"\r\n+CIMI: 46001 1234567\r\nOK", ""},
        {"\r\n+CIMI: \r\nOK", ""},
        {"\r\n+CIMI 460011234567890\r\nOK", ""},   // no colon: no prefix of ours
        {"\r\n+CSQ: 460011234567890\r\nOK", ""},   // another reply's prefix
        {"\r\nOK\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(at_field::Imsi(c.reply), c.imsi) << c.reply;
    // A missing reply gives the same empty result as one without a number.
    EXPECT_EQ(at_field::Imsi(nullptr), "");
}

// The kAt constants are positions in this table, so an entry added or removed in the middle would
// shift the later ones and replies would get the wrong kind. These samples, the reserved slot 41
// among them, catch such a shift.
TEST(CellReplyTableTest, ReplyTableKeepsItsNumbering) {
    EXPECT_STREQ(arr_match_response[kAtZGetIccid], "+ZGETICCID: ");
    EXPECT_STREQ(arr_match_response[kAtQccid], "+QCCID: ");
    EXPECT_STREQ(arr_match_response[kAtSimComIccid], "+ICCID: ");
    EXPECT_STREQ(arr_match_response[41], "ReSeRvEd");
}

// The command is built in two forms at once. Quoted adds a comma and the quoted value to both, but
// with true as second argument the logged form gets six stars instead; Raw goes into both
// unchanged. The mask has a fixed length, so it does not give away how long the secret is.
TEST(CellDialCommandTest, SecretsAreMaskedOnlyInTheLoggedForm) {
    DialCommand dial("AT+QICSGP=1,1");
    dial.Quoted("internet");
    dial.Quoted("user");
    dial.Quoted("s3cret", true);
    dial.Raw(",\"2\"");
    EXPECT_STREQ(dial.Sent(), "AT+QICSGP=1,1,\"internet\",\"user\",\"s3cret\",\"2\"");
    EXPECT_STREQ(dial.Logged(), "AT+QICSGP=1,1,\"internet\",\"user\",\"******\",\"2\"");
}

// Settings: a value that would break out of its quoted AT parameter is taken as absent.
struct SettingCase {
    // Also ends the name of the settings file, which gives each case its own.
    const char* name;
    const char* file;
    const char* apn;
    // 0 also stands for a type that was refused or never given; it is not looked up in the log.
    int auth;
    bool autoConnect;
    const char* logHas;     // text the log must show ("" none)
    const char* logHasNot;  // text the log must never show ("" none)
};

// A refused value affects only its own key: with a quote in the APN the APN stays empty, yet
// AUTOCONNECT=1 still applies. Numbers are read as far as they go, so 1x is reported but counts as
// 1, whereas yes gives 0 and therefore false. A negative AUTOCONNECT is also false. Control
// characters in a reported value appear as escaped text, so the raw escape byte must not be in the
// log.
const SettingCase kSettingCases[] = {
    {"apn_and_autoconnect", "APN=internet\nAUTOCONNECT=1\n", "internet", 0, true, "APN = internet", "not a number"},
    {"autoconnect_a_word", "APN=web\nAUTOCONNECT=yes\n", "web", 0, false, "AUTOCONNECT=yes is not a number", ""},
    {"autoconnect_trailing_text", "APN=web\nAUTOCONNECT=1x\n", "web", 0, true, "AUTOCONNECT=1x is not a number", ""},
    {"autoconnect_control_shown_escaped", "APN=web\nAUTOCONNECT=on\x1b[2J\n", "web", 0, false,
     "AUTOCONNECT=on\\x1b[2J is not a number", "\x1b"},
    {"auth_type_a_word", "APN=web\nAUTH_TYPE=pap\n", "web", 0, false, "AUTH_TYPE=pap is not a number", ""},
    {"keys_any_case", "Apn=internet\nAuth_Type=2\nAutoconnect=0\n", "internet", 2, false, "", ""},
    {"upper_keys", "APN=web\nAUTH_TYPE=2\nAUTOCONNECT=0\n", "web", 2, false, "auth type = 2", ""},
    {"autoconnect_negative", "APN=web\nAUTOCONNECT=-1\n", "web", 0, false, "", ""},
    {"apn_with_quote", "APN=inter\"net\nAUTOCONNECT=1\n", "", 0, true, "APN ignored", "inter\"net"},
    {"apn_with_tab", "APN=a\tb\nAUTOCONNECT=1\n", "", 0, true, "APN ignored", ""},
    {"apn_with_escape", "APN=a\x1b[2Jb\nAUTOCONNECT=1\n", "", 0, true, "APN ignored", ""},
    {"password_with_quote", "APN=web\nPASSWORD=pa\"ss\n", "web", 0, false, "PASSWORD ignored", "pa\"ss"},
    {"password_never_logged", "APN=web\nPASSWORD=hunter2\nCARD_PIN=1234\n", "web", 0, false, "password set", "hunter2"},
};

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

class CellSettingsTest : public ::testing::TestWithParam<SettingCase> {};

// Runs the whole way from the file through the config reader and ApplySettings, then looks at the
// results from outside, in the status file and the log.
TEST_P(CellSettingsTest, AppliesAllowedKeysOnly) {
    const SettingCase& c = GetParam();
    const std::string path = cell_test::Root() + "/ifcfg-" + c.name;
    common_test::WriteFile(path, c.file);
    CfgItem* config = cfgInit(path.c_str());
    ASSERT_NE(config, nullptr);
    const size_t logFrom = cell_test::LogText().size();
    BaseOnly cell;
    ApplySettings(&cell, config);
    // The status is written only after the config is closed, so the settings have to outlive it.
    cfgClose(config);
    cell.UpdateStatus();
    const std::string status = common_test::ReadFile(cell_test::Root() + "/run/network/ndis_status");
    // The line end is part of the search, so the value must match as a whole: for a refused APN
    // the line has to be exactly APN= with nothing behind it.
    EXPECT_NE(status.find(std::string("APN=") + c.apn + "\n"), std::string::npos) << status;
    EXPECT_NE(status.find(std::string("AutoConnect=") + (c.autoConnect ? "TRUE" : "FALSE")), std::string::npos);
    const std::string log = cell_test::LogText(logFrom);
    if (*c.logHas != '\0') {
        EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
    }
    if (*c.logHasNot != '\0') {
        EXPECT_EQ(log.find(c.logHasNot), std::string::npos) << log;
    }
    // The status file is not searched for the auth type; the log line is what shows that it was
    // taken over.
    if (c.auth != 0) {
        EXPECT_NE(log.find("auth type = " + std::to_string(c.auth)), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, CellSettingsTest, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

// Fixes the order of the lines as well as their keys, because readers of the status file may go by
// either.
TEST(CellStatusFileTest, WrittenWholeThroughRename) {
    BaseOnly cell;
    cell.SetAPN("internet");
    cell.UpdateStatus();
    const std::string dir = cell_test::Root() + "/run/network";
    const std::vector<std::string> lines = common_test::SplitLines(common_test::ReadFile(dir + "/ndis_status"));
    const char* keys[] = {"IMSI=", "ICCID=", "AutoConnect=", "Online=", "Carrier=", "APN=", "CSQ=",
                          "CGREG=", "CEREG=", "Uptime=", "RetryTimes=", "Network=", "GIT_VERSION=", "Now="};
    ASSERT_EQ(lines.size(), 15u);  // the time's own line end leaves an empty last line
    // rfind with position 0 can match only at the start of the line, so this asks whether the line
    // begins with the key.
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(lines[i].rfind(keys[i], 0), 0u) << lines[i];
    // This object has never been online, so no time may have been counted.
    EXPECT_EQ(lines[9], "Uptime=00:00:00");
    EXPECT_EQ(lines[14], "");
    // No temporary file may be left beside the finished one.
    for (const std::string& name : common_test::ListDir(dir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// The status is written under a temporary name first. If that name were fixed and simply opened, a
// link already lying there would be followed and the file it points to overwritten.
TEST(CellStatusFileTest, NamePlantedBesideItIsNeverWrittenThrough) {
    const std::string dir = cell_test::Root() + "/run/network";
    const std::string victim = cell_test::Root() + "/victim";
    common_test::WriteFile(victim, "kept\n");
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/ndis_status.tmp").c_str()), 0);
    BaseOnly cell;
    cell.SetAPN("planted");
    cell.UpdateStatus();
    // The target of the link must be unchanged, although the update itself has to succeed.
    EXPECT_EQ(common_test::ReadFile(victim), "kept\n");
    struct stat st {};
    // lstat looks at the name itself. With stat, a link moved into place would pass for a regular
    // file.
    ASSERT_EQ(lstat((dir + "/ndis_status").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(common_test::ReadFile(dir + "/ndis_status").find("APN=planted\n"), std::string::npos);
    // The planted link must still be there, so the writer neither used nor removed it.
    ASSERT_EQ(lstat((dir + "/ndis_status.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // CellStatusFileTest shares this directory between its tests and fails on any name with .tmp
    // in it, so the link has to go.
    unlink((dir + "/ndis_status.tmp").c_str());
    unlink(victim.c_str());
}

// A dialer whose modem steps are counted instead of sent.
class CountingCell : public CellBase {
public:
    CountingCell() : CellBase(-1) {}
    const char* GetEthDevName() override { return "none"; }
    int CheckConnection() override { return 0; }
    // Returns what the test has set, so service can be lost and regained between two rounds.
    int CheckServiceStatus() override { return service; }
    int Initialize() override { ++initializes; return 1; }
    int CheckSimCard() override { ++simChecks; return 0; }
    // Reports failure each time, so Connect never gets a connection and the rounds keep counting.
    int DoConnect() override { ++dials; return 0; }
    int service = 1;
    int initializes = 0, simChecks = 0, dials = 0;
};

// Drives Connect with service present and every dial failing, and notes the rounds in which
// Initialize ran.
TEST(CellConnectTest, EveryTenthRoundFromTheNinthStartsTheModemAfresh) {
    CountingCell cell;
    std::vector<int> restartRounds;
    for (int round = 1; round <= 30; ++round) {
        const int before = cell.initializes;
        EXPECT_EQ(cell.Connect(), 0);
        if (cell.initializes != before) restartRounds.push_back(round);
    }
    EXPECT_EQ(restartRounds, (std::vector<int>{9, 19, 29}));
    // A restart round does not dial: 30 rounds less the 3 restarts leave 27.
    EXPECT_EQ(cell.dials, 27);
    // The SIM is checked once after each of the three restarts and in no other round.
    EXPECT_EQ(cell.simChecks, 3);
    // Restart rounds count as attempts too, which keeps the distance between restarts at ten.
    EXPECT_EQ(cell.ConnectAttempts(), 30);
}

// Thirty rounds without service only raise the failure count. The 31st starts the modem afresh,
// checks the SIM and sets the count back to 0.
TEST(CellConnectTest, ThirtyOneRoundsWithoutServiceSoftReset) {
    CountingCell cell;
    cell.service = 0;
    for (int round = 1; round <= 30; ++round) EXPECT_EQ(cell.Connect(), 0);
    EXPECT_EQ(cell.initializes, 0);
    EXPECT_EQ(cell.ServiceFailures(), 30);
    EXPECT_EQ(cell.Connect(), 0);
    EXPECT_EQ(cell.initializes, 1);
    EXPECT_EQ(cell.simChecks, 1);
    EXPECT_EQ(cell.ServiceFailures(), 0);
    EXPECT_EQ(cell.dials, 0);
    // Rounds without service are not attempts, so they do not bring the restart of every tenth
    // round any closer.
    EXPECT_EQ(cell.ConnectAttempts(), 0);
    cell.service = 1;  // service back: the failures count from zero, the attempts go on
    EXPECT_EQ(cell.Connect(), 0);
    // One round after service returns is enough to dial again.
    EXPECT_EQ(cell.dials, 1);
}

// A quote would end the quoted AT parameter early and a line end would end the command, so neither
// may get through. The empty string is allowed, and DEL (0x7f) is refused along with the control
// characters below the space.
TEST(CellSettingAllowedTest, RefusesQuotesAndControlCharacters) {
    EXPECT_TRUE(SettingAllowed("internet.v6-apn_1"));
    EXPECT_TRUE(SettingAllowed(""));
    for (const char* bad : {"a\"b", "a\rb", "a\nb", "a\tb", "a\x01", "\x7f"}) EXPECT_FALSE(SettingAllowed(bad)) << bad;
}

}  // namespace
