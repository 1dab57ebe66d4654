/*
 * Builds the surroundings that the set-up states need: a station root on disk, a configuration
 * loaded from generated INI text, and a certificate chain made on demand by a script and openssl.
 * SetUp fixes the root for the whole process, then removes the V2G root certificate and loads a
 * configuration with both payment options. Tests adjust this afterwards through Configure, Connect
 * and InstallRoot. Configure shares the loaded object with the fixture's session and the global
 * session manager, so TearDown has to detach it. The chain directory is static and reused by later
 * tests.
 */
#include "iso_auth_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "secc_main.h"
#include "session/session_manage.h"
#include "station_path.h"

std::string IsoAuthTest::s_chainDir;

// The sections refer to each other by name: ServiceList names services, a service's ParameterSet
// names sets, and a set names its parameters. Internet (ID 3), for example, leads to HttpSet and
// HttpsSet, and HttpSet to Proto and Port. A renamed section must be renamed wherever it is
// listed.
std::string IniText(bool eim, bool contract) {
    std::ostringstream o;
    o << "[MAIN]\nEVSE_ID=DE*TST*E1234*1\nTransferMode=DC_core,DC_extended\n"
         "ServiceList=Charging,Internet,Other,Certs\n"
         "[PaymentOptions]\nExternalpayment=" << (eim ? "true" : "false")
      << "\nContract=" << (contract ? "true" : "false") << "\n"
         "[Charging]\nID=1\nCategory=EVCharging\nFree=false\nParameterSet=ChargingSet\n"
         "[Internet]\nID=3\nCategory=Internet\nScope=web\nFree=true\nParameterSet=HttpSet,HttpsSet\n"
         "[Other]\nID=7\nCategory=OtherCustom\nScope=web\nFree=false\nParameterSet=OtherSet\n"
         "[Certs]\nID=2\nCategory=ContractCertificate\nFree=false\nParameterSet=CertSet\n"
         "[ChargingSet]\nID=1\nParameterSet=MaxPower\n"
         "[HttpSet]\nID=3\nParameterSet=Proto,Port\n"
         "[HttpsSet]\nID=4\nParameterSet=Secure,Mode,Short\n"
         "[OtherSet]\nID=9\nParameterSet=Meter\n"
         "[CertSet]\nID=1\nParameterSet=Proto\n"
         "[MaxPower]\nName=MaxPower\nType=intType\nValue=50000\n"
         "[Proto]\nName=Protocol\nType=stringType\nValue=http\n"
         "[Port]\nName=Port\nType=intType\nValue=80\n"
         "[Secure]\nName=Secure\nType=boolType\nValue=true\n"
         "[Mode]\nName=Mode\nType=byteType\nValue=1F\n"
         "[Short]\nName=Limit\nType=shortType\nValue=1000\n"
         "[Meter]\nName=Meter\nType=physicalType\nValue=\n";
    return o.str();
}

namespace {
// Temporary directories of this process, removed when it ends.
std::vector<std::string>& TempDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}
void RemoveTempDirs() {
    for (const std::string& d : TempDirs()) std::system(("rm -rf " + d).c_str());
}
std::string MakeTemp() {
    char dir[] = "/tmp/isoauthXXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    // Calling TempDirs first constructs the static vector before the handler is registered. Exit
    // work runs in reverse order, so the handler still finds the vector alive.
    if (TempDirs().empty()) std::atexit(RemoveTempDirs);
    TempDirs().push_back(dir);
    return dir;
}
}  // namespace

void IsoAuthTest::SetUpTestSuite() {}

void IsoAuthTest::EnsureChain() {
    if (!s_chainDir.empty()) return;
    s_chainDir = MakeTemp();
    const char* src = std::getenv("STATION_SOURCE_DIR");
    const std::string script = std::string(src != nullptr ? src : "../../../..") + "/tests/secc/config/make_test_chain.sh";
    const std::string cmd = "sh " + script + " " + s_chainDir + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // A self-signed certificate of the contract key (no chain to the root).
    const std::string self = "cd " + s_chainDir +
        " && openssl req -x509 -new -key leaf.key -subj /CN=leaf -days 30 -sha256 -out self.pem"
        " 2>/dev/null && openssl x509 -in self.pem -outform DER -out self.der";
    ASSERT_EQ(std::system(self.c_str()), 0);
}

void IsoAuthTest::SetUp() {
    // The station root is read once per process: one root for every test of the process, the
    // root certificate installed or removed by each test.
    // A root that the process already uses (set before anything read it) is kept.
    static const std::string root = [] {
        const char* set = std::getenv("STATION_ROOT");
        return set != nullptr && *set != '\0' ? std::string(set) : MakeTemp();
    }();
    m_root = root;
    ASSERT_FALSE(m_root.empty());
    setenv("STATION_ROOT", m_root.c_str(), 1);
    // Confirms that the value the process has read is this root; a read before setenv could have
    // fixed another one.
    ASSERT_EQ(StationRoot(), m_root);
    InstallRoot(false);
    m_session.m_pEVSE = &m_gun;
    // Puts the session where a successful protocol negotiation would leave it, so a state can be
    // run directly.
    m_session.m_emPotocol = kProtocol15118;
    m_session.m_handResult = kAppHandResponse_OK_SuccessfulNegotiation;
    Configure(true, true);
}

void IsoAuthTest::TearDown() {
    // The manager outlives the test, while m_config is freed with the fixture.
    g_sessionManage.SetConfigs(nullptr);
    m_session.m_pEVSE = nullptr;
}

void IsoAuthTest::Configure(bool eim, bool contract) {
    const std::string file = m_root + "/secc.ini";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // LoadConfig reads it.
    std::ofstream(file) << IniText(eim, contract);
    m_config = std::make_unique<SeccConfigs>(file.c_str());
    ASSERT_TRUE(m_config->LoadConfig());
    m_session.SetConfigs(*m_config);
    g_sessionManage.SetConfigs(m_config.get());  // the sessions of the servers' connections
}

RecordingClient* IsoAuthTest::Connect(bool secure) {
    // The session holds the connection; the returned pointer is for inspection and dangles after
    // the next Connect.
    delete m_session.m_pConnect;
    auto* c = new RecordingClient(secure);
    m_session.m_pConnect = c;
    return c;
}

void IsoAuthTest::InstallRoot(bool present) {
    const std::string dir = m_root + "/ubi/conf/secc";
    std::system(("mkdir -p " + dir).c_str());
    const std::string target = dir + "/PKI-1_CRT_V2G_ROOT_VALID.pem";
    if (present) {
        EnsureChain();
        std::system(("cp " + ChainFile("root.pem") + " " + target).c_str());
    } else {
        std::remove(target.c_str());
    }
}

std::string IsoAuthTest::ChainFile(const std::string& name) {
    return s_chainDir + "/" + name;
}

std::vector<uint8_t> IsoAuthTest::Der(const std::string& name) {
    EnsureChain();
    std::ifstream in(ChainFile(name + ".der"), std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> EncodeDocument(const iso1EXIDocument& doc) {
    // A document that needs more than 8192 bytes fails to encode and comes back empty.
    std::vector<uint8_t> buf(8192);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    if (encode_iso1ExiDocument(&s, &doc) != 0) return {};
    buf.resize(s.pos);
    return buf;
}
