// The Tul protocol's frame, reader and message records.
#include "tul_msg.h"

#include <cstring>

namespace {

// Shifting the value instead of copying its memory gives the same two bytes whatever the host's
// byte order, and p needs no alignment.
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The bytes are combined as int and the result is unsigned, 0 to 65535; a caller that needs a
// signed number casts it, as TulEvseStatus::Get does.
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Zeroes the message's fixed size; false when cap is smaller.
bool Clear(uint8_t* out, size_t cap, int size) {
    // A failed check leaves out untouched, so an Encode that returns -1 has written nothing.
    if (out == nullptr || cap < static_cast<size_t>(size)) return false;
    // The encoders store only the bytes that carry a value; the zero and filler bytes of each
    // message come from here, so Clear must run before the first field is written.
    std::memset(out, 0, static_cast<size_t>(size));
    return true;
}

// Longer data passes too: the decoders read their fixed offsets and ignore whatever follows.
bool Holds(const uint8_t* data, size_t len, int size) {
    return data != nullptr && len >= static_cast<size_t>(size);
}

}  // namespace

// With at most 255 data bytes the sum cannot exceed 255 * 255 = 65025, so it never wraps. A zero
// or negative len skips the loop and gives 0.
uint32_t TulChecksum(const uint8_t* data, int len) {
    uint32_t sum = 0;
    for (int i = 0; i < len; ++i) sum += data[i];
    return sum;
}

int TulFrameEncode(uint8_t cmd, const uint8_t* data, int len, uint8_t* out, int cap) {
    // This comes before the range check, so null data yields a valid empty frame of 8 bytes
    // whatever len was passed.
    if (data == nullptr) len = 0;
    if (len < 0 || len > kTulMaxPayload || out == nullptr || cap < len + kTulFrameOverhead) return -1;
    out[0] = kTulStartToBoard[0];
    out[1] = kTulStartToBoard[1];
    out[2] = cmd;
    out[3] = static_cast<uint8_t>(len);
    if (len > 0) std::memcpy(out + 4, data, static_cast<size_t>(len));
    // The sum covers the payload only, not the start pair, command or length. Payload 01 02 FF
    // sums to 258, which goes out as 02 01 00 00.
    const uint32_t sum = TulChecksum(out + 4, len);
    for (int i = 0; i < 4; ++i) out[4 + len + i] = static_cast<uint8_t>(sum >> (8 * i));
    return len + kTulFrameOverhead;
}

// st is passed by value but its members are references, so every assignment below changes the
// caller's own fields. The type, length and body collect in msg between calls, so the caller must
// pass the same msg until a frame ends, and status must be 0 before the first byte.
TulReadResult TulReadByte(TulReaderState st, uint8_t b, EVSE_MSG_T* msg, uint32_t* computed) {
    switch (st.status) {
        case 0:
            if (b == kTulStartFromBoard[0]) st.status = 1;
            break;
        case 1:
            st.status = (b == kTulStartFromBoard[1]) ? 2 : 0;
            break;
        case 2:
            msg->msg_type = b;
            st.status = 3;
            break;
        case 3:
            msg->length = b;
            // The offset is reset for each frame here, before any body byte can be stored.
            st.offset = 0;
            // A frame without body goes straight on to its checksum.
            st.status = msg->length == 0 ? 5 : 4;
            break;
        case 4:
            // length is one byte, so the body (at most 255 bytes) always fits.
            msg->body[st.offset++] = b;
            // offset has already been advanced, so for length 3 the third byte makes it 3 and the
            // next byte is taken as the first of the checksum.
            if (st.offset == msg->length) st.status = 5;
            break;
        case 5:
            // A plain assignment discards the checksum of the previous frame; the three later
            // steps OR their bytes into it.
            st.checksum = b;
            st.status = 6;
            break;
        case 6:
            st.checksum |= static_cast<uint32_t>(b) << 8;
            st.status = 7;
            break;
        case 7:
            st.checksum |= static_cast<uint32_t>(b) << 16;
            st.status = 8;
            break;
        case 8: {
            // The cast comes before the shift because b would otherwise be promoted to a signed
            // int, which a byte of 0x80 or more shifted by 24 would overflow.
            st.checksum |= static_cast<uint32_t>(b) << 24;
            // Reset before the verdict, so after a good or a bad frame alike the next byte is
            // looked at as a possible start.
            st.status = 0;
            const uint32_t sum = TulChecksum(msg->body, msg->length);
            // The sum is handed out for good frames as well; a caller that does not want it passes
            // null.
            if (computed != nullptr) *computed = sum;
            return sum == st.checksum ? kTulReadFrame : kTulReadBadSum;
        }
        // A status outside 0 to 8 can only come from the caller's field; the byte is dropped and
        // the search for a start begins again.
        default:
            st.status = 0;
            break;
    }
    return kTulReadMore;
}

