/*
 * Fills a SeccConfigs object from the INI file once and answers lookups from memory afterwards.
 * LoadConfig takes plain texts, energy kind, transfer modes, payment options and services in that
 * order and stops at the first one refused, so after a false return the fields hold a partial
 * load. m_nTransferModeCount and m_nServiceCount bound the valid entries of the two fixed arrays,
 * and the lookups and the dump read no further than these counts.
 */
#include "config/config.h"

#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minIni.h>

#include "debug_log.h"
#include "config/ini_text.h"

namespace {
// The position in this table is the numeric value of EnergyTransferModeType: LoadTransferModes
// casts the index to the enum and the name lookups index by it. Entries must therefore stay in the
// order of the enum.
const char* const kModeNames[kEnergyTransferModeCount] = {
    "AC_single_phase_core", "AC_three_phase_core", "DC_core",
    "DC_extended",          "DC_combo_core",       "DC_unique",
};
}  // namespace

SeccConfigs::SeccConfigs(const char* iniFileName) : m_iniFileName(iniFileName ? iniFileName : "") {}

// A value outside the table gives an empty string, not null, so the result can be printed
// directly.
const char* SeccConfigs::EnergyTransferModeName(EnergyTransferModeType mode) {
    const int index = static_cast<int>(mode);
    return (index >= 0 && index < kEnergyTransferModeCount) ? kModeNames[index] : "";
}

bool SeccConfigs::LoadConfig() {
    const char* file = m_iniFileName.c_str();
    // Both counts restart at zero because the loaders append; a repeated load would otherwise add
    // to the earlier entries.
    m_nServiceCount = 0;
    m_nTransferModeCount = 0;
    m_devname.clear();
    m_EVSE_ID.clear();

    // minIni reads an unreadable file as an empty one; say so instead of refusing some key later.
    if (access(file, R_OK) != 0) {
        DBG_OUT(DBG_ERR, "Can't read configuration file %s\n", file);
        return false;
    }

    const struct {
        const char* key;
        std::string* value;
    } texts[] = {
        {"EVSE_ID", &m_EVSE_ID},
        {"network.interface", &m_devname},
        {"CaChainFile", &m_caChainFileName},
        {"CertificateFile", &m_certFileName},
        {"OEMRootCertificateFile", &m_oemRootCertFileName},
        {"PrivateKeyFile", &m_privateKeyFileName},
        {"PrivateKeyPassword", &m_privateKeyPassword},
    };
    // A missing key reads as an empty text and passes here. Apart from the length of EVSE_ID, the
    // contents of these texts are not checked in this method.
    for (const auto& text : texts) {
        if (!IniTextChecked("MAIN", text.key, "", file, text.value)) return false;
    }
    if (m_EVSE_ID.size() > kEvseIdMaxChars) {
        DBG_OUT(DBG_ERR, "[MAIN] EVSE_ID is longer than %d characters\n",
                static_cast<int>(kEvseIdMaxChars));
        return false;
    }
    if (!m_privateKeyPassword.empty()) WarnWhenReadableByAll();

    std::string energy;
    // The default applies only when the key is absent, so leaving energy out means DC, while a key
    // present without a value gives an empty text and ends up as AC.
    if (!IniTextChecked("MAIN", "energy", "DC", file, &energy)) return false;
    // DC or AC (any case; empty is AC); another word is no kind of station.
    if (!energy.empty() && strcasecmp(energy.c_str(), "DC") != 0 && strcasecmp(energy.c_str(), "AC") != 0) {
        DBG_OUT(DBG_ERR, "[MAIN] energy = %s: must be DC or AC\n", energy.c_str());
        return false;
    }
    m_bDCSupport = strcasecmp(energy.c_str(), "DC") == 0;

    if (!LoadTransferModes()) return false;

    // Both options default to false, so a file without the PaymentOptions section is refused by
    // the check below.
    if (!IniBoolChecked("PaymentOptions", "Externalpayment", false, file, &m_bEIM_Support) ||
        !IniBoolChecked("PaymentOptions", "Contract", false, file, &m_bContract_Support)) {
        return false;
    }
    // ServiceDiscoveryRes must offer at least one payment option.
    if (!m_bEIM_Support && !m_bContract_Support) {
        DBG_OUT(DBG_ERR, "[PaymentOptions] neither Externalpayment nor Contract is enabled\n");
        return false;
    }

    if (!LoadServices()) return false;

    DumpServiceList();
    return true;
}

bool SeccConfigs::LoadTransferModes() {
    std::string list;
    if (!IniTextChecked("MAIN", "TransferMode", "", m_iniFileName.c_str(), &list)) return false;
    // Blanks and commas both separate and empty pieces are dropped, so "DC_core, DC_extended"
    // gives two names, stored as modes 2 and 3.
    const auto names = SplitList(list, " ,", false);
    for (const std::string& name : names) {
        // The comparison is case-sensitive, unlike that of the energy key. A name not in the table
        // leaves mode at kEnergyTransferModeCount.
        int mode = 0;
        while (mode < kEnergyTransferModeCount && name != kModeNames[mode]) ++mode;
        if (mode == kEnergyTransferModeCount) {
            DBG_OUT(DBG_ERR, "Error transfer mode. %s\n", name.c_str());
            return false;
        }
        // Repeated names are stored again, so a list of valid names can outgrow the array; the
        // seventh one is refused here before it is written.
        if (m_nTransferModeCount == kEnergyTransferModeCount) {
            DBG_OUT(DBG_ERR, "[MAIN] TransferMode names more than %d modes\n",
                    kEnergyTransferModeCount);
            return false;
        }
        m_EnergyTransferModeArray[m_nTransferModeCount++] =
            static_cast<EnergyTransferModeType>(mode);
    }
    // A station that offers no mode could not answer any vehicle.
    if (m_nTransferModeCount == 0) {
        DBG_OUT(DBG_ERR, "[MAIN] TransferMode names no energy transfer mode\n");
        return false;
    }
    return true;
}

