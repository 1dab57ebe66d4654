// The answers of whole DIN SPEC 70121 sessions against the golden DIN vectors (made by an
// independent codec): the element structure of each answer, its enumerations and its encoding.
#include <iterator>
#include <set>

#include "din_e2e_fixture.h"
#include "exi_grammar.hpp"

namespace dine2e {
namespace {

// ---- the answers against the golden DIN vectors -------------------------------------------

// The golden DIN vectors: the copy in the source tree, else the shared folder.
std::string GoldenDinFile() {
    const char* source = std::getenv("STATION_SOURCE_DIR");
    const std::string candidates[] = {
        std::string(source != nullptr ? source : "../../..") + "/tests/secc/exi/vectors/din.jsonl",
        "/work/shared/exi-vectors/din.jsonl",
    };
    for (const std::string& c : candidates) {
        if (std::ifstream(c).good()) return c;
    }
    return "";
}

std::string JsonField(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\": \"";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size();
    return line.substr(from, line.find('"', from) - from);
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The element paths of the text form of a document ("V2G_Message/Body/X/Y"); empty when the
// document has no text form (an enumeration value outside the schema's, for one).
std::set<std::string> ElementPaths(const dinEXIDocument& doc) {
    std::string xml;
    std::set<std::string> paths;
    if (exi::to_xml(dinSchema, &doc, false, &xml) != 0) return paths;
    std::vector<std::string> open;
    for (size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) {
        const size_t end = xml.find('>', i);
        if (end == std::string::npos) break;
        if (xml[i + 1] == '/') {
            if (!open.empty()) open.pop_back();
            continue;
        }
        const bool empty = xml[end - 1] == '/';
        std::string name = xml.substr(i + 1, end - i - 1 - (empty ? 1 : 0));
        name = name.substr(0, name.find(' '));
        std::string path;
        for (const std::string& o : open) path += o + "/";
        paths.insert(path + name);
        if (!empty) open.push_back(name);
    }
    return paths;
}

struct GoldenRecord {
    std::string kind;
    std::set<std::string> paths;
};

// The decoded golden records of one response, by kind.
std::vector<GoldenRecord> GoldenRecords(const std::string& file, const std::string& message) {
    std::vector<GoldenRecord> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (JsonField(line, "message") != message) continue;
        bool ok = false;
        const dinEXIDocument d = e2e::DecodeDin(FromHex(JsonField(line, "hex")), &ok);
        EXPECT_TRUE(ok) << message;
        if (ok) out.push_back({JsonField(line, "kind"), ElementPaths(d)});
    }
    return out;
}

bool Includes(const std::set<std::string>& all, const std::set<std::string>& part) {
    for (const std::string& p : part) {
        if (all.count(p) == 0) return false;
    }
    return true;
}

// Each answer of a whole session and of a refused transfer type has the structure the schema
// wants: every mandatory element of one of the golden minimal forms of its message is there (the
// minimal forms differ only in a mandatory choice, such as the AC or DC status), it names no
// element that no golden form of that message carries, its enumerations are names of the schema
// (the text form exists), and it is the codec's one encoding of its content.
TEST_F(DinE2E, AnswersHaveTheStructureOfTheGoldenVectors) {
    const std::string file = GoldenDinFile();
    if (file.empty()) GTEST_SKIP() << "no golden DIN vectors";
    std::vector<SessionRun> runs;
    runs.push_back(RunSession(StationSetup{}));
    ASSERT_EQ(runs.back().ev.rc, testev::kEvOk) << runs.back().ev.Summary();
    Release();
    runs.push_back(RunSession(With({}, [](StationSetup& s) { s.dinTransferType = dinEVRequestedEnergyTransferType_AC_three_phase_core; })));
    std::set<std::string> checked;
    for (const SessionRun& run : runs) {
        for (const auto& m : run.ev.messages) {
            if (m.request == "supportedAppProtocolReq" || m.response.empty()) continue;
            SCOPED_TRACE(m.response);
            bool ok = false;
            const dinEXIDocument ours = e2e::DecodeDin(m.responseExi, &ok);
            ASSERT_TRUE(ok);
            std::vector<uint8_t> again(m.responseExi.size() + 64);
            exi_bitstream_t s;
            exi_bitstream_init(&s, again.data(), again.size(), 0);
            ASSERT_EQ(encode_dinExiDocument(&s, &ours), 0);
            again.resize(s.pos);
            EXPECT_EQ(again, m.responseExi);

            const std::set<std::string> paths = ElementPaths(ours);
            ASSERT_FALSE(paths.empty()) << "no text form";
            const std::vector<GoldenRecord> golden = GoldenRecords(file, m.response);
            ASSERT_FALSE(golden.empty());
            bool mandatory = false;
            std::set<std::string> known;
            for (GoldenRecord g : golden) {
                // The golden forms always choose SAScheduleList; its head element, the empty
                // SASchedules, is DIN's answer while the schedules are not final.
                const std::string list = "V2G_Message/Body/ChargeParameterDiscoveryRes/SAScheduleList";
                const std::string head = "V2G_Message/Body/ChargeParameterDiscoveryRes/SASchedules";
                if (paths.count(head) != 0 && g.paths.count(list) != 0) {
                    for (auto it = g.paths.begin(); it != g.paths.end();) {
                        it = it->compare(0, list.size(), list) == 0 ? g.paths.erase(it) : std::next(it);
                    }
                    g.paths.insert(head);
                }
                if (g.kind == "minimal" && Includes(paths, g.paths)) mandatory = true;
                known.insert(g.paths.begin(), g.paths.end());
            }
            EXPECT_TRUE(mandatory) << "a mandatory element is missing";
            for (const std::string& p : paths) EXPECT_EQ(known.count(p), 1u) << p;
            checked.insert(m.response);
        }
    }
    const std::set<std::string> all = {
        "SessionSetupRes", "ServiceDiscoveryRes", "ServicePaymentSelectionRes", "ContractAuthenticationRes",
        "ChargeParameterDiscoveryRes", "CableCheckRes", "PreChargeRes", "PowerDeliveryRes", "CurrentDemandRes",
        "WeldingDetectionRes", "SessionStopRes"};
    EXPECT_EQ(checked, all);
}

}  // namespace
}  // namespace dine2e
