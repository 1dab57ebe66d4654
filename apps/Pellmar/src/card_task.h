// The card task of the start-up: every 300 ms it asks the card reader whether a card was read
// and, on a station without a screen (ScreenEn 0), turns the card into a default start or stop
// of charging on the last gun:
//   - the gun is idle: the next turn sends COM_OCPP_ASKAUTH to the power board (msg id 0xFFFF)
//     [gun number per matching gun-table entry][card id in a 20-byte field][3];
//   - the gun is charging or suspended (status 2, 3 or 4): the next turn sends OCPP_STOP to the
//     OCPP client (msg id 0xFFFF) [EVSE id hi lo][connector][meter value, 4 bytes big-endian]
//     [reason 8][card id, 16 bytes][20 zero bytes][3] and marks the stop as sent by card.
// A chosen gun is dropped after 600 turns (about 180 s) without a card action.
#pragma once

constexpr int kCardTaskTurnMs = 300;
constexpr int kCardTaskChooseTurns = 600;

// Starts the task's thread; 0, or -1 when it already runs or cannot start.
int CardTask_Start();
// Stops the thread and forgets the pending action (the station never does; the tests do).
void CardTask_Stop();
