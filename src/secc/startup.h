// The start-up steps of secc that other modules carry out. main calls them in start order; each
// is the one place where its module is wired into the program.
#pragma once

class EvseInterface;
class SeccConfigs;

// Adapter letters of -p (first character of its argument).
constexpr char kAdapterDummy = 'd';  // simulated controller board (the default)
constexpr char kAdapterNolt = 's';
constexpr char kAdapterTul = 'r';
constexpr char kAdapterTable = 't';

// The choice after a -p argument: its first letter when it names an adapter, else `current`.
char SelectAdapter(char current, const char* argument);
// True when the first letter of a -p argument names an adapter (d, s, r or t).
bool KnownAdapter(const char* argument);

// Control-pilot PWM outputs and ADC (pwm_init, adc_init).
void InitCpHardware();
// SDP, TCP and TLS servers on the configured interface with the station's guns and session
// manager (network_init); a server that fails is absent. The sessions they make get the
// station's message states.
void StartTransport(const SeccConfigs& configs);
// The session manager's thread (30 ms); its sessions get `configs`.
void StartSessionManager(const SeccConfigs& configs);
// Creates the adapter of `letter` for `gun` with the station's configuration and SLAC arbiter,
// calls its Initialize (which creates the gun's SLAC
// controller and loads the modem key) and starts its 1 ms thread. Called without the EVSE lock:
// the controller's state lock, which Initialize takes, comes before it.
// Returns none for a letter that names no adapter; `*name` is its ThreadName.
EvseInterface* StartAdapter(char letter, int gun, const SeccConfigs& configs, const char** name);
