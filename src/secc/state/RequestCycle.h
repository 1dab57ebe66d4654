// RequestCycle: the request cycle of the V2G message states, written once for ISO 15118-2 and
// DIN SPEC 70121 over a protocol traits type P.
//
// One cycle answers one V2GTP packet: decode the EXI request, check it (handshake result, header
// Notification, SessionID, the table of allowed state changes), prepare the response of the
// state's type from the protocol's response table, let the state Analyze it, encode, frame and
// send it, and log an overrun of the processing budget. What differs between the protocols is
// named in P, in the protocol's own file (state/IsoProtocol.h, dinState/DinProtocol.h):
//   State, Document, Body           the state base and the codec's records
//   kProtocol                       the session protocol the documents belong to
//   Init, InitBody, Decode, Encode  the codec's entry points; kCodecName names the encoder in logs
//   kCycleTextsNameTheGun           whether the cycle's own log texts begin with "I <gun>:"
//   kWrongProtocolLevel             the level of the "Wrong protocol" line
//   kBudgetName                     the word before the budget in the "Processing timeout!" line
//   kSessionsPause                  whether a session may be paused (and later answered with the
//                                   old session's ID)
//   AnswerOutOfOrder(state, S, R)   the protocol's own answer to request R out of order in state
//                                   S; true when it answered (the cycle then ends the session)
//   ResponseCode(state, code)       an adapter code as it goes into ResponseCode
//   kSwitches, kRequestKinds, kResponses   the transition, request-kind and response tables
//
// The cycle's functions keep the names of the state operations they serve, since the log's
// function filter matches these names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "debug_log.h"
#include "config/result_codes.h"
#include "session/session.h"
#include "state/SeccState.h"

// The rows of a constant table (begin and end for a range for).
template <typename T>
struct TableOf {
    const T* rows;
    size_t count;
    const T* begin() const { return rows; }
    const T* end() const { return rows + count; }
};
template <typename T, size_t N>
constexpr TableOf<T> Table(const T (&rows)[N]) {
    return {rows, N};
}

// A switch of a transition table: in state `from`, request `request` goes to state `to`. The
// switches of one state are tested in table order before the state's own request.
struct StateSwitch {
    EM_SECC_STATE_T from;
    EM_SECC_STATE_T request;
    EM_SECC_STATE_T to;
};

// A request element of a body and the state it asks for; tested in table order.
template <typename Body>
struct RequestKind {
    uint8_t Body::*used;
    EM_SECC_STATE_T state;
};

// When a completion of the response table applies.
enum class Completion { kOnRefusal, kAlways };

// A row of a response table: the response element of a state and what completes it.
template <typename P>
struct ResponseRow {
    EM_SECC_STATE_T state;
    // Marks the response element present, initialises it and sets ResponseCode.
    void (*make)(typename P::State& state, typename P::Body& body, int code);
    // Fills the mandatory parts that the codec needs to encode the answer (none: null).
    void (*complete)(typename P::State& state, typename P::Body& body);
    Completion when;
};

// The `make` of a response row: element `kRes` with presence flag `kUsed` and initialiser `kInit`.
template <typename P, auto kRes, auto kUsed, auto kInit>
void MakeResponse(typename P::State& state, typename P::Body& body, int code) {
    body.*kUsed = 1;
    kInit(&(body.*kRes));
    (body.*kRes).ResponseCode = P::ResponseCode(state, code);
}

template <typename P>
struct RequestCycle {
    using State = typename P::State;
    using Document = typename P::Document;

    // "I <gun>:" where the protocol's cycle texts name the gun, else nothing.
    struct Tag {
        explicit Tag(const State& s) {
            text[0] = '\0';
            if (P::kCycleTextsNameTheGun) std::snprintf(text, sizeof(text), "I %d:", s.Gun());
        }
        char text[24];
    };