// The cast keeps the multiplier's bit pattern, so -1 travels as FF. A multiplier of -1 with value
// 4000 is 400.0 and is written as FF, unit, A0 0F.
void TulPhysical::Put(uint8_t* p) const {
    p[0] = static_cast<uint8_t>(multiplier);
    p[1] = unit;
    PutLe16(p + 2, value);
}

void TulPhysical::Get(const uint8_t* p) {
    multiplier = static_cast<int8_t>(p[0]);
    unit = p[1];
    value = GetLe16(p + 2);
}

// Clears its own 8 bytes, so it does not depend on the state of the buffer; p must have room for
// all of them.
void TulEvStatus::Put(uint8_t* p) const {
    std::memset(p, 0, kTulEvStatusLen);
    p[0] = ready;
    p[3] = errorCode;
    p[4] = soc;
}

void TulEvseStatus::Get(const uint8_t* p) {
    isolation = p[0];
    statusCode = p[1];
    notification = p[2];
    // The cast restores the sign: bytes FF FF read as -1, not 65535.
    notificationMaxDelay = static_cast<int16_t>(GetLe16(p + 4));
}

// ---- requests ------------------------------------------------------------------------------

int TulSessionSetup::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulSessionSetupLen)) return -1;
    out[0] = sizeof evccId;
    std::memcpy(out + 4, evccId, sizeof evccId);
    return kTulSessionSetupLen;
}

int TulServiceDiscovery::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulServiceDiscoveryLen)) return -1;
    return kTulServiceDiscoveryLen;
}

int TulPaymentSelection::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulPaymentSelectionLen)) return -1;
    out[0] = 1;
    out[1] = 1;
    out[2] = 1;
    return kTulPaymentSelectionLen;
}

int TulChargeParameter::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulChargeParameterLen)) return -1;
    out[0] = transferMode;
    // The status block fills bytes 4 to 11, and the five physical values follow without gaps from
    // 12 to 31.
    ev.Put(out + 4);
    maxCurrent.Put(out + 12);
    maxPower.Put(out + 16);
    maxVoltage.Put(out + 20);
    energyCapacity.Put(out + 24);
    energyRequest.Put(out + 28);
    out[32] = fullSoc;
    out[33] = bulkSoc;
    return kTulChargeParameterLen;
}

int TulEvStatusRequest::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulEvStatusRequestLen)) return -1;
    // Cable check and welding detection share this encoding; only the command byte given to
    // TulFrameEncode tells them apart.
    ev.Put(out);
    return kTulEvStatusRequestLen;
}

int TulPreCharge::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulPreChargeLen)) return -1;
    ev.Put(out);
    targetVoltage.Put(out + 8);
    targetCurrent.Put(out + 12);
    return kTulPreChargeLen;
}

int TulPowerDelivery::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulPowerDeliveryLen)) return -1;
    // Only bytes 0 and 4 to 13 are set; the rest of the 104 bytes stay zero.
    out[0] = progress;
    ev.Put(out + 4);
    out[12] = bulkChargeComplete;
    out[13] = chargeComplete;
    return kTulPowerDeliveryLen;
}

int TulCurrentDemand::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulCurrentDemandLen)) return -1;
    // The status block starts at byte 0 here, not at 4 as in the charge parameter and power
    // delivery messages.
    ev.Put(out);
    targetCurrent.Put(out + 8);
    maxVoltage.Put(out + 12);
    maxCurrent.Put(out + 16);
    maxPower.Put(out + 20);
    out[24] = bulkChargeComplete;
    out[25] = chargeComplete;
    remainingToFull.Put(out + 28);
    remainingToBulk.Put(out + 32);
    targetVoltage.Put(out + 36);
    return kTulCurrentDemandLen;
}

// ---- replies -------------------------------------------------------------------------------

int TulAuthorizationReply::Decode(const uint8_t* data, size_t len) {
    // When the check fails the record keeps the values it had before, so the caller must test the
    // result before using the fields.
    if (!Holds(data, len, kTulAuthorizationReplyLen)) return -1;
    responseCode = data[0];
    processing = data[1];
    return 0;
}

