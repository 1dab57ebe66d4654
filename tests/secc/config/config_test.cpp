// SeccConfigs: INI fixtures for the nesting of services, parameter sets and parameters, and one
// row per refusal (each must fail the load with a log line that names the key at fault).
#include "../../common/test_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"

namespace {

// Writes the given text to a temporary file that exists as long as the object does. Each test
// declares it before the SeccConfigs that reads it, so it is destroyed last and the path stays
// valid throughout.
class IniFile {
public:
    // The default mode gives access to the owner alone. The pass phrase test passes 0644 instead,
    // to provoke the warning about a readable file.
    explicit IniFile(const std::string& text, mode_t mode = 0600) {
        // mkstemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/secc_ini_XXXXXX";
        const int fd = mkstemp(pattern);
        // The descriptor served only to create a file with a unique name; the text is written
        // through a stream that opens the file again by that name.
        close(fd);
        m_path = pattern;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it. The whole text is therefore in the file before a test loads it.
        std::ofstream(m_path) << text;
        // chmod is not filtered by the umask, so the file gets exactly the mode the test asked
        // for.
        chmod(m_path.c_str(), mode);
    }
    ~IniFile() { unlink(m_path.c_str()); }
    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

// Carries the verdict together with what was logged, so that a test can check both and print the
// log when the verdict is not the expected one.
struct LoadResult {
    bool ok;
    std::string log;
};

// Runs LoadConfig with standard output redirected into a string. The capture starts after
// construction, so the log holds only what the load itself prints. GetCapturedStdout ends the
// capture, which must happen before the next one starts, because GoogleTest allows one capture of
// standard output at a time.
LoadResult Load(SeccConfigs& configs) {
    testing::internal::CaptureStdout();
    const bool ok = configs.LoadConfig();
    return {ok, testing::internal::GetCapturedStdout()};
}

// A valid file; Fixture() replaces one line of it (matched by its key and section) per row.
const char* const kBase =
    "[MAIN]\n"
    "EVSE_ID=DE*ABC*E0000001*1\n"
    "network.interface=eth1\n"
    "energy=DC\n"
    "TransferMode=DC_core\n"
    "ServiceList=S1\n"
    "[PaymentOptions]\n"
    "Externalpayment=true\n"
    "Contract=false\n"
    "[S1]\n"
    "ID=1\n"
    "Category=EVCharging\n"
    "Scope=s\n"
    "ParameterSet=P1\n"
    "[P1]\n"
    "ID=1\n"
    "ParameterSet=A\n"
    "[A]\n"
    "Name=a\n"
    "Type=boolType\n"
    "Value=true\n";

// kBase with each of `lines` (e.g. "[S1] ID=0") in place of the line of that key in that section.
std::string Fixture(std::initializer_list<std::string> lines) {
    // The replacements are applied in turn to the same copy, so a row can change two lines of one
    // section, such as Type and Value of [A].
    std::string text = kBase;
    for (const std::string& replacement : lines) {
        // Splits the instruction at the first "] ". In "[S1] ID=0" that is position 3, so the
        // section is "[S1]" and the new line is "ID=0".
        const size_t close = replacement.find("] ");
        const std::string section = replacement.substr(0, close + 1);
        const std::string line = replacement.substr(close + 2);
        // The key keeps its equals sign, so that it cannot match a longer key that merely starts
        // with the same letters.
        const std::string key = line.substr(0, line.find('=') + 1);
        // The search begins at the section header and wants a newline before the key; without the
        // newline "ID=" would also be found inside "EVSE_ID=". Adding 1 steps over that newline.
        // The key must exist in the named section of kBase, because the search does not stop at
        // the next header.
        const size_t at = text.find("\n" + key, text.find(section + "\n")) + 1;
        // Replaces up to the newline but not the newline itself. The new text may contain line
        // breaks of its own, which is how rows add keys that kBase lacks: "[S1]
        // Scope=s\nFree=maybe" keeps Scope and puts Free below it.
        text.replace(at, text.find('\n', at) - at, line);
    }
    return text;
}
// Lets a row that changes a single line pass it without braces.
std::string Fixture(const std::string& line) { return Fixture({line}); }

// The control for the tables below: their rows differ from kBase in a few lines, so a refusal can
// be blamed on those lines only while kBase itself loads.
TEST(SeccConfigs, BaseFixtureLoads) {
    IniFile file(kBase);
    SeccConfigs configs(file.path());
    const LoadResult result = Load(configs);
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(1, configs.m_nServiceCount);
    EXPECT_EQ("eth1", configs.m_devname);
}

// Loads the configuration kept in the source tree. The expected counts describe that file, so
// adding a service or a transfer mode to it means changing them here too.
TEST(SeccConfigs, SampleConfigurationLoads) {
    // The environment variable, when set, takes precedence over the path compiled into the test,
    // so the binary can be run against a source tree in another place.
    const char* source = getenv("STATION_SOURCE_DIR");
    const std::string sample = std::string(source ? source : STATION_TEST_SOURCE_DIR) + "/config/secc.ini";
    SeccConfigs configs(sample.c_str());
    const LoadResult result = Load(configs);
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(2, configs.m_nServiceCount);
    EXPECT_EQ(2, configs.m_nTransferModeCount);
    EXPECT_TRUE(configs.GetPrivateKeyPassword().empty());
}

// Each row breaks one rule of the loader. Limits are probed just past their edge: 38 characters
// where 37 are allowed, 256 for 255, 65536 for an unsigned 16-bit ID and 32768 for a signed one. A
// new limit in the loader should get a row of the same kind.
TEST(SeccConfigs, RefusesWhatTheStationCannotCarry) {
    // 300 is an even number of valid hex digits, so the length is the only thing wrong with this
    // raw value.
    const std::string longHex(300, 'A');
    // The expected text often includes the character after the value. In "[S1] ID = one:" the
    // colon shows that the value is quoted whole and that nothing follows it. A section that does
    // not exist reads as empty: P9 is reported with ID 0, and Z with an empty name, type and
    // value.
    struct Row {
        const char* what;
        std::string text;
        const char* logged;  // part of the line that names the key
        // Set by the unknown category row alone: that refusal must be reported by the line naming
        // the key, without the general category message as well.
        const char* unnamed = nullptr;  // a line that must not stand beside it
    } rows[] = {
        {"empty service list", Fixture("[MAIN] ServiceList="), "[MAIN] ServiceList names an empty section"},
        {"empty piece in the service list", Fixture("[MAIN] ServiceList=S1,,S1"), "[MAIN] ServiceList names an empty section"},
        {"unknown transfer mode", Fixture("[MAIN] TransferMode=DC_core,AC_fast"), "Error transfer mode. AC_fast\n"},
        {"modes joined by a slash", Fixture("[MAIN] TransferMode=DC_core/AC"), "Error transfer mode. DC_core/AC\n"},
        {"seven transfer modes", Fixture("[MAIN] TransferMode=DC_core DC_core DC_core DC_core DC_core DC_core DC_core"), "[MAIN] TransferMode names more than 6 modes"},
        {"no payment option", Fixture("[PaymentOptions] Externalpayment=false"), "[PaymentOptions] neither Externalpayment nor Contract"},
        {"EVSE ID of 38 characters", Fixture("[MAIN] EVSE_ID=" + std::string(38, 'E')), "[MAIN] EVSE_ID is longer than 37"},
        {"file name over 255 characters", Fixture("[MAIN] network.interface=" + std::string(256, 'x')), "[MAIN] network.interface is longer than 255"},
        {"service ID 0", Fixture("[S1] ID=0"), "[S1] ID = 0"},
        // An ID is shown as the file has it, not as it was read.
        {"service ID not a number", Fixture("[S1] ID=one"), "[S1] ID = one:"},
        {"service ID negative", Fixture("[S1] ID=-5"), "[S1] ID = -5:"},
        {"service ID beyond any integer", Fixture("[S1] ID=99999999999999999999"), "[S1] ID = 99999999999999999999:"},
        {"parameter set ID not a number", Fixture("[P1] ID=abc"), "[P1] ID = abc:"},
        {"service ID beyond 16 bits", Fixture("[S1] ID=65536"), "[S1] ID = 65536"},
        {"parameter set ID beyond xs:short", Fixture("[P1] ID=32768"), "[P1] ID = 32768"},
        {"service name over 32 characters", Fixture("[MAIN] ServiceList=" + std::string(33, 'S')), "is longer than 32"},
        {"scope over 64 characters", Fixture("[S1] Scope=" + std::string(65, 's')), "[S1] Scope is longer than 64"},
        {"service without parameter set", Fixture("[S1] ParameterSet="), "[S1] ParameterSet names an empty section"},
        {"parameter set section missing", Fixture("[S1] ParameterSet=P9"), "[P9] ID = 0"},
        {"parameter set ID 0", Fixture("[P1] ID=0"), "[P1] ID = 0"},
        {"parameter set without parameter", Fixture("[P1] ParameterSet="), "[P1] ParameterSet names an empty section"},
        {"unknown parameter type", Fixture("[A] Type=floatType"), "Parameter error! name= a, type=floatType, value=true  \n"},
        {"parameter section missing", Fixture("[P1] ParameterSet=Z"), "Parameter error! name= , type=, value=  \n"},
        {"byte value not hex", Fixture({"[A] Type=byteType", "[A] Value=1G"}), "[A] Type or Value is not valid"},
        {"raw value with odd digit count", Fixture({"[A] Type=rawType", "[A] Value=012"}), "[A] Type or Value is not valid"},
        {"raw value over 255 characters", Fixture({"[A] Type=rawType", "[A] Value=" + longHex}), "[A] Value is longer than 255"},
        {"short value beyond 16 bits", Fixture({"[A] Type=shortType", "[A] Value=40000"}), "[A] Type or Value is not valid"},
        {"int value not a number", Fixture({"[A] Type=intType", "[A] Value=80 kW"}), "[A] Type or Value is not valid"},
        {"int value beyond 32 bits", Fixture({"[A] Type=intType", "[A] Value=4294967296"}), "[A] Type or Value is not valid"},
        {"parameter name over 50 characters", Fixture("[A] Name=" + std::string(51, 'n')), "[A] Name is longer than 50"},
        {"string value over 50 characters", Fixture({"[A] Type=stringType", "[A] Value=" + std::string(51, 'v')}), "[A] Value is longer than 50"},
        // Values that the reader would take for something else.
        {"modes joined by a semicolon", Fixture("[MAIN] TransferMode=DC_core;AC"), "[MAIN] TransferMode = DC_core;AC: ';' and '#' start a comment"},
        {"mode cut at a hash", Fixture("[MAIN] TransferMode=DC_core#AC"), "[MAIN] TransferMode = DC_core#AC"},
        {"pass phrase holding a semicolon", Fixture("[MAIN] network.interface=eth1\nPrivateKeyPassword=ab;cd"), "[MAIN] PrivateKeyPassword = ab;cd"},
        {"value that is only a comment", Fixture("[S1] Scope=;s"), "[S1] Scope = ;s"},
        {"energy neither DC nor AC", Fixture("[MAIN] energy=XX"), "[MAIN] energy = XX"},
        {"empty transfer mode list", Fixture("[MAIN] TransferMode="), "[MAIN] TransferMode names no energy transfer mode"},
        {"transfer mode list of blanks and commas", Fixture("[MAIN] TransferMode= , "), "[MAIN] TransferMode names no energy transfer mode"},
        {"free neither true nor false", Fixture("[S1] Scope=s\nFree=maybe"), "[S1] Free = maybe is not a boolean"},
        {"external payment on", Fixture("[PaymentOptions] Externalpayment=on"), "[PaymentOptions] Externalpayment = on is not a boolean"},
        {"contract enabled", Fixture("[PaymentOptions] Contract=enabled"), "[PaymentOptions] Contract = enabled is not a boolean"},
        {"unknown service category", Fixture("[S1] Category=Bananas"), "[S1] Category = Bananas",
         "Error service category."},
        {"category in another case", Fixture("[S1] Category=internet"), "[S1] Category = internet"},
    };
    for (const Row& row : rows) {
        // A new file and a new SeccConfigs for each row, so that nothing left from one refused
        // load can affect the next.
        IniFile file(row.text);
        SeccConfigs configs(file.path());
        const LoadResult result = Load(configs);
        // EXPECT rather than ASSERT, so that one wrong row does not hide the results of the rows
        // after it; the row's name tells them apart.
        EXPECT_FALSE(result.ok) << row.what;
        EXPECT_NE(std::string::npos, result.log.find(row.logged)) << row.what << "\n" << result.log;
        if (row.unnamed != nullptr) {
            EXPECT_EQ(std::string::npos, result.log.find(row.unnamed)) << row.what << "\n" << result.log;
        }
        // The bound has to hold after a refused load too, since m_nServiceCount is public and used
        // as the limit when walking the service list.
        EXPECT_LE(configs.m_nServiceCount, SeccConfigs::kMaxServices) << row.what;
    }
    // With no file there is no section or key to name, so the log line has to give the path
    // instead.
    SeccConfigs missing("/nonexistent/secc.ini");
    const LoadResult result = Load(missing);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(std::string::npos, result.log.find("Can't read configuration file /nonexistent/secc.ini"));
}

// Sections are shared on purpose: Charge and Dup both use CS, and pi, pb and pstr each appear in
// two parameter sets. Dup repeats ID 3 and leaves out Category, to test lookup order and the
// default. The booleans are spelled yes, 1, true and TRUE. EVSE_ID and network.interface are
// absent, so this text also shows that a load succeeds without them.
const char* const kNested =
    "[MAIN]\n"
    "energy=dc\n"
    "TransferMode=DC_core, DC_extended\n"
    "ServiceList=Charge,Net,Dup\n"
    "CaChainFile=/c/chain.pem\n"
    "[PaymentOptions]\n"
    "Externalpayment=yes\n"
    "Contract=1\n"
    "[Charge]\n"
    "ID=1\n"
    "Category=EVCharging\n"
    "ParameterSet=CS\n"
    "[Net]\n"
    "ID=3\n"
    "Category=Internet\n"
    "Scope=web\n"
    "Free=true\n"
    "ParameterSet=N1,N2\n"
    "[Dup]\n"
    "ID=3\n"
    "ParameterSet=CS\n"
    "[CS]\n"
    "ID=1\n"
    "ParameterSet=pb,py,ps,pi,pp,pstr,pr\n"
    "[N1]\n"
    "ID=7\n"
    "ParameterSet=pi\n"
    "[N2]\n"
    "ID=8\n"
    "ParameterSet=pstr,pb\n"
    "[pb]\nName=B\nType=boolType\nValue=TRUE\n"
    "[py]\nName=Y\nType=byteType\nValue=1F\n"
    "[ps]\nName=S\nType=shortType\nValue=-443\n"
    "[pi]\nName=I\nType=intType\nValue=50000\n"
    "[pp]\nName=P\nType=physicalType\nValue=12\n"
    "[pstr]\nName=T\nType=stringType\nValue=https\n"
    "[pr]\nName=R\nType=rawType\nValue=0102A0\n";

// Follows the loaded tree from service to parameter set to parameter, checking at each level that
// positions follow the order of the names in the lists.
TEST(SeccConfigs, NestsServicesParameterSetsAndParameters) {
    IniFile file(kNested);
    SeccConfigs configs(file.path());
    const LoadResult result = Load(configs);
    ASSERT_TRUE(result.ok) << result.log;

    EXPECT_TRUE(configs.m_bDCSupport);
    EXPECT_TRUE(configs.m_bEIM_Support);
    EXPECT_TRUE(configs.m_bContract_Support);
    // This must stop the test if it fails, because GetTransferMode aborts the program on an index
    // outside the list.
    ASSERT_EQ(2, configs.m_nTransferModeCount);
    EXPECT_EQ(kEnergyTransferModeType_DC_core, configs.GetTransferMode(0));
    EXPECT_EQ(kEnergyTransferModeType_DC_extended, configs.GetTransferMode(1));
    EXPECT_TRUE(configs.CheckTransferModeSupport(kEnergyTransferModeType_DC_extended));
    EXPECT_FALSE(configs.CheckTransferModeSupport(kEnergyTransferModeType_AC_three_phase_core));

    ASSERT_EQ(3, configs.m_nServiceCount);
    const ServiceType* net = configs.GetServiceByID(3);
    // Comparing addresses shows that the lookup returns the list's own element and not a copy. It
    // also rules out null before net is dereferenced below.
    ASSERT_EQ(&configs.m_serviceList[1], net);  // the first of the two with ID 3
    EXPECT_EQ("Net", net->m_serviceName);
    EXPECT_EQ("web", net->m_serviceScope);
    EXPECT_TRUE(net->m_bFreeFlag);
    EXPECT_EQ(kServiceCategoryType_Internet, net->m_categoryType);
    // ASSERT, because the next lines index the second set.
    ASSERT_EQ(2, net->m_nParameterSetCount);
    // The set at index 1 has ID 8, so an index mistaken for an ID would be noticed.
    EXPECT_EQ(8, net->m_parameterSetArray[1]->m_nParameterSetID);
    ASSERT_EQ(2, net->m_parameterSetArray[1]->m_nParameterCount);
    // N2 lists pstr before pb, while the file defines [pb] first: the order comes from the list,
    // not from where the sections stand.
    EXPECT_EQ("https", net->m_parameterSetArray[1]->m_parameterArray[0]->m_pStringValue);
    // Without a category a service keeps the default.
    EXPECT_EQ(kServiceCategoryType_EVCharging, configs.m_serviceList[2].m_categoryType);
    // No service in the file has ID 2, and a failed lookup gives null.
    EXPECT_EQ(nullptr, configs.GetServiceByID(2));

    // Set CS holds one parameter of each type, so indexes 0 to 6 below follow its list: pb, py,
    // ps, pi, pp, pstr, pr.
    const ParameterSetType& set = *configs.GetServiceByID(1)->m_parameterSetArray[0];
    ASSERT_EQ(7, set.m_nParameterCount);
    // Returns a reference, so no parameter is copied. Binding the lambda to a const reference
    // keeps the temporary alive to the end of the test.
    const auto& param = [&](int i) -> const ParameterType& { return *set.m_parameterArray[i]; };
    EXPECT_EQ(EM_SECC_PARAMETER_BOOL, param(0).m_type);
    EXPECT_TRUE(param(0).m_boolValue);
    EXPECT_EQ(EM_SECC_PARAMETER_BYTE, param(1).m_type);
    // Byte values are read as hex: 1F is 31.
    EXPECT_EQ(0x1F, param(1).m_byteValue);
    // The cast reads the 16 bits as signed; taken as unsigned, -443 would be 65093.
    EXPECT_EQ(-443, static_cast<int16_t>(param(2).m_shortValue));
    // 50000 would not fit a signed 16-bit value, so this also shows that intType has a wider range
    // than shortType.
    EXPECT_EQ(50000u, param(3).m_intValue);
    EXPECT_EQ(EM_SECC_PARAMETER_PHYSICAL, param(4).m_type);
    EXPECT_EQ("https", param(5).m_pStringValue);
    // Two hex digits make one byte, so the six digits of 0102A0 give three. That is also why an
    // odd digit count is refused.
    ASSERT_EQ(3, param(6).m_nRawStringSize);
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0xA0}), param(6).m_pRawString);
    EXPECT_STREQ("rawType", param(6).GetTypeName());
}

