// SeccState: the base of every V2G message state of a session (the session's SessionState).
//
// One state object stands for one expected request (EM_SECC_STATE_T). The session hands it every
// V2GTP packet through Respond, asks NextState() which state must follow, restarts its sequence
// timer after each answer and calls SquenceCheck() in every turn without data. The base runs the
// request cycle (RequestCycle.h) on ISO 15118-2 documents (IsoProtocol.h): decode, CheckRequest
// (sequence and SessionID, with the table of allowed state changes), PrepareResponse, Analyze (the
// per-state work that the ISO states override), SendPDU (encode and frame), the time budget; and
// it holds EVSE status, signatures and hashing.
//
// State objects are used only by their session's thread and hold no locks.
#pragma once

#include <cstdint>
#include <string>

#include "ipv6/V2GTP.h"
#include "EVSE/evse_types.h"
#include "exi_codec.hpp"
#include "mono_clock.h"
#include "config/result_codes.h"
#include "session/session.h"

class EvseInterface;
class SeccConfigs;

class SeccState : public SessionState {
public:
    // Default waits of every state (the factory changes budget and sequence time-out).
    static constexpr int kDefaultSequenceMs = 60000;
    static constexpr int kDefaultOngoingMs = 54000;
    // Encode and framing buffers: the size of one read of the session.
    static constexpr int kPduBufferSize = 4096;
    static constexpr int kDigestSize = 32;
    static constexpr int kSignatureSize = 64;

    explicit SeccState(SeccSession* session);
    ~SeccState() override;
    SeccState(const SeccState&) = delete;
    SeccState& operator=(const SeccState&) = delete;

    // Answers one V2GTP packet: >= 0 the session goes on, -1001 another state takes the same
    // packet (NextState names it), other negative codes end or pause the session.
    int Respond(V2GTP_HEAD_T* request) override;
    // Sequence timer: restarted after every answer.
    void ResetSeccSquenceTimer() override;
    // Sets the wait in force and restarts the sequence timer.
    virtual void SetAlarm(unsigned long ms);
    // 0 while the next request is not overdue (or the wait is 0), else TimerOutAction.
    int SquenceCheck() override;
    // False on the first call (which starts the ongoing timer), then whether it ran out.
    virtual bool IsOngoingTimeout();
    virtual int TimerOutAction(unsigned long elapsedMs);
    EM_SECC_STATE_T SelfState() const override { return m_selfState; }
    EM_SECC_STATE_T NextState() const override { return m_emNextState; }
    // DigestValue (32 bytes) and SignatureValue (64 bytes) of the header signature whose first
    // Reference names `id`; -1031 when there is none or a value has another length.
    virtual int ExtractSignInfo(const iso1EXIDocument* request, const char* id, uint8_t* digest,
                                uint8_t* signature);
    // The per-state work of an ISO 15118-2 state; the base returns 0.
    virtual int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response);
    // Encodes, frames and sends: the result of SeccSession::Send, or a negative code when the
    // response cannot be encoded or framed.
    virtual int SendPDU(const iso1EXIDocument* response);
    // Frames EXI bytes unchanged and sends them (0 and nothing sent for none).
    virtual int SendRawExiPDU(const unsigned char* exi, int length);
    // A code above 25 becomes FAILED.
    virtual ResponseCodeType ConvertResponseCode(ResponseCodeType code);
    virtual int DecodeExi(const V2GTP_HEAD_T* request, iso1EXIDocument* document);
    // Encodes into `buffer` (`size` bytes); the encoded length in *length.
    virtual int EncodeExi(const iso1EXIDocument* document, unsigned char* buffer, int size,
                          int* length);
    // Fills the AC or DC EVSE status element of a response (whichever fits the vehicle).
    virtual int FillEVSE_Status(iso1AC_EVSEStatusType* ac, iso1DC_EVSEStatusType* dc);
    virtual void FillErrorMsg(iso1EXIDocument* response);

    // A response document of `state`'s type with ResponseCode `code` (caller deletes); none for a
    // state outside 2..18.
    iso1EXIDocument* PrepareResponse(EM_SECC_STATE_T state, int code);
    // 0 when the request belongs to this state; otherwise the result code (any answer that
    // belongs to it already sent).
    int CheckRequest(const iso1EXIDocument* request);
    // The state of the request element present in the body, 0 for none.
    static EM_SECC_STATE_T ExtractStateCode(const iso1EXIDocument* request);
    // Keeps the name and logs the state banner.
    void StateComment(const char* name);
    const std::string& Name() const { return m_szName; }
    // SHA-256 of the data into `digest` (32 bytes); false for no data.
    bool Hash(const unsigned char* data, int length, uint8_t* digest);

    // The configuration that the states read: the loaded one, none before start-up has loaded it.
    // The one place where a state reaches the process's configuration.
    const SeccConfigs* Configs() const;

    // The 79-character banner line of a state name.
    static std::string Banner(const char* name);

    // ---- set by the factory ----
    EM_SECC_STATE_T m_emNextState = EM_SECC_STATE_UNKNOWN;
    SeccSession* m_pSession;
    EvseInterface* m_pEVSE;
    unsigned long m_nWaitMs = kDefaultSequenceMs;
    EM_SECC_STATE_T m_selfState = EM_SECC_STATE_UNKNOWN;
    int m_nMaxPerformaceTime = 0;
    int m_nSeccOngingTime = kDefaultOngoingMs;
    int m_nSeccSquencePerformaceTime = kDefaultSequenceMs;

protected:
    template <typename P>
    friend struct RequestCycle;

    // The gun number for the "I %d:" log prefix.
    int Gun() const;
    // Milliseconds since `startMs` on the session's clock.
    int64_t ElapsedMs(int64_t startMs) const;
    // Frames `payload` (EXI) into `packet` (`size` bytes): the framed length, or
    // ERR_V2G_V2GTP_LENGTH (logged) when it does not fit.
    int Frame(const unsigned char* payload, int length, unsigned char* packet, int size);
    // Frames `payload` (EXI) and sends it; ERR_V2G_V2GTP_LENGTH when it does not fit.
    int FrameAndSend(const unsigned char* payload, int length);

    const station::Clock* m_pClock;
    int64_t m_beginTime = 0;         // start of the sequence timer (ms)
    int64_t m_ongoingBeginTime = 0;  // start of the ongoing timer (ms)
    bool m_bOngoingStarted = false;
    int m_nPduError = 0;  // set by SendPDU when the answer could not be encoded or framed
    std::string m_szName;
};
