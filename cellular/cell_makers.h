// One class per modem maker: the network interface, the extra set-up commands, the SIM number
// command, the service and link checks, the dial sequence and the maker's own replies.
#pragma once

#include "cell_base.h"

namespace cellular {

// Dialing, disconnecting, the SIM check and the service check stay with CellBase here, so a change
// to those base methods reaches this maker directly.
class CellLongSung : public CellBase {
public:
    // fd is only the first port: after each reset RostellMain closes cell->Port(), reopens the
    // device and hands the new descriptor to SetPort, so a copy of fd kept elsewhere would go
    // stale.
    explicit CellLongSung(int fd) : CellBase(fd) {}
    const char* GetEthDevName() override { return "wwan0"; }
    // Called at start-up and again after each reset on the same object, before CheckSimCard both
    // times, so it has to be repeatable.
    int Initialize() override;
    int CheckConnection() override;
    AtResponse_t ParseAtResult(char* reply) override;
    int DealHint(AtResponse_t response) override;
};

class CellChuangYi : public CellBase {
public:
    explicit CellChuangYi(int fd) : CellBase(fd) {}
    const char* GetEthDevName() override { return "eth1"; }
    // Replaced by this maker alone. ApplySettings does not pass the configured IMSI on, so the
    // settings file does not reach this method that way.
    int SetCardIMSI(const char* imsi) override;
    int Initialize() override;
    int CheckConnection() override;
    int CheckServiceStatus() override;
    int DoConnect() override;
    AtResponse_t ParseAtResult(char* reply) override;
    int DealHint(AtResponse_t response) override;
};

class CellNodeCom : public CellBase {
public:
    explicit CellNodeCom(int fd) : CellBase(fd) {}
    // usb0 here and eth1 for CellChuangYi, wwan0 for the other five: ask the object for the name
    // instead of assuming one.
    const char* GetEthDevName() override { return "usb0"; }
    int Initialize() override;
    int CheckConnection() override;
    int CheckServiceStatus() override;
    int DoConnect() override;
    AtResponse_t ParseAtResult(char* reply) override;
    int DealHint(AtResponse_t response) override;
};

class CellHuaWei909s : public CellBase {
public:
    explicit CellHuaWei909s(int fd) : CellBase(fd) {}
    const char* GetEthDevName() override { return "wwan0"; }
    int Initialize() override;
    int DisConnect() override;
    int CheckConnection() override;
    int CheckServiceStatus() override;
    int DoConnect() override;
    AtResponse_t ParseAtResult(char* reply) override;
    int DealHint(AtResponse_t response) override;
};

class CellZTE3630 : public CellBase {
public:
    explicit CellZTE3630(int fd) : CellBase(fd) {}
    const char* GetEthDevName() override { return "wwan0"; }
    int Initialize() override;
    int DisConnect() override;
    int CheckConnection() override;
    int CheckSimCard() override;
    int CheckServiceStatus() override;
    int DoConnect() override;
    AtResponse_t ParseAtResult(char* reply) override;
    int DealHint(AtResponse_t response) override;

protected:
    // Carries the AT prefix but no line ending, which the sender has to add.
    const char* IccidCommand() override { return "AT+ZGETICCID"; }
};

class CellQuectel : public CellBase {
public:
    explicit CellQuectel(int fd) : CellBase(fd) {}
    const char* GetEthDevName() override { return "wwan0"; }
    int Initialize() override;
    int DisConnect() override;
    int CheckConnection() override;
    int CheckSimCard() override;
    int CheckServiceStatus() override;
    int ReadCSQ() override;
    int DoConnect() override;
    // DealHint is not replaced here or in CellSimCom, so response codes from this parser meet the
    // CellBase handling.
    AtResponse_t ParseAtResult(char* reply) override;

protected:
    const char* IccidCommand() override { return "AT+QCCID"; }
};

// Replaces the same methods as CellQuectel but derives from CellBase, so a change made in one is
// not carried to the other.
class CellSimCom : public CellBase {
public:
    explicit CellSimCom(int fd) : CellBase(fd) {}
    const char* GetEthDevName() override { return "wwan0"; }
    int Initialize() override;
    int DisConnect() override;
    int CheckConnection() override;
    int CheckSimCard() override;
    int CheckServiceStatus() override;
    int ReadCSQ() override;
    int DoConnect() override;
    AtResponse_t ParseAtResult(char* reply) override;

protected:
    const char* IccidCommand() override { return "AT+CICCID"; }
};

// The object for a maker code (CheckDevType), or null for an unknown maker.
CellBase* CreateCell(unsigned maker, int fd);

}  // namespace cellular