// LoadConfig prints the configuration it has read, and these texts are compared exactly, with
// tabs, blanks and spelling as printed. Changing the dump means changing them here. Bytes of
// byteType appear in small hex letters, raw bytes in capitals with a blank after each.
TEST(SeccConfigs, DumpsTheConfigurationLineByLine) {
    IniFile file(kNested);
    SeccConfigs configs(file.path());
    const LoadResult result = Load(configs);
    ASSERT_TRUE(result.ok) << result.log;
    for (const char* line : {
             "Configs:\n", "energy mode = DC\n", "Payment EIM support = TRUE\n",
             "Payment Contract support = TRUE\n", "DC Services Support\n", "CA chains = /c/chain.pem\n",
             "Engey Transfer Mode : DC_core DC_extended\n",
             "Service ID     : 3\nName           : Net\nCategory       : Internet\n"
             "Scope          : web\nFree           : TRUE\nParameterSetCount:2\n",
             "ParameterSetID : 8\n", "\tType=boolType \tB\t=TRUE\n", "\tType=byteType \tY\t=1f\n",
             "\tType=shortType \tS\t=-443\n", "\tType=intType \tI\t=50000\n",
             "\tType=physicalType \tP\t=\n", "\tType=stringType \tT\t=https\n",
             "\tType=rawType \tR\t=01 02 A0 \n"}) {
        // Each text is looked up on its own, so the order of the dump is not checked, except
        // within the service block, whose lines must be adjacent.
        EXPECT_NE(std::string::npos, result.log.find(line)) << line;
    }
}

