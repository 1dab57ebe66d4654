// Start-up steps carried out by other modules. Each function below is the one place where its
// module is wired into main; until a module is built, its step does nothing and says so.
#include "startup.h"

#include "debug_log.h"
#include "driver.h"
#include "NoltEVSE.h"
#include "TableEvse.h"
#include "TulEVSE.h"
#include "dummyEVSE.h"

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

void InitCpHardware() {
    pwm_init();
    adc_init();
}

void StartTransport(const char* interface) {
    // network_init(interface) of the transport module (SDP, TCP and TLS servers) goes here.
    DBG_OUT(DBG_NOTICE, "No V2G servers in this build (interface %s)\n", interface);
}

void StartSessionManager() {
    // g_sessionManage.CreateObserveThread(30000) of the session module goes here.
}

EvseInterface* StartAdapter(char letter, int gun, const char** name) {
    // The adapter factory (d DummyInterface, s NoltEVSE, r TulInterface, t TableEvse) goes here:
    //   adapter = new ...(gun); adapter->Initialize(); adapter->CreateObserveThread(1000);
    EvseInterface* adapter = nullptr;
    if (letter == kAdapterDummy) adapter = new DummyInterface(gun);
    if (letter == kAdapterNolt) adapter = new NoltEVSE(gun);
    if (letter == kAdapterTul) adapter = new TulInterface(gun);
    if (letter == kAdapterTable) adapter = new TableEvse(gun);
    if (adapter != nullptr) {
        adapter->Initialize();  // its result is not acted on: the adapter runs whatever it found
        adapter->CreateObserveThread(1000);
        *name = adapter->ThreadName();
        return adapter;
    }
    DBG_OUT(DBG_NOTICE, "No EVSE adapter in this build (-p %c, gun %d)\n", letter, gun);
    *name = "none";
    return nullptr;
}