    static int Respond(State& s, V2GTP_HEAD_T* request) {
        const int64_t start = s.m_pClock->NowMs();
        std::unique_ptr<Document> req(new (std::nothrow) Document);
        if (!req) return ERR_V2G_FAILED;
        P::Init(req.get());
        int result = s.DecodeExi(request, req.get());
        if (result != 0) return result;
        result = s.CheckRequest(req.get());
        if (result < 0) return result;

        std::unique_ptr<Document> res(s.PrepareResponse(s.m_selfState, kResponseCodeType_OK));
        // Without a response document nothing can be answered: the session ends.
        if (!res) return ERR_V2G_FAILED;
        result = s.Analyze(req.get(), res.get());
        if constexpr (P::kSessionsPause) {
            if (s.m_pSession->m_emSessionStatus.load() == EM_SESSION_HANDED_OVER) {
                // The vehicle joined a paused session: the answer carries the old session's ID.
                const auto& in = req->V2G_Message.Header.SessionID;
                auto& out = res->V2G_Message.Header.SessionID;
                const uint16_t n = in.bytesLen <= sizeof(out.bytes) ? in.bytesLen : sizeof(out.bytes);
                std::memcpy(out.bytes, in.bytes, n);
                out.bytesLen = n;
            }
        }
        // The vehicle may act on the answer as soon as it is written: when the answer leads to
        // another state, the session is in that state for the adapter from here on, not only once
        // this thread has made it current after the answer.
        if (result >= 0 && s.m_emNextState != EM_SECC_STATE_UNKNOWN) {
            s.m_pSession->SetCurrentState(s.m_emNextState);
        }
        if (res->V2G_Message_isUsed) {
            s.m_nPduError = 0;
            s.SendPDU(res.get());
            // An answer that could not be encoded or framed was not given: the session must not
            // go on as if the vehicle had it.
            if (s.m_nPduError != 0 && result >= 0) result = s.m_nPduError;
        }
        const int64_t elapsed = s.ElapsedMs(start);
        if (elapsed > s.m_nMaxPerformaceTime) {
            DBG_OUT(DBG_WARNIG, "%sProcessing timeout! %s %d actually %d.\n", Tag(s).text,
                    P::kBudgetName, s.m_nMaxPerformaceTime, static_cast<int>(elapsed));
        }
        return result;
    }

    static EM_SECC_STATE_T ExtractStateCode(const Document* request) {
        for (const auto& kind : P::kRequestKinds) {
            if (request->V2G_Message.Body.*kind.used) return kind.state;
        }
        return EM_SECC_STATE_UNKNOWN;
    }

    static int CheckRequest(State& s, const Document* request) {
        const EM_SECC_STATE_T r = s.ExtractStateCode(request);
        const EM_SECC_STATE_T self = s.m_selfState;
        const auto& header = request->V2G_Message.Header;

        if (s.m_pSession->m_handResult == kAppHandResponse_Failed_NoNegotiation) {
            return ERR_V2G_HANDSHAKE_FAILED;
        }
        if (header.Notification_isUsed) {
            std::string message = "NULL";
            if (header.Notification.FaultMsg_isUsed) {
                message.assign(reinterpret_cast<const char*>(header.Notification.FaultMsg.characters),
                               header.Notification.FaultMsg.charactersLen);
            }
            DBG_OUT(DBG_CRIT, "%sMessage header : %d, %s\n", Tag(s).text,
                    static_cast<int>(header.Notification.FaultCode), message.c_str());
            return ERR_V2G_SEQUENCE_TIMEOUT;
        }
        if (self == EM_SECC_STATE_SESSION_SETUP) {
            // The SessionSetupReq is taken whatever SessionID it carries.
            if (r == EM_SECC_STATE_SESSION_SETUP) return 0;
        } else {
            // The SessionID is compared with its length: a shorter or longer ID is another session.
            if (header.SessionID.bytesLen != SeccSession::kSessionIdSize ||
                std::memcmp(header.SessionID.bytes, s.m_pSession->m_sessionID,
                            SeccSession::kSessionIdSize) != 0) {
                Answer(s, r, kResponseCodeType_FAILED_UnknownSession);
                return ERR_V2G_UNKNOWN_SESSION;
            }
            if (self < EM_SECC_STATE_SERVICE_DISCOVERY || self > EM_SECC_STATE_SESSION_STOP) {
                DBG_OUT(DBG_ERR, "%sUNKNOWN EVSE STATE %d\n", Tag(s).text, static_cast<int>(self));
                return ERR_V2G_UNKNOWN_STATE;
            }
            for (const StateSwitch& sw : P::kSwitches) {
                if (sw.from == self && sw.request == r) {
                    s.m_emNextState = sw.to;
                    return ERR_V2G_STATE_CHANGE;
                }
            }
            if (r == self) return 0;
        }
        // Out of order: the protocol's own answer, or FAILED_SequenceError in a response of the
        // request's type (none for a request of no known kind). The session ends either way.
        const bool own = P::AnswerOutOfOrder(s, self, r);
        if (!own && r != EM_SECC_STATE_UNKNOWN) Answer(s, r, kResponseCodeType_FAILED_SequenceError);
        DBG_OUT(DBG_ERR, "I %d:Disorder%s curstate = %d , request = %d\n", s.Gun(), own ? "1" : "",
                static_cast<int>(self), static_cast<int>(r));
        return ERR_V2G_SEQUENCE_ERROR;
    }