// Case does not matter, and an empty energy loads as not DC. Other words are refused, as the XX
// row of the refusal table shows.
TEST(SeccConfigs, EnergyKind) {
    struct Row {
        const char* energy;
        bool dc;
    } rows[] = {{"[MAIN] energy=dc", true}, {"[MAIN] energy=DC", true}, {"[MAIN] energy=AC", false},
                {"[MAIN] energy=", false}};
    for (const Row& row : rows) {
        IniFile file(Fixture(row.energy));
        SeccConfigs configs(file.path());
        ASSERT_TRUE(Load(configs).ok) << row.energy;
        EXPECT_EQ(row.dc, configs.m_bDCSupport) << row.energy;
    }
}

// The accessor must return the pass phrase whole while the log shows none of it. The log is
// searched for its first part only, so that a shortened print would be caught too.
TEST(SeccConfigs, PassPhraseIsKeptButNeverLogged) {
    const std::string text =
        Fixture("[MAIN] network.interface=eth1\nPrivateKeyPassword=s3cret-Pass");
    {
        // 0644 lets everyone read the file. That earns a warning but does not stop the load.
        IniFile file(text, 0644);
        SeccConfigs configs(file.path());
        const LoadResult result = Load(configs);
        ASSERT_TRUE(result.ok) << result.log;
        EXPECT_EQ("s3cret-Pass", configs.GetPrivateKeyPassword());
        EXPECT_EQ(std::string::npos, result.log.find("s3cret"));
        EXPECT_NE(std::string::npos, result.log.find("is readable by everyone")) << result.log;
    }
    {
        // The same text with mode 0600: the warning must be gone, so it depends on the file mode
        // and not on a pass phrase being present.
        IniFile file(text, 0600);
        SeccConfigs configs(file.path());
        const LoadResult result = Load(configs);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(std::string::npos, result.log.find("readable by everyone"));
    }
}

