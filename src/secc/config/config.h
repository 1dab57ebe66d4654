// SeccConfigs: the secc configuration, read once at start-up from the INI file named by -c.
//
// [MAIN]            EVSE_ID, network.interface, CaChainFile, CertificateFile,
//                   OEMRootCertificateFile, PrivateKeyFile, PrivateKeyPassword, energy,
//                   TransferMode, ServiceList
// [PaymentOptions]  Externalpayment, Contract
// plus one section per service, parameter set and parameter (ServiceType.h).
// The file is read through minIni and never written. config/secc.ini is a commented sample.
#pragma once

#include <string>

#include "config/ServiceType.h"
#include "config/secc_types.h"

class SeccConfigs {
public:
    static constexpr int kMaxServices = 8;        // ServiceList of ServiceDiscoveryRes
    static constexpr size_t kEvseIdMaxChars = 37;  // EVSEID text of ISO 15118-2

    explicit SeccConfigs(const char* iniFileName);
    SeccConfigs(const SeccConfigs&) = delete;
    SeccConfigs& operator=(const SeccConfigs&) = delete;

    // Reads the file; false (logged with the key at fault) when anything in it is refused.
    bool LoadConfig();

    const ServiceType* GetServiceByID(int id) const;
    bool CheckTransferModeSupport(EnergyTransferModeType mode) const;
    // The index-th offered mode; an index outside the list is a programming error (aborts).
    EnergyTransferModeType GetTransferMode(int index) const;
    void DumpServiceList() const;

    static const char* EnergyTransferModeName(EnergyTransferModeType mode);

    // Pass phrase of the TLS server's private key (empty when the key is not encrypted). It is a
    // setting, never logged.
    const std::string& GetPrivateKeyPassword() const { return m_privateKeyPassword; }

    bool m_bDCSupport = true;
    bool m_bEIM_Support = false;
    bool m_bContract_Support = false;
    std::string m_devname;
    std::string m_EVSE_ID;
    std::string m_iniFileName;
    std::string m_caChainFileName;
    std::string m_certFileName;
    std::string m_privateKeyFileName;
    std::string m_oemRootCertFileName;
    ServiceType m_serviceList[kMaxServices];
    int m_nServiceCount = 0;
    EnergyTransferModeType m_EnergyTransferModeArray[kEnergyTransferModeCount] = {};
    int m_nTransferModeCount = 0;

private:
    bool LoadTransferModes();
    bool LoadServices();
    void WarnWhenReadableByAll() const;

    std::string m_privateKeyPassword;
};
