// The vehicle's charging profile (PowerDeliveryReq) and the SA schedules (maximum power over time)
// that the adapter offers in ChargeParameterDiscovery.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

struct ProfileEntryType {
    int start;        // seconds from the start of the profile
    float max_power;  // W
    int max_phases;
};

class ChargingProfile {
public:
    static constexpr size_t kMaxEntries = 24;  // ProfileEntry occurs at most 24 times

    // False when 24 entries are held; otherwise appends a copy. The first entry records the
    // wall-clock time (a time stamp, not a time-out).
    bool AddEntry(const ProfileEntryType* entry);
    void CleanUp();
    void Dump() const;

    time_t m_nUnixTime = 0;
    std::vector<ProfileEntryType> m_entryVect;
};

struct PMaxScheduleEntry_T {
    float powerMax;     // W
    int relativeTimes;  // duration of this entry in seconds; entries follow each other from 0
};

class SaSchedule {
public:
    static constexpr size_t kMaxEntries = 1024;

    explicit SaSchedule(uint8_t id = 1) : m_ID(id) {}
    // False when 1024 entries are held; otherwise appends a copy.
    bool AddEntry(const PMaxScheduleEntry_T* entry);
    void Dump() const;

    uint8_t m_ID;  // SAScheduleTupleID, 1..255
    std::vector<PMaxScheduleEntry_T> m_scheduleVect;
};

class SaScheduleList {
public:
    static constexpr int kMaxSchedules = 3;

    SaScheduleList() = default;
    ~SaScheduleList() { CleanUp(); }
    SaScheduleList(const SaScheduleList&) = delete;
    SaScheduleList& operator=(const SaScheduleList&) = delete;

    // Takes ownership and appends; false (not taken, the caller still owns it) when 3 are held.
    bool AddSchedule(SaSchedule* schedule);
    // None for an ID outside 1..255, else the first held schedule with that ID.
    const SaSchedule* GetSaScheduleByID(int id) const;
    const SaSchedule* GetSaScheduleByIdx(int index) const;
    void CleanUp();

    std::unique_ptr<SaSchedule> m_pSchedule[kMaxSchedules];
    int m_nScheduleCount = 0;
};