// Every value that the station accepted before still loads, and says what it means: booleans in
// the reader's words, a trailing comment after a blank, a quoted value holding ';', and a list of
// more than 8 services, of which the first 8 are loaded with a warning that names the key.
TEST(SeccConfigs, AcceptedSpellingsLoadAsTheySay) {
    struct Row {
        const char* what;
        std::string text;
        // Runs on the loaded configuration, so each row can look at the fields that its own
        // spelling affects.
        std::function<void(const SeccConfigs&)> check;
        const char* logged;  // "" for none
    } rows[] = {
        {"booleans in words", Fixture({"[PaymentOptions] Externalpayment=Yes", "[PaymentOptions] Contract=TRUE", "[S1] Scope=s\nFree=y"}),
         [](const SeccConfigs& c) {
             EXPECT_TRUE(c.m_bEIM_Support);
             EXPECT_TRUE(c.m_bContract_Support);
             EXPECT_TRUE(c.m_serviceList[0].m_bFreeFlag);
         }, ""},
        {"booleans in digits and letters", Fixture({"[PaymentOptions] Contract=0", "[S1] Scope=s\nFree=F"}),
         [](const SeccConfigs& c) {
             // Externalpayment stays true from kBase, so one payment option is left; with both off
             // the load would be refused.
             EXPECT_FALSE(c.m_bContract_Support);
             EXPECT_FALSE(c.m_serviceList[0].m_bFreeFlag);
         }, ""},
        {"empty boolean is the default", Fixture({"[S1] Scope=s\nFree="}),
         [](const SeccConfigs& c) { EXPECT_FALSE(c.m_serviceList[0].m_bFreeFlag); }, ""},
        {"comment after a blank", Fixture("[MAIN] TransferMode=DC_core, DC_extended ; both DC modes"),
         [](const SeccConfigs& c) { EXPECT_EQ(2, c.m_nTransferModeCount); }, ""},
        {"quoted value with a semicolon", Fixture("[S1] Scope=\"a;b\""),
         [](const SeccConfigs& c) { EXPECT_EQ("a;b", c.m_serviceList[0].m_serviceScope); }, ""},
        {"energy ac in small letters", Fixture("[MAIN] energy=ac"),
         [](const SeccConfigs& c) { EXPECT_FALSE(c.m_bDCSupport); }, ""},
        {"every category", Fixture("[MAIN] ServiceList=S1,S2,S3,S4\n[S2]\nID=2\nCategory=Internet\nParameterSet=P1\n"
                                   "[S3]\nID=3\nCategory=ContractCertificate\nParameterSet=P1\n"
                                   "[S4]\nID=4\nCategory=OtherCustom\nParameterSet=P1"),
         [](const SeccConfigs& c) {
             // Inside a lambda ASSERT leaves only the lambda, which is enough to keep the loop
             // below from reading services that were not loaded. The extra sections can follow
             // ServiceList because it is the last key of [MAIN], so they take no key away from it.
             ASSERT_EQ(4, c.m_nServiceCount);
             // Relies on the services being listed in the numeric order of the category enum, from
             // EVCharging as 0 to OtherCustom as 3.
             for (int i = 0; i < 4; ++i) EXPECT_EQ(i, static_cast<int>(c.m_serviceList[i].m_categoryType));
         }, ""},
        {"nine services", Fixture("[MAIN] ServiceList=S1,S1,S1,S1,S1,S1,S1,S1,S9"),
         [](const SeccConfigs& c) { EXPECT_EQ(SeccConfigs::kMaxServices, c.m_nServiceCount); },
         "[MAIN] ServiceList names 9 services: only the first 8 are used"},
    };
    for (const Row& row : rows) {
        // The checks do not know which row they belong to; the trace adds its name to their
        // failure messages.
        SCOPED_TRACE(row.what);
        IniFile file(row.text);
        SeccConfigs configs(file.path());
        const LoadResult result = Load(configs);
        ASSERT_TRUE(result.ok) << result.log;
        row.check(configs);
        // Of these rows only the one with nine services expects a message. Its S9 has no section,
        // and a service without an ID or parameter set is refused, so the load succeeds only
        // because the ninth name is not loaded.
        if (row.logged[0] != '\0') {
            EXPECT_NE(std::string::npos, result.log.find(row.logged)) << result.log;
        }
    }
}

// The list names A more than 16 times. The load succeeds with the first 16, and repeated names are
// not merged, or the count would be 1.
TEST(SeccConfigs, ExtraParameterSetsAndParametersAreIgnored) {
    IniFile file(Fixture("[P1] ParameterSet=A,A,A,A,A,A,A,A,A,A,A,A,A,A,A,A,A,A"));
    SeccConfigs configs(file.path());
    const LoadResult result = Load(configs);
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(16, configs.m_serviceList[0].m_parameterSetArray[0]->m_nParameterCount);
}

// GoogleTest runs suites whose name ends in DeathTest ahead of the others, because a death test is
// best started before other tests have created threads.
TEST(SeccConfigsDeathTest, TransferModeIndexOutsideTheListAborts) {
    IniFile file(kBase);
    SeccConfigs configs(file.path());
    // The load has to succeed first, so that the list holds exactly the one mode of kBase and
    // index 1 is the first one outside it.
    ASSERT_TRUE(Load(configs).ok);
    // (The log line goes to standard output, which the death test does not see.)
    EXPECT_DEATH(configs.GetTransferMode(1), "");
}

}  // namespace
