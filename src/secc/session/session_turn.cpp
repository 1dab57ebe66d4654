// The request cycle of SeccSession: set-up, the turn, the ending sequence and the state factory.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "EVSE/EVSE.h"
#include "base64.h"
#include "debug_log.h"
#include "EVSE/driver.h"
#include "ipv6/ipv6.h"
#include "session/session.h"

namespace {
constexpr int kChallengeBytes = 12;
// The factory that new sessions take.
std::atomic<SeccStateFactory> s_defaultStateFactory{nullptr};
// The tests' hook after each answer written (SetSentSeam).
std::atomic<SeccSession::SentSeam> s_sentSeam{nullptr};
}  // namespace

void SeccSession::SetSentSeam(SentSeam seam) { s_sentSeam.store(seam); }

void SeccSession::SetDefaultStateFactory(SeccStateFactory factory) {
    s_defaultStateFactory.store(factory);
}

SeccStateFactory SeccSession::DefaultStateFactory() { return s_defaultStateFactory.load(); }

bool SeccSession::Initialize() {
    if (m_pConnect == nullptr) return false;
    if (!m_pConnect->GetPeerIP(m_usRemoteIP) || !m_pConnect->GetPeerMAC(m_usRemoteMAC)) return false;

    // Session ID and challenge come from the cryptographic generator: a vehicle (or a host on the
    // link) must not be able to guess another session's ID or the challenge it signs.
    unsigned char random[8];
    if (RAND_bytes(random, sizeof(random)) != 1) return false;
    std::memcpy(m_sessionID, m_usRemoteIP + 12, 4);
    std::memcpy(m_sessionID + 4, random, 4);
    const int gun = m_pEVSE != nullptr ? m_pEVSE->m_gunID : 0;
    DBG_OUT(DBG_NOTICE, "S %d:New Session:", gun);
    DBG_HEX(DBG_NOTICE, m_sessionID, kSessionIdSize);
    DBG_OUT_RAW(DBG_NOTICE, "\n");

    unsigned char challenge[kChallengeBytes];
    std::memcpy(challenge, m_sessionID, kSessionIdSize);
    std::memcpy(challenge + kSessionIdSize, random + 4, 4);
    std::free(m_pChallenge);
    m_pChallenge = base64_encode(challenge, sizeof(challenge));
    if (m_pChallenge == nullptr) return false;

    SessionState* first = m_stateFactory != nullptr ? m_stateFactory->FirstState(this) : nullptr;
    if (first == nullptr) return false;
    SetState(first);
    return true;
}

void SeccSession::SetState(SessionState* state) {
    if (state == m_pState) return;
    delete m_pState;
    m_pState = state;
    SetCurrentState(state != nullptr ? state->SelfState() : EM_SECC_STATE_UNKNOWN);
}

EM_SECC_STATE_T SeccSession::CurrentStateNumber() const {
    return m_pState != nullptr ? m_pState->SelfState() : EM_SECC_STATE_UNKNOWN;
}

bool SeccSession::IsSecureConnection() const {
    return m_pConnect != nullptr && m_pConnect->IsSecureClient();
}

int SeccSession::Send(const unsigned char* data, int length) {
    plc_led_ctrl(false);
    if (m_pConnect == nullptr) return -1;
    const int sent = m_pConnect->Send(data, length);
    const SentSeam seam = s_sentSeam.load();
    if (seam != nullptr) seam(*this);
    return sent;
}

const unsigned char* SeccSession::GetRawExiBody(int* length) const {
    if (length != nullptr) *length = m_v2gtpHead.payload_length;
    return m_v2gtpHead.payload;
}

DC_EVSEStatusType SeccSession::EvseDcStatus() const {
    DC_EVSEStatusType status{};
    if (m_pEVSE == nullptr) return status;
    status.NotificationMaxDelay = static_cast<uint16_t>(m_pEVSE->m_nNotificationDelay.load());
    status.EVSENotification = m_pEVSE->Notification();
    status.EVSEIsolationStatus = m_pEVSE->m_emIsolationLevel.load();
    status.EVSEStatusCode = m_pEVSE->m_emStatusCode.load();
    return status;
}

bool SeccSession::IsAcVehicle() const {
    return m_eEnergyTransferMode == kEnergyTransferModeType_AC_single_phase_core ||
           m_eEnergyTransferMode == kEnergyTransferModeType_AC_three_phase_core;
}

