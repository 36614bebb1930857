/*
 * Queues frames for a byte stream and tracks how far each has got. m_acked and m_written split
 * m_frames into acknowledged frames still kept, written ones not yet acknowledged, and waiting
 * ones; m_partial counts the bytes already written of the first waiting frame. The caller takes
 * bytes with NextChunk and reports the written part to Wrote, which gives finished frames the
 * stream offset that Acknowledge compares. Forget drops kept frames, and Rewind makes the held
 * ones due again.
 */
#include "tools/vlsyslog/syslog_out_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vlsyslog {

namespace {

[[noreturn]] void Broken(const char* what) {
    // A tool's own invariant, not input: stop before a frame goes out twice
    // in one stream or is lost without a count.
    const std::string line = std::string("vlsyslog: internal error: the send queue's rule broke: ") + what + "\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

}  // namespace

// Runs in constant time after each change, so it tests the byte totals only against bounds;
// RuleHolds recounts them exactly.
void COutQueue::Check() const {
    if (m_acked > m_written || m_written > m_frames.size()) Broken("acked <= written <= size");
    // A finished frame moves m_written on, so m_partial stays below the size of the next frame. An
    // empty frame in that place breaks the rule, so frames must not be empty.
    if (m_written == m_frames.size() ? m_partial != 0 : m_partial >= m_frames[m_written].bytes.size()) {
        Broken("partial inside the next frame");
    }
    if (m_acked == 0 && m_keptBytes != 0) Broken("kept bytes without kept frames");
    if (m_heldWrittenBytes < m_keptBytes + m_partial) Broken("written bytes below the kept ones");
}

bool COutQueue::RuleHolds() const {
    if (m_acked > m_written || m_written > m_frames.size()) return false;
    if (m_written == m_frames.size() ? m_partial != 0 : m_partial >= m_frames[m_written].bytes.size()) return false;
    size_t kept = 0;
    for (size_t i = 0; i < m_acked; ++i) kept += m_frames[i].bytes.size();
    if (kept != m_keptBytes) return false;
    size_t held = m_partial;
    for (size_t i = 0; i < m_written; ++i) held += m_frames[i].bytes.size();
    if (held != m_heldWrittenBytes) return false;
    // Acknowledge stops at the first frame whose end is not reached, which is only right while the
    // ends never decrease.
    for (size_t i = 1; i < m_written; ++i) {
        if (m_frames[i].end < m_frames[i - 1].end) return false;
    }
    return true;
}

void COutQueue::Add(std::string&& frame) {
    m_frames.push_back(Frame{std::move(frame)});
    Check();
}

// Changes nothing in the queue, so a repeated call gives the same bytes until Wrote reports
// progress. With frames of 100 and 50 bytes, m_partial 30 and limit 100, the chunk is 70 bytes of
// the first and 30 of the second.
void COutQueue::NextChunk(size_t limit, std::string* chunk) const {
    chunk->clear();
    for (size_t i = m_written; i < m_frames.size() && chunk->size() < limit; ++i) {
        const std::string& bytes = m_frames[i].bytes;
        const size_t from = i == m_written ? m_partial : 0;
        chunk->append(bytes, from, std::min(bytes.size() - from, limit - chunk->size()));
    }
}

// If 80 bytes of that chunk are taken with `before` at 1000, the first frame finishes at offset
// 1070 and m_partial becomes 10 in the second.
void COutQueue::Wrote(size_t taken, uint64_t before, uint64_t writeEnd, bool endsAtWrite) {
    size_t left = taken;
    uint64_t offset = before;
    while (left > 0 && m_written < m_frames.size()) {
        Frame& frame = m_frames[m_written];
        const size_t rest = frame.bytes.size() - m_partial;
        const size_t step = std::min(rest, left);
        left -= step;
        offset += step;
        m_heldWrittenBytes += step;
        if (step < rest) {
            m_partial += step;
            break;
        }
        // With `endsAtWrite` the frames finished by this write share its end, so none counts as
        // acknowledged before the whole write is.
        frame.end = endsAtWrite ? writeEnd : offset;
        ++m_written;
        m_partial = 0;
    }
    Check();
}

size_t COutQueue::Acknowledge(uint64_t acked, int64_t nowMs) {
    size_t newly = 0;
    while (m_acked < m_written && m_frames[m_acked].end <= acked) {
        m_frames[m_acked].ackedMs = nowMs;
        m_keptBytes += m_frames[m_acked].bytes.size();
        ++m_acked;
        ++newly;
    }
    Check();
    return newly;
}

COutQueue::Forgotten COutQueue::Forget(int64_t nowMs, int64_t keepMs, size_t keepBytes) {
    Forgotten f;
    // Drops the oldest first, by age or by size: with 300 and 200 bytes kept and keepBytes 250,
    // the first goes and the second stays unless its time is up.
    while (m_acked > 0 && (m_frames.front().ackedMs + keepMs <= nowMs || m_keptBytes > keepBytes)) {
        const size_t size = m_frames.front().bytes.size();
        m_keptBytes -= size;
        m_heldWrittenBytes -= size;
        m_frames.pop_front();
        // The dropped frame was counted as both acknowledged and written, so both indices move
        // down with it.
        --m_acked;
        --m_written;
        ++f.frames;
        f.bytes += size;
    }
    Check();
    return f;
}

COutQueue::Rewound COutQueue::Rewind(bool reset) {
    Rewound r;
    // A partly written frame counts as sent again, because it restarts from its first byte. With 2
    // acknowledged, 5 written and a partial one, a reset gives 6 again and 2 withdrawn; otherwise
    // 4 go again and 2 are let go.
    const size_t cut = m_partial > 0 ? 1 : 0;
    if (reset) {
        // The collector threw away what it had not read: what it
        // acknowledged lately is no longer known to be delivered.
        r.withdrawn = m_acked;
        r.again = m_written + cut;
    } else {
        r.again = m_written - m_acked + cut;
        r.let = m_acked;
        m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(m_acked));
    }
    // Every frame still held is now waiting. Old end offsets may stay in the frames, as Wrote sets
    // them anew before Acknowledge reads them.
    m_acked = 0;
    m_written = 0;
    m_partial = 0;
    m_keptBytes = 0;
    m_heldWrittenBytes = 0;
    Check();
    return r;
}

}  // namespace vlsyslog
