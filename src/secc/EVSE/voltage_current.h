// A voltage and a current that the board sets together (one register, one reply), kept as one
// atomic record: a reader on another thread gets both values of the same write, never the voltage
// of one write with the current of the one before.
#pragma once

#include <atomic>

// Aligned to its size, so that every compiler sees a lock-free 8-byte access (clang calls the
// generic atomic library otherwise, which the station does not link).
struct alignas(8) VoltageCurrent {
    float voltage = 0;  // V
    float current = 0;  // A
};

class AtomicVoltageCurrent {
public:
    VoltageCurrent load() const { return m_value.load(); }
    void store(VoltageCurrent value) { m_value.store(value); }

    // One value of the pair as a float of its own (read and set like an atomic float); setting it
    // keeps the other value as it stands.
    template <float VoltageCurrent::*Field>
    class Half {
    public:
        explicit Half(AtomicVoltageCurrent& pair) : m_pair(pair) {}
        Half(const Half&) = delete;
        Half& operator=(const Half&) = delete;

        float load() const { return m_pair.load().*Field; }
        void store(float value) { m_pair.Set(Field, value); }
        float operator=(float value) {
            store(value);
            return value;
        }

    private:
        AtomicVoltageCurrent& m_pair;
    };
    using Voltage = Half<&VoltageCurrent::voltage>;
    using Current = Half<&VoltageCurrent::current>;

private:
    void Set(float VoltageCurrent::*field, float value) {
        VoltageCurrent old = m_value.load();
        VoltageCurrent next;
        do {
            next = old;
            next.*field = value;
        } while (!m_value.compare_exchange_weak(old, next));
    }

    std::atomic<VoltageCurrent> m_value{VoltageCurrent{}};
};
