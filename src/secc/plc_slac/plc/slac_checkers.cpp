// Checkers of the SLAC and key management messages that the station reads.
#include <cstring>

#include "slac_log.h"
#include "slac_messages.h"

namespace plc {
namespace {

using detail::Hex;

// Stops at the first nonzero byte, and an n of zero counts as all zero. The checkers use it for
// the 17-byte ID fields that have to arrive empty.
bool AllZero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Joins message and field into one "message.field" label. The value is an int, so single bytes and
// the 16-bit results of GetLE16 both print without loss.
void FieldNum(const SlacIo& io, const char* message, const char* field, int value) {
    PLC_LOG(DBG_DEBUG, "C %d:%s.%s %d\n", io.gun, message, field, value);
}

// The Hex temporary lives until the log call has returned, so its pointer is valid there and must
// not be kept. Its buffer has room for 32 bytes; the longest field passed in here is a 17-byte ID.
void FieldHex(const SlacIo& io, const char* message, const char* field, const uint8_t* bytes,
              size_t n) {
    PLC_LOG(DBG_DEBUG, "C %d:%s.%s %s\n", io.gun, message, field, Hex(bytes, n).c_str());
}

// A frame shorter than its message's fields is rejected before any field is read.
bool LongEnough(const SlacIo& io, const char* checker, size_t length, size_t need) {
    if (length >= need) return true;
    PLC_LOG(DBG_CRIT, "C %d:%s: SHORT FRAME %d\n", io.gun, checker, static_cast<int>(length));
    return false;
}

// Logs the failure line of a test; the caller returns its code.
int Fail(const SlacIo& io, const char* checker, const char* what) {
    PLC_LOG(DBG_CRIT, "C %d:%s: %s\n", io.gun, checker, what);
    return -1;
}

}  // namespace

// A return of 0 means "not one of our messages", so callers have to treat type 0 as a rejection.
// The null and length tests come first because the reads after them use fixed offsets.
int CheckMessage(const uint8_t* frame, size_t length, uint8_t mmv) {
    if (frame == nullptr || length < kEtherMinFrame || length > kEtherMaxCheck) return 0;
    // The ethertype is sent high byte first, so 0x88 is expected at the lower offset and 0xE1
    // after it. Comparing byte by byte keeps the test independent of the host's byte order and of
    // alignment.
    if (frame[kOffEthertype] != (kEthertypeHomePlug >> 8) ||
        frame[kOffEthertype + 1] != (kEthertypeHomePlug & 0xFF))
        return 0;
    // An mmv above kMMVHomePlugAV is turned down even when the frame carries the same value, so
    // this check cannot be used for other management message versions.
    if (mmv > kMMVHomePlugAV || frame[kOffMMV] != mmv) return 0;
    return FrameMMTYPE(frame);
}

int CheckMessageWithOSA(const uint8_t* frame, size_t length, uint8_t mmv,
                        const uint8_t address[kEtherAddrLen]) {
    const int type = CheckMessage(frame, length, mmv);
    // The type test has to stay on the left: when it is 0 the frame may be null or too short, and
    // the short circuit keeps memcmp from reading it.
    if (type == 0 || std::memcmp(frame + kOffSource, address, kEtherAddrLen) != 0) return 0;
    return type;
}

// Control returns here for any received frame, not just for valid ones, so a caller has to look at
// *type as well as at the length. *type is set to 0 first to be defined on the early return too.
ssize_t ReadPacket(const Channel* ch, uint8_t* frame, int* type) {
    *type = 0;
    // The buffer must hold kEtherMaxFrame bytes, since that is the limit given to the channel and
    // not a size taken from the caller.
    const ssize_t got = readpacket(ch, frame, kEtherMaxFrame);
    // The signed result is tested before it is cast to size_t; a negative error value would
    // otherwise become a huge length.
    if (got <= 0) return 0;
    *type = CheckMessage(frame, static_cast<size_t>(got), kMMVHomePlugAV);
    // A frame that fails CheckMessage still returns its length with *type 0, which tells
    // "something else arrived" apart from "nothing arrived".
    return got;
}

// Stores nothing in the record. The RunID is logged but not compared, because this request is what
// introduces it; TakeSlacParam copies it when the confirmation is built.
int CheckSlacParam(const SlacIo& io, const uint8_t* frame, size_t length) {
    static const char* const kMsg = "CM_SLAC_PARAM.REQ";
    const char* const me = "CheckSlacParam";
    const SlacSession& s = *io.session;
    PLC_LOG(DBG_CRIT, "C %d:<-- CM_SLAC_PARAM.REQ (%d)\n", io.gun, detail::ThreadId());
    // The minimum of 34 covers the last read below, the two bytes at offsets 32 and 33.
    if (!LongEnough(io, me, length, kSlacParamReqMin)) return -1;
    FieldNum(io, kMsg, "APPLICATION_TYPE", frame[19]);
    FieldNum(io, kMsg, "SECURITY_TYPE", frame[20]);
    FieldHex(io, kMsg, "RunID", frame + 21, kSlacRunIdLen);
    FieldNum(io, kMsg, "CipherSuiteSetSize", frame[29]);
    FieldNum(io, kMsg, "CipherSuite [0]", GetLE16(frame + 30));
    FieldNum(io, kMsg, "CipherSuite [1]", GetLE16(frame + 32));
    if (frame[19] != s.APPLICATION_TYPE) return Fail(io, me, "INVALID  APPLICATION_TYPE");
    if (frame[20] != s.SECURITY_TYPE) return Fail(io, me, "INVALID SECURITY_TYPE");
    return 0;
}

// The tests form one else-if chain, so just the first mismatch is reported and each rejection
// after the length test reaches the closing log line. The field lines come before the tests, so a
// rejected frame's values are in the log as well.
int CheckStartAttenChar(const SlacIo& io, const uint8_t* frame, size_t length) {
    static const char* const kMsg = "CM_START_ATTEN_CHAR.IND";
    const char* const me = "CheckStartAttenChar";
    const SlacSession& s = *io.session;
    PLC_LOG(DBG_CRIT, "C %d:<-- CM_START_ATTEN_CHAR.IND (%d)\n", io.gun, detail::ThreadId());
    if (!LongEnough(io, me, length, kStartAttenCharIndMin)) return -1;
    FieldNum(io, kMsg, "APPLICATION_TYPE", frame[19]);
    FieldNum(io, kMsg, "SECURITY_TYPE", frame[20]);
    FieldNum(io, kMsg, "NUM_SOUNDS", frame[21]);
    FieldNum(io, kMsg, "TIME_OUT", frame[22]);
    FieldNum(io, kMsg, "RESP_TYPE", frame[23]);
    FieldHex(io, kMsg, "FORWARDING_STA", frame + 24, kEtherAddrLen);
    FieldHex(io, kMsg, "RunID", frame + 30, kSlacRunIdLen);

    int rc = 0;
    // With the RunID tested first, a message from another exchange is reported as such and not as
    // a wrong parameter.
    if (std::memcmp(frame + 30, s.RunID, kSlacRunIdLen) != 0) {
        rc = Fail(io, me, "INVALID RunID");
    } else if (frame[19] != s.APPLICATION_TYPE) {
        rc = Fail(io, me, "APPLICATION_TYPE");
    } else if (frame[20] != s.SECURITY_TYPE) {
        rc = Fail(io, me, "SECURITY_TYPE");
    } else if (frame[21] != s.NUM_SOUNDS) {
        rc = Fail(io, me, "NUM_SOUNDS");
    } else if (frame[23] != s.RESP_TYPE) {
        // This line prints the value the record expects; the received one is in the RESP_TYPE
        // field line above.
        PLC_LOG(DBG_CRIT, "C %d:%s: RESP_TYPE m_session.RESP_TYPE = %d \n", io.gun, me,
                s.RESP_TYPE);
        rc = -1;
    } else if (frame[22] != kSlacTimeOut) {
        // TIME_OUT is compared with the constant kSlacTimeOut and not with the record's TIME_OUT,
        // so changing the record alone does not change what is accepted here.
        rc = Fail(io, me, "TIME_OUT");
    } else if (std::memcmp(frame + 24, s.FORWARDING_STA, kEtherAddrLen) != 0) {
        rc = Fail(io, me, "FORWARDING_STA");
    }
    if (rc != 0) PLC_LOG(DBG_DEBUG, "C %d:CM_START_ATTEN_CHAR.IND ?\n", io.gun);
    return rc;
}

// The caller owns *soundCount and must set it before the first call, because it is logged before
// any test. It grows only on acceptance; the Count field inside the frame is logged but not used
// for counting.
int CheckMnbcSound(const SlacIo& io, const uint8_t* frame, size_t length, int* soundCount) {
    static const char* const kMsg = "CM_MNBC_SOUND.IND";
    const char* const me = "CheckMnbcSound";
    const SlacSession& s = *io.session;
    PLC_LOG(DBG_DEBUG, "C %d:<-- CM_MNBC_SOUND.IND (%d) (%d)\n", io.gun, *soundCount,
            detail::ThreadId());
    // RND is the last field, 17 bytes from offset 47, so it ends at 63 and 64 bytes are needed.
    if (!LongEnough(io, me, length, kMnbcSoundIndMin)) return -1;
    FieldNum(io, kMsg, "APPLICATION_TYPE", frame[19]);
    FieldNum(io, kMsg, "SECURITY_TYPE", frame[20]);
    FieldHex(io, kMsg, "SenderID", frame + 21, kSlacIdLen);
    FieldNum(io, kMsg, "Count", frame[38]);
    FieldHex(io, kMsg, "RunID", frame + 39, kSlacRunIdLen);
    FieldHex(io, kMsg, "RND", frame + 47, kSlacIdLen);
    // CheckMessage does not look at the source address, so a sound from a vehicle other than the
    // one in this session is sorted out here, before the RunID is compared.
    if (std::memcmp(frame + kOffSource, s.PEV_MAC, kEtherAddrLen) != 0) {
        PLC_LOG(DBG_CRIT, "C %d:%s: INVALID OSA %s %s\n", io.gun, me,
                Hex(s.PEV_MAC, kEtherAddrLen).c_str(),
                Hex(frame + kOffSource, kEtherAddrLen).c_str());
        return -1;
    }
    if (std::memcmp(frame + 39, s.RunID, kSlacRunIdLen) != 0) return Fail(io, me, "INVALID RunID");
    ++*soundCount;
    return 0;
}

// Adds one profile to running sums that the caller keeps between calls and must clear before the
// first one. No average is formed here. A profile adds at most 255 to a group, so the 32-bit sums
// have room for millions of profiles.
int CheckAttenProfile(const SlacIo& io, const uint8_t* frame, size_t length,
                      uint32_t aagSum[kSlacGroups]) {
    static const char* const kMsg = "CM_ATTEN_PROFILE.IND";
    const char* const me = "CheckAttenProfile";
    SlacSession& s = *io.session;
    PLC_LOG(DBG_DEBUG, "C %d:<-- CM_ATTEN_PROFILE.IND (%d) (%d)\n", io.gun, s.sounds,
            detail::ThreadId());
    // The length is tested twice: the first 27 bytes make NumGroups at offset 25 readable, and
    // only then is it known how many group bytes must follow.
    if (!LongEnough(io, me, length, kAttenProfileIndMin)) return -1;
    // The sums hold 58 groups, the most a HomePlug Green PHY profile has; the surplus groups of a
    // profile that claims more are left out.
    const size_t groups = frame[25] < kSlacGroups ? frame[25] : kSlacGroups;
    // With NumGroups 58 the frame needs 27 + 58 = 85 bytes. A claim of 200 is cut to 58 first and
    // so needs the same 85.
    if (!LongEnough(io, me, length, kAttenProfileIndMin + groups)) return -1;
    FieldHex(io, kMsg, "PEV_MAC", frame + 19, kEtherAddrLen);
    FieldNum(io, kMsg, "NumGroups", frame[25]);
    // Three calls build one log line: prefix, hex bytes, line end. FieldHex is not used because 58
    // groups would not fit the buffer of Hex.
    PLC_LOG(DBG_DEBUG, "C %d:%s.%s ", io.gun, kMsg, "AAG");
    DebugHexOut("plc_slac", __func__, 0, DBG_DEBUG, frame + 27, static_cast<int>(groups));
    DebugOut("plc_slac", __func__, 0, DBG_DEBUG, "\n");
    if (std::memcmp(frame + 19, s.PEV_MAC, kEtherAddrLen) != 0) {
        return Fail(io, me, "INVALID PEV_MAC");
    }
    // The sums, NumGroups and sounds change only from here on, after the last test, so a rejected
    // profile leaves no partial addition behind.
    for (size_t i = 0; i < groups; ++i) aagSum[i] += frame[27 + i];
    // The cast loses nothing, since groups is at most 58.
    s.NumGroups = static_cast<uint8_t>(groups);
    // AttenCharInd later sends this count as the number of profiles averaged.
    ++s.sounds;
    return 0;
}

// Checks the answer to AttenCharInd: the address and RunID have to match the values sent there,
// and the two IDs must be zero just as they were sent.
int CheckAttenCharRsp(const SlacIo& io, const uint8_t* frame, size_t length) {
    static const char* const kMsg = "CM_ATTEN_CHAR.RSP";
    const char* const me = "CheckAttenCharRsp";
    const SlacSession& s = *io.session;
    PLC_LOG(DBG_CRIT, "C %d:<-- CM_ATTEN_CHAR.RSP (%d)\n", io.gun, detail::ThreadId());
    // Result at offset 69 is the last byte read, hence the minimum of 70.
    if (!LongEnough(io, me, length, kAttenCharRspMin)) return -1;
    FieldNum(io, kMsg, "APPLICATION_TYPE", frame[19]);
    FieldNum(io, kMsg, "SECURITY_TYPE", frame[20]);
    FieldHex(io, kMsg, "SOURCE_ADDRESS", frame + 21, kEtherAddrLen);
    FieldHex(io, kMsg, "RunID", frame + 27, kSlacRunIdLen);
    FieldHex(io, kMsg, "SOURCE_ID", frame + 35, kSlacIdLen);
    FieldHex(io, kMsg, "RESP_ID", frame + 52, kSlacIdLen);
    FieldNum(io, kMsg, "Result", frame[69]);

    int rc = 0;
    if (frame[19] != s.APPLICATION_TYPE) {
        rc = Fail(io, me, "INVALID APPLICATION_TYPE");
    } else if (frame[20] != s.SECURITY_TYPE) {
        rc = Fail(io, me, "INVALID SECURITY_TYPE");
    } else if (std::memcmp(frame + 21, s.PEV_MAC, kEtherAddrLen) != 0) {
        rc = Fail(io, me, "INVALID SOURCE_ADDRESS");
    } else if (!AllZero(frame + 35, kSlacIdLen)) {
        rc = Fail(io, me, "INVALID SOURCE_ID");
    } else if (!AllZero(frame + 52, kSlacIdLen)) {
        rc = Fail(io, me, "INVALID RESP_ID");
    } else if (frame[69] != 0) {
        rc = Fail(io, me, "INVALID Result");
    } else if (std::memcmp(frame + 27, s.RunID, kSlacRunIdLen) != 0) {
        // The RunID is tested last here, unlike in CheckStartAttenChar and CheckSlacMatchReq. A
        // frame with several mismatches is therefore logged under one of the earlier fields.
        rc = Fail(io, me, "INVALID RunID");
    }
    if (rc != 0) PLC_LOG(DBG_DEBUG, "C %d:<-- CM_ATTEN_CHAR.RSP ?\n", io.gun);
    return rc;
}

// Uses nothing of the session but the gun number from io. Both validation steps receive the same
// message type, and the Timer separates them: it must be 0 here and 1 to 34 in
// CheckValidateReqStep2, so a repeated first request does not pass as the second.
int CheckValidateReqStep1(const SlacIo& io, const uint8_t* frame, size_t length) {
    static const char* const kMsg = "CM_VALIDATE.REQ";
    const char* const me = "CheckValidateReqStep1";
    PLC_LOG(DBG_DEBUG, "C %d:<-- CM_VALIDATE.REQ (%d)\n", io.gun, detail::ThreadId());
    if (!LongEnough(io, me, length, kValidateReqMin)) return -1;
    FieldNum(io, kMsg, "SignalType", frame[19]);
    FieldNum(io, kMsg, "Timer", frame[20]);
    FieldNum(io, kMsg, "Result", frame[21]);
    if (frame[19] != 0) return Fail(io, me, "Signal Type");
    if (frame[20] != 0) return Fail(io, me, "TIMER");
    if (frame[21] != 1) return Fail(io, me, "REUSLT");
    return 0;
}

// *toggleMs is written only on acceptance: Timer 1 gives 200 ms and Timer 34 gives 3500 ms.
// Callers have to tell -2 from -1.
int CheckValidateReqStep2(const SlacIo& io, const uint8_t* frame, size_t length, int* toggleMs) {
    static const char* const kMsg = "CM_VALIDATE.REQ";
    const char* const me = "CheckValidateReqStep2";
    PLC_LOG(DBG_DEBUG, "C %d:<-- CM_VALIDATE.REQ 2 (%d)\n", io.gun, detail::ThreadId());
    int rc = 0;
    // A short frame sets rc instead of returning, so that it also gets the closing log line.
    if (!LongEnough(io, me, length, kValidateReqMin)) {
        rc = -1;
    } else {
        FieldNum(io, kMsg, "SignalType", frame[19]);
        FieldNum(io, kMsg, "Timer", frame[20]);
        FieldNum(io, kMsg, "Result", frame[21]);
        if (frame[19] != 0) {
            rc = Fail(io, me, "Signal Type");
        } else if (frame[21] != 1) {
            // Fail is called just for its log line, as its -1 would hide the separate code. Result
            // is tested before Timer, so a vehicle that ends the validation is recognised whatever
            // its Timer holds.
            Fail(io, me, "REUSLT");
            return -2;
        } else if (frame[20] < 1 || frame[20] > kValidateTimerMax) {
            rc = Fail(io, me, "TIMER");
        }
    }
    if (rc != 0) {
        PLC_LOG(DBG_DEBUG, "C %d:CM_VALIDATE.IND ?\n", io.gun);
        return rc;
    }
    *toggleMs = (frame[20] + 1) * 100;
    return 0;
}

// Ties the request to the session through the RunID and to this station through EVSE_MAC. The
// record changes only after the whole chain has passed, and SlacMatchCnf then answers from it.
int CheckSlacMatchReq(const SlacIo& io, const uint8_t* frame, size_t length) {
    static const char* const kMsg = "CM_SLAC_MATCH.REQ";
    const char* const me = "CheckSlacMatchReq";
    SlacSession& s = *io.session;
    PLC_LOG(DBG_CRIT, "C %d:<-- CM_SLAC_MATCH.REQ (%d)\n", io.gun, detail::ThreadId());
    // The RunID takes 8 bytes from offset 69, so the last byte read is 76 and 77 bytes are needed.
    if (!LongEnough(io, me, length, kSlacMatchReqMin)) {
        PLC_LOG(DBG_DEBUG, "C %d:<-- CM_SLAC_MATCH.REQ ?\n", io.gun);
        return -1;
    }
    FieldNum(io, kMsg, "APPLICATION_TYPE", frame[19]);
    FieldNum(io, kMsg, "SECURITY_TYPE", frame[20]);
    FieldNum(io, kMsg, "MVFLength", GetLE16(frame + 21));
    FieldHex(io, kMsg, "PEV_ID", frame + 23, kSlacIdLen);
    FieldHex(io, kMsg, "PEV_MAC", frame + 40, kEtherAddrLen);
    FieldHex(io, kMsg, "EVSE_ID", frame + 46, kSlacIdLen);
    FieldHex(io, kMsg, "EVSE_MAC", frame + 63, kEtherAddrLen);
    FieldHex(io, kMsg, "RunID", frame + 69, kSlacRunIdLen);

    int rc = 0;
    if (std::memcmp(frame + 69, s.RunID, kSlacRunIdLen) != 0) {
        rc = Fail(io, me, "INVALID RunID");
    } else if (frame[19] != s.APPLICATION_TYPE) {
        rc = Fail(io, me, "APPLICATION_TYPE");
    } else if (frame[20] != s.SECURITY_TYPE) {
        rc = Fail(io, me, "SECURITY_TYPE");
    } else if (GetLE16(frame + 21) != kSlacMatchReqMvfLength) {
        rc = Fail(io, me, "MVFLength");
    } else if (!AllZero(frame + 23, kSlacIdLen)) {
        rc = Fail(io, me, "PEV_ID");
    } else if (std::memcmp(frame + 40, frame + kOffSource, kEtherAddrLen) != 0) {
        // The PEV_MAC field is compared with the frame's own source address, not with the record,
        // so the vehicle must name itself.
        rc = Fail(io, me, "PEV_MAC");
    } else if (std::memcmp(frame + 63, s.EVSE_MAC, kEtherAddrLen) != 0) {
        // A request that names another station's MAC is refused here, even if this station
        // received it.
        rc = Fail(io, me, "EVSE_MAC");
    } else if (!AllZero(frame + 46, kSlacIdLen)) {
        rc = Fail(io, me, "EVSE_ID");
    }
    if (rc != 0) {
        PLC_LOG(DBG_DEBUG, "C %d:<-- CM_SLAC_MATCH.REQ ?\n", io.gun);
        return rc;
    }
    // At this point PEV_ID is known to be zero and the RunID already equals the record's. PEV_MAC
    // was not compared with the record, so this copy decides where the confirmation goes.
    std::memcpy(s.PEV_ID, frame + 23, kSlacIdLen);
    std::memcpy(s.PEV_MAC, frame + 40, kEtherAddrLen);
    std::memcpy(s.RunID, frame + 69, kSlacRunIdLen);
    return 0;
}

int CheckAMPReq(const SlacIo& io, const uint8_t* frame, size_t length) {
    const char* const me = "CheckAMPReq";
    PLC_LOG(DBG_DEBUG, "C %d:<-- CM_AMP_MAP.REQ \n", io.gun);
    // First only the 21 bytes up to the end of AMLEN are required, so that a wrong map length is
    // reported as AMLEN and not as a short frame.
    if (!LongEnough(io, me, length, 21)) return -1;
    FieldNum(io, "CM_AMP_MAP.REQ", "AMLEN", GetLE16(frame + 19));
    if (GetLE16(frame + 19) != kAmpMapLength) return Fail(io, me, "AMLEN");
    // Two four-bit entries share a byte: 917 entries need (917 + 1) / 2 = 459 bytes, which with
    // the 21 bytes before them makes 480.
    if (!LongEnough(io, me, length, kAmpMapReqMin)) return -1;
    PLC_LOG(DBG_DEBUG, "C %d:CM_AMP_MAP.REQ.AMDATA ", io.gun);
    DebugHexOut("plc_slac", __func__, 0, DBG_DEBUG, frame + 21,
                static_cast<int>(kAmpMapReqMin - 21));
    DebugOut("plc_slac", __func__, 0, DBG_DEBUG, "\n");
    return 0;
}

// Tests only the length and ResType. The sender is not compared with the session here, so a caller
// that cares has to do it, for example with CheckMessageWithOSA.
int CheckAMPCnf(const SlacIo& io, const uint8_t* frame, size_t length) {
    const char* const me = "CheckAMPCnf";
    PLC_LOG(DBG_DEBUG, "C %d:<-- CM_AMP_MAP.CNF \n", io.gun);
    if (!LongEnough(io, me, length, kAmpMapCnfMin)) return -1;
    FieldNum(io, "CM_AMP_MAP.CNF", "ResType", frame[19]);
    if (frame[19] != 0) return Fail(io, me, "ResType");
    return 0;
}

// A return of 0 with *linked false means the modem answered and has no link, while -1 means there
// was no usable answer. With a null modemMac the source address is not tested. Vendor messages
// carry an OUI, so their body starts at offset 20 and not at 19.
int ReadPlLinkStatusCnf(const SlacIo& io, const uint8_t* frame, size_t length, bool* linked,
                        const uint8_t* modemMac) {
    const char* const me = "ReadPlLinkStatusCnf";
    if (!LongEnough(io, me, length, kPlLinkStatusCnfMin)) return -1;
    // Only the station's own modem answers the query, and it answers this channel.
    if (std::memcmp(frame + kOffDestination, io.channel->host, kEtherAddrLen) != 0 ||
        std::memcmp(frame + kOffOUI, kQualcommOUI, sizeof kQualcommOUI) != 0 ||
        (modemMac != nullptr && std::memcmp(frame + kOffSource, modemMac, kEtherAddrLen) != 0)) {
        PLC_LOG(DBG_DEBUG, "C %d:%s: not from the local modem\n", io.gun, me);
        return -1;
    }
    // A nonzero status is rejected without a log line, and *linked keeps the caller's last value.
    if (frame[20] != 0) return -1;  // MSTATUS
    *linked = frame[21] == 1;
    return 0;
}

}  // namespace plc
