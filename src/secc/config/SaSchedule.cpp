/*
 * Holds the vehicle's charging profile and the station's power schedules in containers with fixed
 * upper limits. Adding to a full container returns false and changes nothing. Entries are copied
 * in, while a schedule list takes over the schedule object itself and hands out plain pointers
 * that it still owns.
 */
#include "config/SaSchedule.h"

#include "debug_log.h"

bool ChargingProfile::AddEntry(const ProfileEntryType* entry) {
    if (!DBG_ASSERT(entry != nullptr)) return false;
    if (m_entryVect.size() >= kMaxEntries) return false;
    // Stamped while the profile is empty, so a new profile gets a new time only after CleanUp.
    if (m_entryVect.empty()) m_nUnixTime = time(nullptr);
    m_entryVect.push_back(*entry);
    return true;
}

void ChargingProfile::CleanUp() {
    m_entryVect.clear();
    m_nUnixTime = 0;
}

void ChargingProfile::Dump() const {
    DBG_OUT(DBG_ALWAYS, "EV_ChargingProfile: EntryCount %d\n", static_cast<int>(m_entryVect.size()));
    for (size_t i = 0; i < m_entryVect.size(); ++i) {
        const ProfileEntryType& e = m_entryVect[i];
        DBG_OUT(DBG_ALWAYS, "\t [%2d] Start %5d MaxPower %16f Phases %d\n", static_cast<int>(i),
                e.start, static_cast<double>(e.max_power), e.max_phases);
    }
}

bool SaSchedule::AddEntry(const PMaxScheduleEntry_T* entry) {
    if (!DBG_ASSERT(entry != nullptr)) return false;
    if (m_scheduleVect.size() >= kMaxEntries) return false;
    m_scheduleVect.push_back(*entry);
    return true;
}

void SaSchedule::Dump() const {
    DBG_OUT(DBG_ALWAYS, "Schedule : EntryCount %d\n", static_cast<int>(m_scheduleVect.size()));
    for (size_t i = 0; i < m_scheduleVect.size(); ++i) {
        const PMaxScheduleEntry_T& e = m_scheduleVect[i];
        DBG_OUT(DBG_ALWAYS, "\t [%2d] MaxPower %16f RelativeTimes %d\n", static_cast<int>(i),
                static_cast<double>(e.powerMax), e.relativeTimes);
    }
}

bool SaScheduleList::AddSchedule(SaSchedule* schedule) {
    if (!DBG_ASSERT(schedule != nullptr)) return false;
    if (m_nScheduleCount >= kMaxSchedules) return false;
    // Slots fill from index 0 without gaps, so every slot below the count holds a schedule, unless
    // a caller changes the public members.
    m_pSchedule[m_nScheduleCount++].reset(schedule);
    return true;
}

const SaSchedule* SaScheduleList::GetSaScheduleByID(int id) const {
    if (id < 1 || id > 255) return nullptr;
    for (int i = 0; i < m_nScheduleCount; ++i) {
        // Relies on that rule and dereferences without a null check.
        if (m_pSchedule[i]->m_ID == id) return m_pSchedule[i].get();
    }
    return nullptr;
}

const SaSchedule* SaScheduleList::GetSaScheduleByIdx(int index) const {
    if (index < 0 || index >= m_nScheduleCount) return nullptr;
    return m_pSchedule[index].get();
}

// Deletes the schedules, so pointers obtained from the two getters become invalid here.
void SaScheduleList::CleanUp() {
    for (auto& schedule : m_pSchedule) schedule.reset();
    m_nScheduleCount = 0;
}