EM_SECC_STATE_T SeccSession::ChangeState() {
    if (m_pState == nullptr) return EM_SECC_STATE_UNKNOWN;
    const EM_SECC_STATE_T next = m_pState->NextState();
    if (next == EM_SECC_STATE_UNKNOWN) return m_pState->SelfState();
    SessionState* state = nullptr;
    if (next >= EM_SECC_STATE_SESSION_SETUP && next <= EM_SECC_STATE_SESSION_STOP &&
        m_stateFactory != nullptr) {
        state = m_stateFactory->MakeState(this, m_emPotocol, next);
    }
    if (state == nullptr) {
        DBG_OUT(DBG_ERR, "S %d:UNKNOWN EVSE STATE %d\n", m_pEVSE != nullptr ? m_pEVSE->m_gunID : 0,
                static_cast<int>(next));
        // The state that the answer announced cannot be made: the current one is still in force.
        SetCurrentState(m_pState->SelfState());
        return m_pState->SelfState();
    }
    SetState(state);
    return next;
}

int SeccSession::EndSession(int code) {
    m_nErrCode = code;
    if (code == ERR_V2G_SESSION_HANDED_OVER || m_emSessionStatus.load() == EM_SESSION_HANDED_OVER) {
        // This session's last use of the connection is over: the resumed session may take it.
        EvseSession* resumed = m_pEVSE != nullptr ? m_pEVSE->RegisteredSession() : nullptr;
        if (resumed != nullptr && resumed != this) resumed->ConnectionHandedOver();
    }
    // The connection now belongs to the resumed session: no stop, no close, no unregistering.
    if (code == ERR_V2G_SESSION_HANDED_OVER) return code;
    EvseInterface* evse = m_pEVSE;
    if (evse != nullptr) evse->StopChargProcess(code);
    AwaitEnding(EndingWait::kBeforeClose, kEndingDelayMs, code);
    m_pEndingEvse = evse;
    return 0;
}

int SeccSession::CloseEnded(int code) {
    EvseInterface* evse = m_pEndingEvse;
    m_pEndingEvse = nullptr;
    if (m_pConnect != nullptr) m_pConnect->Disconnect();
    if (evse != nullptr) {
        evse->UnRegisterSession(this);
        UnbindEVSEEntity();
    }
    return code;
}

void SeccSession::AwaitEnding(EndingWait wait, int ms, int code) {
    m_endingWait = wait;
    m_nEndingAtMs = m_pClock->NowMs() + ms;
    m_nEndingCode = code;
}

int SeccSession::ContinueEnding() {
    const EndingWait step = m_endingWait;
    m_endingWait = EndingWait::kNone;
    if (step == EndingWait::kBeforeStop) {
        m_emSessionStatus = EM_SESSION_TERMINATED;
        if (m_pState != nullptr) m_pState->ResetSeccSquenceTimer();
        return EndSession(m_nEndingCode);
    }
    return CloseEnded(m_nEndingCode);
}