int TulChargeParameterReply::Decode(const uint8_t* data, size_t len) {
    if (!Holds(data, len, kTulChargeParameterReplyLen)) return -1;
    responseCode = data[0];
    processing = data[4];
    evse.Get(data + 8);
    maxCurrent.Get(data + 16);
    maxPower.Get(data + 20);
    maxVoltage.Get(data + 24);
    minCurrent.Get(data + 28);
    minVoltage.Get(data + 32);
    currentRegulationTolerance.Get(data + 36);
    peakCurrentRipple.Get(data + 40);
    // The last value ends at byte 47, which is why the reply must hold 48 bytes.
    energyToBeDelivered.Get(data + 44);
    return 0;
}

int TulCableCheckReply::Decode(const uint8_t* data, size_t len) {
    if (!Holds(data, len, kTulCableCheckReplyLen)) return -1;
    responseCode = data[0];
    processing = data[4];
    evse.Get(data + 8);
    return 0;
}

int TulPresentVoltageReply::Decode(const uint8_t* data, size_t len) {
    if (!Holds(data, len, kTulPresentVoltageReplyLen)) return -1;
    responseCode = data[0];
    // This reply has no processing byte, so its status block begins at 4 instead of 8 as in the
    // cable check reply.
    evse.Get(data + 4);
    presentVoltage.Get(data + 12);
    return 0;
}

int TulPowerDeliveryReply::Decode(const uint8_t* data, size_t len) {
    if (!Holds(data, len, kTulPowerDeliveryReplyLen)) return -1;
    responseCode = data[0];
    evse.Get(data + 4);
    return 0;
}

int TulCurrentDemandReply::Decode(const uint8_t* data, size_t len) {
    if (!Holds(data, len, kTulCurrentDemandReplyLen)) return -1;
    responseCode = data[0];
    evse.Get(data + 4);
    presentVoltage.Get(data + 12);
    presentCurrent.Get(data + 16);
    // Any non-zero byte counts as reached, not just 1.
    currentLimitAchieved = data[20] != 0;
    voltageLimitAchieved = data[21] != 0;
    powerLimitAchieved = data[22] != 0;
    maxVoltage.Get(data + 24);
    maxCurrent.Get(data + 28);
    maxPower.Get(data + 32);
    return 0;
}

int TulResponseCodeReply::Decode(const uint8_t* data, size_t len) {
    if (!Holds(data, len, kTulResponseCodeReplyLen)) return -1;
    responseCode = data[0];
    return 0;
}

// ---- board commands and reports ------------------------------------------------------------

int TulInitReply::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulInitReplyLen)) return -1;
    out[4] = 1;
    out[5] = 0;
    out[6] = 1;
    out[7] = kTulReleaseFieldSize;
    // Without a release text the field stays all zero, but its size in byte 7 is still sent.
    if (release != nullptr) {
        // strnlen stops at 24 bytes, so the copy ends at byte 31 at the latest; a text of 24
        // characters or more fills the field and leaves no terminating NUL.
        std::memcpy(out + 8, release, strnlen(release, kTulReleaseFieldSize));
    }
    return kTulInitReplyLen;
}

int TulStart::Decode(const uint8_t* data, size_t len) {
    // One byte is enough; an empty body gives -1 and leaves protocol as it was.
    if (!Holds(data, len, 1)) return -1;
    protocol = data[0];
    return 0;
}

int TulAllStopReply::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulAllStopReplyLen)) return -1;
    return kTulAllStopReplyLen;
}

int TulReportV2G::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulReportV2GLen)) return -1;
    out[0] = code;
    return kTulReportV2GLen;
}

int TulReportState::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulReportStateLen)) return -1;
    out[0] = kind;
    out[1] = value1;
    out[2] = value2;
    return kTulReportStateLen;
}

int TulReportSlac::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulReportSlacLen)) return -1;
    out[0] = code;
    out[4] = attenuation;
    // The six MAC bytes fill 6 to 11, the end of the message; byte 5 stays zero.
    std::memcpy(out + 6, evMac, sizeof evMac);
    return kTulReportSlacLen;
}

int TulReportSdp::Encode(uint8_t* out, size_t cap) const {
    if (!Clear(out, cap, kTulReportSdpLen)) return -1;
    // The port goes low byte first: 15118 (0x3B0E) is sent as 0E 3B.
    PutLe16(out + 4, port);
    out[6] = security;
    out[7] = transport;
    return kTulReportSdpLen;
}
