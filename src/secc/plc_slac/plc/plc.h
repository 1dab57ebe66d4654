// The HomePlug AV layer of secc: everything the SLAC threads need to talk to the station's PLC
// modem and, through it, to the vehicle. Open this header first.
//
//   homeplug.h      frame layout, message types, header writers, MMEName/MMEMode, hexstring
//   plc_channel.h   the raw 0x88E1 channel: Channel, the template `channel`, openchannel,
//                   readpacket (poll time-out), sendmessage (pads to 60 bytes), closechannel
//   hpavkey.h       HPAVKeyNMK (password -> NMK), HPAVKeyNID (NMK -> NID)
//   network_key.h   NewNetworkKey: a fresh NMK/NID pair from the kernel's cryptographic generator
//   slac_session.h  SlacSession, the record of one SLAC exchange, and its initialisation
//   cm_set_key.h    evse_cm_set_key: loads a record's key into the modem
//   slac_messages.h the SLAC writers and checkers over (channel, record, frame buffer)
//
// How a SLAC thread uses it. A thread owns one Channel (opened on the configured interface from
// the template), one SlacSession and one kEtherMaxFrame-byte frame buffer, and builds a SlacIo
// from them with its gun number and ThreadName():
//
//     m_channel = channel;
//     SetChannelInterface(&m_channel, m_szIfName);
//     if (openchannel(&m_channel) != 0) ...               // the thread cannot work without it
//     SlacSessionInit(&m_session, m_channel.host, NIM_ID, NMK_ID);
//     ...
//     int type = 0;
//     m_nFrameLen = plc::ReadPacket(&m_channel, m_frame, &type);
//     if (type == (CM_SLAC_MATCH | MMTYPE_REQ) &&
//         plc::CheckSlacMatchReq(Io(), m_frame, m_nFrameLen) == 0)
//         plc::SlacMatchCnf(Io(), m_frame);
//
// The checkers take the length that ReadPacket returned and test it before any field. Writers
// clear and fill the buffer they are given: a thread that sends outside its own read loop (a
// stop, a resume) passes a buffer of its own. Nothing here keeps state between calls, so calls
// from different threads on different channels and records never interfere; one channel, record
// or buffer is used by one thread at a time (the caller's lock).
#pragma once

#include "cm_set_key.h"
#include "homeplug.h"
#include "hpavkey.h"
#include "network_key.h"
#include "plc_channel.h"
#include "slac_messages.h"
#include "slac_session.h"
