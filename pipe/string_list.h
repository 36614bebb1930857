// CStringList: an ordered list of text copies that the list owns. Entries
// are zero-terminated byte strings; each is one allocation of its length
// plus one. (The line queue does not build on it: it keeps its lines in one
// copy of the chunk they came in.)
//
// Taking entries from the front is amortised constant time: the first live
// entry is found through a head index into the pointer array instead of
// moving every later slot down, and the slots of taken entries are dropped
// only once they outnumber the live ones, so a queue of n lines is drained
// in O(n). Removing an
// entry elsewhere moves the entries behind it, as the array does.
//
// Thread safety: none inside; a list belongs to one object used by one
// thread at a time.
#ifndef VL_PIPE_STRING_LIST_H_
#define VL_PIPE_STRING_LIST_H_

#include <cstdint>

#include "base/ptr_array.h"

class CStringList {
public:
    // Empty, with room for 16 entries.
    CStringList();
    // Clear.
    virtual ~CStringList();

    CStringList(const CStringList&) = delete;
    CStringList& operator=(const CStringList&) = delete;

    // Appends a copy of `text`; the number of entries afterwards. A null
    // text, or a copy that cannot be allocated, adds nothing and gives 0.
    std::int32_t Add(const char* text);
    // Appends a copy of `length` bytes of `bytes` followed by a zero; as Add
    // (0 for null bytes or a negative length). `bytes` need not be
    // terminated.
    std::int32_t AddBytes(const char* bytes, std::int32_t length);

    std::int32_t GetCount() const { return m_entries.GetCount() - m_head; }
    // The entry's text, or null when index < 0 or index >= GetCount().
    const char* GetAt(std::int32_t index) const;
    // Frees the entry and closes the gap: later entries move down by one.
    // -1 (nothing changes) when index < 0 or index >= GetCount(); otherwise
    // the number of entries that were at or behind index (count - index).
    std::int32_t RemoveAt(std::int32_t index);
    // Frees every copy and empties the list, releasing its storage.
    void Clear();
    // Frees every copy and empties the list; the storage stays for the next
    // entries.
    void RemoveAll();

private:
    // Drops the slots of taken entries once they outnumber the live ones,
    // keeping the storage.
    void Compact();

    CPtrArray m_entries;
    std::int32_t m_head;  // slots before it hold entries already taken (null)
};

#endif  // VL_PIPE_STRING_LIST_H_
