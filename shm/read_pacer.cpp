/*
 * Sleeps briefly when two turns end close together.
 */
#include "shm/read_pacer.h"

#include <thread>

void CReadPacer::AfterTurn() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (now - m_lastTurnEnd < kStreamGap) {
        std::this_thread::sleep_for(kPause);
        // Read afresh so the next gap excludes the sleep.
        m_lastTurnEnd = Clock::now();
        return;
    }
    m_lastTurnEnd = now;
}
