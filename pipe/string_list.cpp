/*
 * Keeps heap copies of texts in a pointer array whose first m_head slots are already taken.
 * Appending puts a copy behind the last slot, and a caller's index is shifted by m_head to find
 * its slot. Removing the front entry only advances m_head, and Compact later moves the live
 * pointers down and resets it.
 */
#include "pipe/string_list.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int32_t kInitialSlots = 16;

}  // namespace

CStringList::CStringList() : m_head(0) { m_entries.Reserve(kInitialSlots * CPtrArray::kSlotSize); }

CStringList::~CStringList() { Clear(); }

std::int32_t CStringList::Add(const char* text) {
    if (text == nullptr) return 0;
    const std::size_t length = std::strlen(text);
    if (length > 0x7FFFFFFEu) return 0;
    return AddBytes(text, static_cast<std::int32_t>(length));
}

std::int32_t CStringList::AddBytes(const char* bytes, std::int32_t length) {
    if (bytes == nullptr || length < 0) return 0;
    char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (copy == nullptr) return 0;
    std::memcpy(copy, bytes, static_cast<std::size_t>(length));
    copy[length] = '\0';
    const std::int32_t before = m_entries.GetCount();
    // Both counts include the taken slots, so an unchanged one means the array did not accept the
    // pointer and the copy is still ours to free.
    if (m_entries.Add(copy) == before) {
        std::free(copy);
        return 0;
    }
    return GetCount();
}

const char* CStringList::GetAt(std::int32_t index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return static_cast<const char*>(m_entries.GetAt(m_head + index));
}

std::int32_t CStringList::RemoveAt(std::int32_t index) {
    const std::int32_t count = GetCount();
    if (index < 0 || index >= count) return -1;
    std::free(m_entries.GetAt(m_head + index));
    if (index == 0) {
        m_entries.SetAt(m_head, nullptr);
        ++m_head;
        Compact();
    } else {
        m_entries.RemoveAt(m_head + index);
    }
    return count - index;
}

void CStringList::Clear() {
    for (std::int32_t i = m_head; i < m_entries.GetCount(); ++i) std::free(m_entries.GetAt(i));
    m_entries.Clear();
    m_head = 0;
}

void CStringList::RemoveAll() {
    for (std::int32_t i = m_head; i < m_entries.GetCount(); ++i) std::free(m_entries.GetAt(i));
    for (std::int32_t i = m_entries.GetCount() - 1; i >= 0; --i) m_entries.RemoveAt(i);
    m_head = 0;
}

void CStringList::Compact() {
    const std::int32_t slots = m_entries.GetCount();
    const std::int32_t live = slots - m_head;
    // Waiting until the taken slots equal the live ones pays for the move and keeps source and
    // target apart: of 4 entries, the first removal leaves 1 taken and 3 live and returns here,
    // the second gives 2 and 2 and moves slots 2 and 3 to 0 and 1.
    if (live > 0 && m_head < live) return;
    for (std::int32_t i = 0; i < live; ++i) m_entries.SetAt(i, m_entries.GetAt(m_head + i));
    // Removing the last slot only shortens the array.
    for (std::int32_t i = slots - 1; i >= live; --i) m_entries.RemoveAt(i);
    m_head = 0;
}
