// The message states of the station's sessions, wired: the ISO 15118-2 state factory with the
// DIN SPEC 70121 classes handed in. Start-up installs it as the sessions' factory.
#pragma once

class SessionStateFactory;

const SessionStateFactory& StationStates();
