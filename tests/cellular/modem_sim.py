#!/usr/bin/env python3
"""A simulated LTE modem on the AT port: reads commands on standard input (socat joins it to the
pseudo-terminal that the dialer opens), appends every command line to a log file and answers from
the reply profile of one modem maker.

  modem_sim.py PROFILE LOG READY_FILE PORT [OPTION...]

PORT is the dialer's side of the pseudo-terminal; the simulator keeps it open so that the terminal
survives the dialer closing and reopening it. READY_FILE is created once the simulator listens.
Options:
  strict        commands the profile does not know are answered with ERROR (else OK)
  silent        stop answering after the second AT+CGMI (the modem dies once it is identified)
  nosim         the SIM number commands answer ERROR
  echo          every command is echoed before its reply (as with ATE1)
  urcimsi       a RING comes just before the IMSI in the reply to AT+CIMI
  noise         a burst of line noise comes first in the reply to AT+CIMI, and inside the
                operator's name
Special commands (sent by a test, not by the dialer): AT+SIMURC pushes unsolicited codes only;
AT+SIMSAY=TEXT pushes TEXT unasked (a late echo, say); AT+SIMHUSH makes the modem fall silent
from then on, AT+SIMWAKE makes a silent one answer again; AT+SIMMARK is logged and not answered (a mark in the log: what the port carried
before it has been logged).
"""
import os
import sys

ICCID = "89860112345678901234"

COMMON = {
    "AT": "OK",
    "ATZ": "OK",
    "AT&F": "OK",
    "ATE0": "OK",
    "AT+CFUN=0": "OK",
    "AT+CFUN=1": "OK",
    "AT+MODODR=2": "OK",
    "AT+CGSN": "867000000000001\r\n\r\nOK",
    "AT+MEID": "ERROR",
    "AT+CIMI": "460011234567890\r\n\r\nOK",
    "AT+CPIN?": "+CPIN: READY\r\n\r\nOK",
    "AT+SIMTEST?": "ERROR",
    "AT^ICCID?": "ERROR",
    "AT+COPS?": '+COPS: 0,0,"CHN-UNICOM",7\r\n\r\nOK',
    "AT+CSQ": "+CSQ: 23,99\r\n\r\nOK",
    "AT+CEREG?": "+CEREG: 0,1\r\n\r\nOK",
    "AT+CGREG?": "+CGREG: 0,1\r\n\r\nOK",
}

PROFILES = {
    "longsung": {
        "AT+CGMI": "LONGSUNG\r\n\r\nOK",
        "AT+SIMTEST?": "+SIMTEST: 3\r\n\r\nOK",
        "AT^ICCID?": "^ICCID: " + ICCID + "\r\n\r\nOK",
        "AT+DATASTATUS": "+DATASTATUS: 1\r\n\r\nOK",
    },
    "chuangyi": {
        "AT+CGMI": "Innofidei\r\n\r\nOK",
        "AT^ICCID?": "^ICCID: " + ICCID + "\r\n\r\nOK",
        "AT+SYSINFO": "+SYSINFO: 2,3,0,17,1,,4\r\n\r\nOK",
        "AT+RRCSTATE": "+RRCSTATE: 1,7\r\n\r\nOK",
    },
    "nodecom": {
        "AT+CGMI": "Nodecom\r\n\r\nOK",
        "AT^ICCID?": "^ICCID: " + ICCID + "\r\n\r\nOK",
        "AT+PKTSTATUS": "+PKTSTATUS: 1,0\r\n\r\nOK",
    },
    "huawei": {
        "AT+CGMI": "Huawei\r\n\r\nOK",
        "AT^ICCID?": "^ICCID: " + ICCID + "\r\n\r\nOK",
        "at^ NDISSTATQRY?": '^NDISSTATQRY: 1,,,"IPV4"\r\n\r\nOK',
    },
    "zte": {
        "AT+CGMI": "GOSUNCN\r\n\r\nOK",
        "AT+ZGETICCID": "+ZGETICCID: " + ICCID + "\r\n\r\nOK",
        "AT+ZPAS?": '+ZPAS: "LTE","CS_PS"\r\n\r\nOK',
        "AT+ZECMCALL?": "+ZECMCALL: IPV4,10.64.1.2,10.64.1.1,8.8.8.8\r\n\r\nOK",
    },
    "quectel": {
        "AT+CGMI": "Quectel\r\n\r\nOK",
        "AT+QCCID": "+QCCID: " + ICCID + "\r\n\r\nOK",
        "AT+QNWINFO": '+QNWINFO: "FDD LTE","46001","LTE BAND 3",1650\r\n\r\nOK',
        "AT+QNETDEVSTATUS?": "+QNETDEVSTATUS: 1,2,0,1\r\n\r\nOK",
        "AT$QCRMCALL=1,1": "$QCRMCALL: 1,V4\r\n\r\nOK",
    },
    "simcom": {
        "AT+CGMI": "SIMCOM INCORPORATED\r\n\r\nOK",
        "AT+CICCID": "+ICCID: " + ICCID + "\r\n\r\nOK",
        "AT+CPSI?": "+CPSI: LTE,Online,460-01,0x1816,27447306,402,EUTRAN-BAND3\r\n\r\nOK",
        "AT$QCRMCALL?": "$QCRMCALL: 1,V4\r\n\r\nOK",
        "AT$QCRMCALL=1,1,1,*": "$QCRMCALL: 1,V4\r\n\r\nOK",
    },
    # A modem of no known maker.
    "unknown": {"AT+CGMI": "ACME\r\n\r\nOK"},
}