    // Sends the prepared answer of `state` with `code` (nothing when it cannot be prepared).
    static void Answer(State& s, EM_SECC_STATE_T state, int code) {
        std::unique_ptr<Document> answer(s.PrepareResponse(state, code));
        if (answer) s.SendPDU(answer.get());
    }

    static Document* PrepareResponse(State& s, EM_SECC_STATE_T state, int code) {
        const ResponseRow<P>* row = nullptr;
        for (const ResponseRow<P>& r : P::kResponses) {
            if (r.state == state) row = &r;
        }
        if (row == nullptr) {
            DBG_OUT(DBG_ERR, "%sUNKNOWN EVSE STATE %d\n", Tag(s).text, static_cast<int>(s.m_selfState));
            return nullptr;
        }
        auto* doc = new (std::nothrow) Document;
        if (doc == nullptr) return nullptr;
        P::Init(doc);
        doc->V2G_Message_isUsed = 1;
        auto& header = doc->V2G_Message.Header;
        std::memcpy(header.SessionID.bytes, s.m_pSession->m_sessionID, SeccSession::kSessionIdSize);
        header.SessionID.bytesLen = SeccSession::kSessionIdSize;
        header.Notification_isUsed = 0;
        header.Signature_isUsed = 0;
        auto& body = doc->V2G_Message.Body;
        P::InitBody(&body);
        row->make(s, body, code);
        const bool refusal = code != kResponseCodeType_OK;
        if (row->complete != nullptr && (refusal || row->when == Completion::kAlways)) {
            row->complete(s, body);
        }
        return doc;
    }

    static int DecodeExi(State& s, const V2GTP_HEAD_T* request, Document* document) {
        if (s.m_pSession->m_emPotocol != P::kProtocol) {
            DBG_OUT(P::kWrongProtocolLevel, "%sWrong protocol\n", Tag(s).text);
            return ERR_V2G_WRONG_PROTOCOL;
        }
        exi_bitstream_t stream;
        // The decoder only reads the buffer.
        exi_bitstream_init(&stream, const_cast<uint8_t*>(request->payload),
                           static_cast<size_t>(request->payload_length), 0);
        const int result = P::Decode(&stream, document);
        if (result != 0 || !document->V2G_Message_isUsed) {
            DBG_OUT(DBG_ERR, "%sDecodeExi Error! errno = %d\n", Tag(s).text, result);
            return ERR_V2G_DECODE;
        }
        return 0;
    }

    static int EncodeExi(State& s, const Document* document, unsigned char* buffer, int size,
                         int* length) {
        if (s.m_pSession->m_emPotocol != P::kProtocol) {
            DBG_OUT(P::kWrongProtocolLevel, "%sWrong protocol\n", Tag(s).text);
            return ERR_V2G_WRONG_PROTOCOL;
        }
        exi_bitstream_t stream;
        exi_bitstream_init(&stream, buffer, static_cast<size_t>(size), 0);
        const int result = P::Encode(&stream, document);
        if (result != 0) {
            DBG_OUT(DBG_ERR, "%sencode_%sExiDocument Error! errno = %d\n", Tag(s).text,
                    P::kCodecName, result);
            return ERR_V2G_FAILED;
        }
        *length = static_cast<int>(stream.pos);
        return 0;
    }

    static int SendPDU(State& s, const Document* response) {
        unsigned char exi[SeccState::kPduBufferSize];
        int length = 0;
        const int encoded = s.EncodeExi(response, exi, sizeof(exi), &length);
        if (encoded != 0) {
            DBG_OUT(DBG_ERR, "I %d:EncodeExi Error! errno %d\n", s.Gun(), encoded);
            s.m_nPduError = encoded;
            return encoded;
        }
        unsigned char packet[SeccState::kPduBufferSize];
        const int framed = s.Frame(exi, length, packet, sizeof(packet));
        if (framed < 0) {
            s.m_nPduError = framed;  // not framed, nothing sent
            return framed;
        }
        return s.m_pSession->Send(packet, framed);
    }
};
