// Writers of the SLAC and key management messages that the station sends.
#include <cstring>

#include "slac_log.h"
#include "slac_messages.h"

namespace plc {
namespace {

// Starts a HomePlug AV message in a cleared frame buffer; returns the body offset.
size_t BeginHomePlug(const SlacIo& io, uint8_t* frame, const uint8_t* destination,
                     uint16_t mmtype) {
    // Clears kEtherMaxFrame bytes, so the buffer must be at least that large whatever the message
    // length. Reserved fields and padding rely on these zeros, and anything the caller still needs
    // from the buffer has to be read before.
    std::memset(frame, 0, kEtherMaxFrame);
    // The Ethernet header takes 14 bytes and the HomePlug header 5, so the body starts at offset
    // 19. The writers use such absolute offsets directly and ignore the returned one.
    size_t at = EthernetHeader(frame, destination, io.channel->host, kEthertypeHomePlug);
    at += HomePlugHeader1(frame + at, kMMVHomePlugAV, mmtype);
    return at;
}

// Starts a vendor message to the local modem; returns the body offset.
size_t BeginVendor(const SlacIo& io, uint8_t* frame, uint16_t mmtype) {
    std::memset(frame, 0, kEtherMaxFrame);
    // The destination is the channel's peer, not the vehicle. The vendor header includes a
    // three-byte OUI and no fragment field, which puts the body at offset 20.
    size_t at = EthernetHeader(frame, io.channel->peer, io.channel->host, kEthertypeHomePlug);
    at += QualcommHeader(frame + at, kMMVVendor, mmtype);
    return at;
}

// Turns the channel's result into 0 or -1: zero and negative results both count as failure. Each
// writer picks the level of the failure line through failLevel.
int Send(const SlacIo& io, const uint8_t* frame, size_t length, const char* writer,
         int failLevel) {
    if (sendmessage(io.channel, frame, length) > 0) return 0;
    PLC_LOG(failLevel, "C %d:%s: Send timeout or network error\n", io.gun, writer);
    return -1;
}

}  // namespace

int TakeSlacParam(SlacSession* session, const uint8_t* request, size_t requestLength) {
    // Tested before the first store, so a short request leaves the record as it was.
    if (request == nullptr || requestLength < kSlacParamReqMin) return -1;
    session->APPLICATION_TYPE = request[19];
    session->SECURITY_TYPE = request[20];
    std::memcpy(session->RunID, request + 21, kSlacRunIdLen);
    // The vehicle's MAC comes from the Ethernet source address, and FORWARDING_STA gets the same
    // value. Later checks of sounds and profiles compare with this PEV_MAC.
    std::memcpy(session->PEV_MAC, request + kOffSource, kEtherAddrLen);
    std::memcpy(session->FORWARDING_STA, session->PEV_MAC, kEtherAddrLen);
    return 0;
}

int SlacParamCnf(const SlacIo& io, uint8_t* frame, const uint8_t* request, size_t requestLength) {
    SlacSession& s = *io.session;
    // Take over from the request before the buffer (which may hold the request) is cleared.
    if (TakeSlacParam(&s, request, requestLength) != 0) {
        PLC_LOG(DBG_ERR, "C %d:%s: SHORT FRAME %d\n", io.gun, "SlacParamCnf",
                static_cast<int>(requestLength));
        return -1;
    }

    // From here on the request may be gone, so the reply is built from the record alone.
    BeginHomePlug(io, frame, s.PEV_MAC, CM_SLAC_PARAM | MMTYPE_CNF);
    // The broadcast address as target asks the vehicle to send its sounds to all stations.
    std::memcpy(frame + 19, broadcast, kEtherAddrLen);  // M-SOUND_TARGET
    frame[25] = s.NUM_SOUNDS;
    frame[26] = s.TIME_OUT;
    frame[27] = s.RESP_TYPE;
    std::memcpy(frame + 28, s.FORWARDING_STA, kEtherAddrLen);
    frame[34] = s.APPLICATION_TYPE;
    frame[35] = s.SECURITY_TYPE;
    std::memcpy(frame + 36, s.RunID, kSlacRunIdLen);
    // Only the low 16 bits go out, low byte first: a counter of 0x12345 is sent as 0x45 0x23.
    PutLE16(frame + 44, static_cast<uint16_t>(s.counter & 0xFFFF));  // CipherSuite

    PLC_LOG(DBG_DEBUG, "C %d:--> CM_SLAC_PARAM.CNF %s\n", io.gun, io.threadName);
    if (Send(io, frame, kSlacParamCnfLength, "SlacParamCnf", DBG_ERR) != 0) return -1;
    // The state moves on only after the channel took the frame. After a failed send the state is
    // unchanged, but the values taken from the request stay in the record.
    s.state = kSlacSessionUnmatched;
    return 0;
}

// The caller must have put the averages into the record's AAG before this call, because
// CheckAttenProfile only adds to the caller's sums.
int AttenCharInd(const SlacIo& io, uint8_t* frame) {
    const SlacSession& s = *io.session;
    BeginHomePlug(io, frame, s.PEV_MAC, CM_ATTEN_CHAR | MMTYPE_IND);
    frame[19] = s.APPLICATION_TYPE;
    frame[20] = s.SECURITY_TYPE;
    std::memcpy(frame + 21, s.PEV_MAC, kEtherAddrLen);  // SOURCE_ADDRESS
    std::memcpy(frame + 27, s.RunID, kSlacRunIdLen);
    // SOURCE_ID (35) and RESP_ID (52) stay zero.
    frame[69] = static_cast<uint8_t>(s.sounds & 0xFF);  // the profiles that were averaged
    // The limit keeps the copy within AAG. With the full 58 groups the profile ends at offset 128,
    // well inside the 326 bytes sent, and the rest stays zero.
    const uint8_t groups = s.NumGroups < kSlacGroups ? s.NumGroups : kSlacGroups;
    frame[70] = groups;
    std::memcpy(frame + 71, s.AAG, groups);

    PLC_LOG(DBG_CRIT, "C %d:--> CM_ATTEN_CHAR.IND\n", io.gun);
    return Send(io, frame, kAttenCharIndLength, "AttenCharInd", DBG_DEBUG);
}

int ValidateCnf1(const SlacIo& io, uint8_t* frame, bool ready) {
    BeginHomePlug(io, frame, io.session->PEV_MAC, CM_VALIDATE | MMTYPE_CNF);
    frame[19] = 0;              // SignalType
    frame[20] = 0;              // ToggleNum
    frame[21] = ready ? 1 : 0;  // Result: 1 ready, 0 not ready
    PLC_LOG(DBG_DEBUG, "C %d:--> CM_VALIDATE.CNF 1\n", io.gun);
    // When ready is false the frame is still sent, with Result 0, and the return is -1 all the
    // same. A caller cannot take -1 to mean that nothing went out.
    if (Send(io, frame, kValidateCnfLength, "ValidateCnf1", DBG_DEBUG) != 0) return -1;
    return ready ? 0 : -1;
}

int ValidateCnf2(const SlacIo& io, uint8_t* frame, int toggles) {
    BeginHomePlug(io, frame, io.session->PEV_MAC, CM_VALIDATE | MMTYPE_CNF);
    frame[19] = 0;                                      // SignalType
    // A count above 255 wraps: 258 toggles are sent as 2.
    frame[20] = static_cast<uint8_t>(toggles & 0xFF);   // ToggleNum
    frame[21] = 2;                                      // Result: success
    PLC_LOG(DBG_DEBUG, "C %d:--> CM_VALIDATE.CNF 2\n", io.gun);
    return Send(io, frame, kValidateCnfLength, "ValidateCnf2", DBG_ERR);
}

// Belongs after an accepted CheckSlacMatchReq, which stores the PEV_ID, PEV_MAC and RunID that are
// sent back here. The frame carries the network key, so its bytes must not be added to the log.
int SlacMatchCnf(const SlacIo& io, uint8_t* frame) {
    const SlacSession& s = *io.session;
    BeginHomePlug(io, frame, s.PEV_MAC, CM_SLAC_MATCH | MMTYPE_CNF);
    frame[19] = s.APPLICATION_TYPE;
    frame[20] = s.SECURITY_TYPE;
    // The length counts the bytes after this field: from offset 23 to the frame's end at 109 there
    // are 86.
    PutLE16(frame + 21, kSlacMatchCnfMvfLength);
    std::memcpy(frame + 23, s.PEV_ID, kSlacIdLen);
    std::memcpy(frame + 40, s.PEV_MAC, kEtherAddrLen);
    std::memcpy(frame + 46, s.EVSE_ID, kSlacIdLen);
    std::memcpy(frame + 63, s.EVSE_MAC, kEtherAddrLen);
    std::memcpy(frame + 69, s.RunID, kSlacRunIdLen);
    // 77..84 reserved
    std::memcpy(frame + 85, s.NID, kHPAVKeyNIDLen);
    // 92 reserved
    std::memcpy(frame + 93, s.NMK, kHPAVKeyNMKLen);

    PLC_LOG(DBG_CRIT, "C %d:--> CM_SLAC_MATCH.CNF %s\n", io.gun, io.threadName);
    return Send(io, frame, kSlacMatchCnfLength, "SlacMatchCnf", DBG_ERR);
}

int CcLeaveInd(const SlacIo& io, uint8_t* frame) {
    BeginHomePlug(io, frame, broadcast, CC_LEAVE | MMTYPE_IND);
    frame[19] = 0;  // Reason
    std::memcpy(frame + 20, io.session->NID, kHPAVKeyNIDLen);
    // Clears the top two bits in the frame only, so 0xFF becomes 0x3F while the record keeps its
    // full NID.
    frame[20] &= 0x3F;
    PLC_LOG(DBG_DEBUG, "C %d:--> CC_LEAVE.IND\n", io.gun);
    return Send(io, frame, kCcLeaveIndLength, "CcLeaveInd", DBG_ERR);
}

// The request has no body; its 20 bytes are the headers alone. ReadPlLinkStatusCnf evaluates the
// modem's answer.
int VS_PL_LINK_STATUS_REQ(const SlacIo& io, uint8_t* frame) {
    BeginVendor(io, frame, VS_PL_LNK_STATUS | MMTYPE_REQ);
    return Send(io, frame, kPlLinkStatusReqLength, "VS_PL_LINK_STATUS_REQ", DBG_ERR);
}

int CMAMPCnf(const SlacIo& io, uint8_t* frame) {
    BeginHomePlug(io, frame, io.session->PEV_MAC, CM_AMP_MAP | MMTYPE_CNF);
    frame[19] = 0;  // ResType: success
    const int rc = Send(io, frame, kAmpMapCnfLength, "CMAMPCnf", DBG_DEBUG);
    // Logged after the send, unlike in the other writers, so a failure line appears before this
    // one.
    PLC_LOG(DBG_DEBUG, "C %d:--> CM_AMP_MAP.CNF \n", io.gun);
    return rc;
}

int CMAMPReq(const SlacIo& io, uint8_t* frame) {
    BeginHomePlug(io, frame, io.session->PEV_MAC, CM_AMP_MAP | MMTYPE_REQ);
    PutLE16(frame + 19, kAmpMapLength);  // AMLEN; the map itself stays all zero
    PLC_LOG(DBG_DEBUG, "C %d:--> CM_AMP_MAP.REQ \n", io.gun);
    // The 480 bytes are 21 up to the end of AMLEN plus 459 for the map, the same size that
    // CheckAMPReq demands.
    return Send(io, frame, kAmpMapReqLength, "CMAMPReq", DBG_ERR);
}

int StaIndentifyRsp(const SlacIo& io, uint8_t* frame) {
    BeginHomePlug(io, frame, io.session->PEV_MAC, CM_STA_IDENTIFY | MMTYPE_RSP);
    PLC_LOG(DBG_DEBUG, "C %d:--> CM_STA_IDENTIFY.RSP \n", io.gun);
    // The 19 bytes sent are exactly the headers, as the body would start at offset 19.
    return Send(io, frame, kStaIdentifyRspLength, "StaIndentifyRsp", DBG_ERR);
}

int vs_host_action_ind(const SlacIo& io, uint8_t* frame, uint8_t action) {
    BeginVendor(io, frame, VS_HOST_ACTION | MMTYPE_IND);
    // Offset 20 is the first body byte after the vendor header; the byte at 21 stays zero.
    frame[20] = action;
    // PutLE16 stores the low byte first, so 0x2F lies at offset 22 and 0x01 at 23.
    PutLE16(frame + 22, 0x012F);
    // The whole cleared buffer is sent, including the zeros after the last field.
    return Send(io, frame, kHostActionIndLength, "vs_host_action_ind", DBG_ERR);
}

}  // namespace plc