SIM_NUMBER_COMMANDS = ("AT^ICCID?", "AT+ZGETICCID", "AT+QCCID", "AT+CICCID")

URC = "\r\n+CSQ: 1,99\r\n\r\n+NWTYPEIND: 17\r\n"

NOISE = "\xfe\x1b[2J\x7f\x9b\x01\xff"


def reply_for(table, command, strict):
    if command in table:
        return table[command]
    for key, value in table.items():
        if key.endswith("*") and command.startswith(key[:-1]):
            return value
    return "ERROR" if strict else "OK"


def main():
    profile, log_path, ready_path, port_path = sys.argv[1:5]
    options = set(sys.argv[5:])
    table = dict(COMMON)
    table.update(PROFILES[profile])
    if "nosim" in options:
        for command in SIM_NUMBER_COMMANDS:
            table[command] = "ERROR"
    if "urcimsi" in options:
        table["AT+CIMI"] = "RING\r\n\r\n" + table["AT+CIMI"]
    if "noise" in options:
        table["AT+CIMI"] = NOISE + "\r\n" + table["AT+CIMI"]
        table["AT+COPS?"] = '+COPS: 0,0,"CHN-UNICOM' + NOISE + '",7\r\n\r\nOK'
    strict = "strict" in options
    silent = "silent" in options
    echo = "echo" in options
    # Holding the dialer's side open keeps the terminal alive while the dialer reopens it.
    keep = os.open(port_path, os.O_RDWR | os.O_NOCTTY)
    log = open(log_path, "a", buffering=1)
    # A modem answers in its own time, whatever the host's processors are busy with: once started,
    # the simulator runs at a real-time priority when it may (its relay does too, cell_test_util).
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except (AttributeError, OSError):
        pass
    with open(ready_path, "w") as ready:
        ready.write("ready\n")
    cgmi_seen = 0
    pending = b""
    stdin = sys.stdin.buffer.raw
    while True:
        data = stdin.read(4096)
        if not data:
            break
        pending += data
        while True:
            cut = min((i for i in (pending.find(b"\r"), pending.find(b"\n")) if i >= 0), default=-1)
            if cut < 0:
                break
            line, pending = pending[:cut], pending[cut + 1:]
            command = line.decode("latin-1").strip()
            if not command:
                continue
            if command == "AT+SIMURC":
                os.write(1, URC.encode())
                continue
            if command.startswith("AT+SIMSAY="):
                os.write(1, ("\r\n" + command[len("AT+SIMSAY="):] + "\r\n").encode("latin-1"))
                continue
            if command == "AT+SIMHUSH":
                silent = True
                cgmi_seen = 2
                continue
            if command == "AT+SIMWAKE":
                silent = False
                continue
            log.write(command + "\n")
            if command == "AT+SIMMARK":
                continue
            if silent and cgmi_seen >= 2:
                continue
            if command == "AT+CGMI":
                cgmi_seen += 1
            answer = "\r\n" + reply_for(table, command, strict) + "\r\n"
            if echo:
                answer = command + "\r" + answer
            os.write(1, answer.encode("latin-1"))
    os.close(keep)


if __name__ == "__main__":
    main()
