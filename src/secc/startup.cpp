// Start-up steps carried out by other modules. Each function below is the one place where its
// module is wired into main.
#include "startup.h"

#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"
#include "ipv6/ipv6.h"
#include "session/session_manage.h"
#include "station_states.h"
#include "EVSE/driver.h"
#include "EVSE/nolt/NoltEVSE.h"
#include "EVSE/table/TableEvse.h"
#include "EVSE/tul/TulEVSE.h"
#include "EVSE/dummy/dummyEVSE.h"

char SelectAdapter(char current, const char* argument) {
    if (argument == nullptr) return current;
    switch (argument[0]) {
        case kAdapterDummy:
        case kAdapterNolt:
        case kAdapterTul:
        case kAdapterTable: return argument[0];
        default: return current;
    }
}

bool KnownAdapter(const char* argument) {
    return argument != nullptr && argument[0] != '\0' && SelectAdapter('\0', argument) != '\0';
}

void InitCpHardware() {
    pwm_init();
    adc_init();
}

void StartTransport(const SeccConfigs& configs) {
    // The sessions that the servers make run the station's message states.
    SeccSession::SetDefaultStateFactory(&StationStates());
    // A server that fails to start is only absent (its failure is logged by the server).
    const char* interface = configs.m_devname.c_str();
    const int result = network_init(interface, StationLinks(), configs);
    if (result != 0) DBG_OUT(DBG_ERR, "network_init(%s) = %d\n", interface, result);
}

void StartSessionManager(const SeccConfigs& configs) {
    g_sessionManage.SetConfigs(&configs);
    g_sessionManage.CreateObserveThread(SeccSessionManage::kIntervalUs);
}

EvseInterface* StartAdapter(char letter, int gun, const SeccConfigs& configs, const char** name) {
    // d DummyInterface, s NoltEVSE, r TulInterface, t TableEvse.
    EvseInterface* adapter = nullptr;
    if (letter == kAdapterDummy) adapter = new DummyInterface(gun);
    if (letter == kAdapterNolt) adapter = new NoltEVSE(gun);
    if (letter == kAdapterTul) adapter = new TulInterface(gun);
    if (letter == kAdapterTable) adapter = new TableEvse(gun);
    if (adapter != nullptr) {
        adapter->SetConfigs(configs);
        adapter->SetSlacArbiter(SLAC_Arbitrate);
        adapter->SetSessionRegistry(&g_sessionManage);  // paused sessions: lookup and clearing
        adapter->Initialize();  // its result is not acted on: the adapter runs whatever it found
        adapter->CreateObserveThread(1000);
        *name = adapter->ThreadName();
        return adapter;
    }
    DBG_OUT(DBG_NOTICE, "No EVSE adapter in this build (-p %c, gun %d)\n", letter, gun);
    *name = "none";
    return nullptr;
}