bool SeccConfigs::LoadServices() {
    const char* file = m_iniFileName.c_str();
    // Every piece names a service section, an empty one included: an empty ServiceList is one
    // empty piece and fails, so a station always has its first (charging) service.
    std::string list;
    if (!IniTextChecked("MAIN", "ServiceList", "", file, &list)) return false;
    auto sections = SplitList(list, ",", true);
    if (sections.size() > static_cast<size_t>(kMaxServices)) {
        // The station announces at most 8 services: the first 8 are loaded, the rest ignored.
        DBG_OUT(DBG_WARNIG, "[MAIN] ServiceList names %d services: only the first %d are used\n",
                static_cast<int>(sections.size()), kMaxServices);
        // The cut comes before the loop, so an empty or faulty section name in ninth place or
        // later does not make loading fail.
        sections.resize(kMaxServices);
    }
    for (const std::string& section : sections) {
        if (section.empty()) {
            DBG_OUT(DBG_ERR, "[MAIN] ServiceList names an empty section\n");
            return false;
        }
        ServiceType& service = m_serviceList[m_nServiceCount];
        // Assigning a fresh object drops parameter sets and values left in this slot by an earlier
        // load.
        service = ServiceType();
        if (!service.LoadFromFile(section.c_str(), file)) return false;
        // The count moves only after a complete load, so a service that failed halfway stays
        // outside the range that lookups see.
        ++m_nServiceCount;
    }
    return true;
}

// This only warns and does not stop loading; if stat fails, nothing is reported.
void SeccConfigs::WarnWhenReadableByAll() const {
    struct stat st {};
    if (stat(m_iniFileName.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
        DBG_OUT(DBG_WARNIG,
                "Configuration file %s holds PrivateKeyPassword and is readable by everyone "
                "(chmod o-r)\n",
                m_iniFileName.c_str());
    }
}

// The pointer refers to an element of m_serviceList, so it must not outlive this object, and a new
// LoadConfig overwrites what it points to. If two services share an ID, the first in ServiceList
// order is returned; an unknown ID gives null.
const ServiceType* SeccConfigs::GetServiceByID(int id) const {
    for (int i = 0; i < m_nServiceCount; ++i) {
        if (m_serviceList[i].m_serviceID == id) return &m_serviceList[i];
    }
    return nullptr;
}

bool SeccConfigs::CheckTransferModeSupport(EnergyTransferModeType mode) const {
    for (int i = 0; i < m_nTransferModeCount; ++i) {
        if (m_EnergyTransferModeArray[i] == mode) return true;
    }
    return false;
}

// Valid indexes run from 0 to m_nTransferModeCount - 1, in the order the file lists the modes.
EnergyTransferModeType SeccConfigs::GetTransferMode(int index) const {
    if (index < 0 || index >= m_nTransferModeCount) {
        DBG_OUT(DBG_ALERT, "Error EnergyTransferMode idx %d.\n", index);
        abort();
    }
    return m_EnergyTransferModeArray[index];
}

void SeccConfigs::DumpServiceList() const {
    const char* kind = m_bDCSupport ? "DC" : "AC";
    DBG_OUT(DBG_INFO, "Configs:\n");
    DBG_OUT(DBG_INFO, "network.interface = %s\n", m_devname.c_str());
    DBG_OUT(DBG_INFO, "energy mode = %s\n", kind);
    DBG_OUT(DBG_INFO, "Payment EIM support = %s\n", m_bEIM_Support ? "TRUE" : "FALSE");
    DBG_OUT(DBG_INFO, "Payment Contract support = %s\n", m_bContract_Support ? "TRUE" : "FALSE");
    DBG_OUT(DBG_INFO, "%s Services Support\n", kind);
    DBG_OUT(DBG_INFO, "CA chains = %s\n", m_caChainFileName.c_str());
    DBG_OUT(DBG_INFO, "Certificate = %s\n", m_certFileName.c_str());
    DBG_OUT(DBG_INFO, "Privatekey = %s\n", m_privateKeyFileName.c_str());
    DBG_OUT(DBG_INFO, "OEMCertificate = %s\n", m_oemRootCertFileName.c_str());
    std::string modes;
    for (int i = 0; i < m_nTransferModeCount; ++i) {
        if (i > 0) modes += ' ';
        // No range check is needed for modes stored by LoadTransferModes, because each one began
        // as an index into this table.
        modes += kModeNames[m_EnergyTransferModeArray[i]];
    }
    DBG_OUT(DBG_INFO, "Engey Transfer Mode : %s\n", modes.c_str());
    for (int i = 0; i < m_nServiceCount; ++i) m_serviceList[i].Dump();
}