int SeccSession::TskProc() {
    // An ending that waits for its deadline: nothing is read or answered in the meantime.
    if (m_endingWait != EndingWait::kNone) {
        if (m_pClock->NowMs() < m_nEndingAtMs) return 0;
        return ContinueEnding();
    }
    if (m_emSessionStatus.load() == EM_SESSION_TERMINATED) return -1;
    // A resumed session waits until the session that took the vehicle's SessionSetup is done
    // with the connection.
    if (m_bAwaitingConnection.load()) return 0;
    const int gun = m_pEVSE != nullptr ? m_pEVSE->m_gunID : 0;
    if (m_pState == nullptr || m_pConnect == nullptr) {
        m_emSessionStatus = EM_SESSION_TERMINATED;
        return EndSession(ERR_V2G_FAILED);
    }
    if (m_pConnect->TskProc() != 0) return EndSession(ERR_V2G_CONNECTION_LOST);

    // A packet may already be buffered (two came in one read); otherwise read what arrived.
    V2GTP_HEAD_T head;
    int got = m_rxStream.Next(&head);
    if (got == 0 && m_rxStream.Space() > 0) {
        const int room = m_rxStream.Space() < V2GTPStream::kReadChunk ? m_rxStream.Space()
                                                                       : V2GTPStream::kReadChunk;
        const int n = m_pConnect->Read(m_rxStream.WritePtr(), room);
        if (n > 0) {
            m_bTurnTookInput = true;
            m_rxStream.Commit(n);
            got = m_rxStream.Next(&head);
        }
    }
    if (got != 0) m_bTurnTookInput = true;
    if (got == 0) {
        if (m_pState->SquenceCheck() == ERR_V2G_SEQUENCE_TIMEOUT) {
            DBG_OUT(DBG_ERR, "S %d:EVCC Squence timeout!\n", gun);
            return EndSession(ERR_V2G_SEQUENCE_TIMEOUT);
        }
        return 0;
    }
    const bool inSessionSetup = CurrentStateNumber() == EM_SECC_STATE_SESSION_SETUP;
    if (got < 0) {
        DBG_OUT(DBG_ERR, "S %d:Decode V2GTP error! err = %d\n", gun, got);
        // No packet boundary can be found after a bad header: the buffered bytes go.
        m_rxStream.Reset();
        if (inSessionSetup) return 0;
        m_emSessionStatus = EM_SESSION_TERMINATED;
        return EndSession(got);
    }
    if (head.payload_type != kV2gtpPayloadExi) {
        DBG_OUT(DBG_ERR, "S %d:Malformed PayLoadType %02x!\n", gun, head.payload_type);
        m_rxStream.Consume();
        if (inSessionSetup) return 0;
        m_emSessionStatus = EM_SESSION_TERMINATED;
        return EndSession(ERR_V2G_PAYLOAD_TYPE);
    }

    m_v2gtpHead = head;
    int r = m_pState->Respond(&m_v2gtpHead);
    while (r == ERR_V2G_STATE_CHANGE) {
        const EM_SECC_STATE_T next = m_pState->NextState();
        if (next == EM_SECC_STATE_UNKNOWN) {
            m_emSessionStatus = EM_SESSION_TERMINATED;
            break;
        }
        SessionState* previous = m_pState;
        ChangeState();
        if (m_pState == previous) {  // no class for the next state
            r = ERR_V2G_FAILED;
            m_emSessionStatus = EM_SESSION_TERMINATED;
            break;
        }
        r = m_pState->Respond(&m_v2gtpHead);
    }
    // The payload is done with: the next packet (if one is buffered) moves to the front.
    m_rxStream.Consume();
    m_v2gtpHead = V2GTP_HEAD_T();

    if (r == ERR_V2G_SESSION_TERMINATE) {
        // The answer is out; the ending starts once the pause has passed (a later turn).
        AwaitEnding(EndingWait::kBeforeStop, kTerminateDelayMs, r);
        return 0;
    }
    if (r == ERR_V2G_SESSION_PAUSE) {
        m_emSessionStatus = EM_SESSION_PAUSED;
    } else if (r < 0) {
        m_emSessionStatus = EM_SESSION_TERMINATED;
    }
    if (m_pState->NextState() != EM_SECC_STATE_UNKNOWN &&
        m_emSessionStatus.load() != EM_SESSION_TERMINATED) {
        ChangeState();
    }
    m_pState->ResetSeccSquenceTimer();
    if (r >= 0) return r;
    return EndSession(r);
}

void SeccSession::WaitNextTurn(int interval_us) {
    if (m_endingWait != EndingWait::kNone) {
        m_bTurnTookInput = false;
        m_bWokeEarly = false;
        const int64_t leftUs = (m_nEndingAtMs - m_pClock->NowMs()) * 1000;
        ThreadBase::WaitNextTurn(leftUs <= 0 ? 0 : leftUs < interval_us ? static_cast<int>(leftUs) : interval_us);
        return;
    }
    const bool tookInput = m_bTurnTookInput;
    const bool wokeEarly = m_bWokeEarly;
    m_bTurnTookInput = false;
    m_bWokeEarly = false;
    TCP_Client* connection = m_pConnect;
    if (connection == nullptr || connection->m_sock < 0 || m_bAwaitingConnection.load() ||
        m_emSessionStatus.load() == EM_SESSION_TERMINATED) {
        ThreadBase::WaitNextTurn(interval_us);
        return;
    }
    // A second packet of the same read, or TLS bytes already decrypted: nothing to wait for.
    if (m_rxStream.HasPacket() || connection->HasBufferedInput()) return;
    if (wokeEarly && !tookInput && connection->ReadableNow()) {
        ThreadBase::WaitNextTurn(interval_us);
        return;
    }
    m_bWokeEarly = PauseUntilReadable(connection->m_sock, interval_us) > 0;
}