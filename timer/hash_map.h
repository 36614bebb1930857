// CHashMap: a chained hash table from 32-bit keys to pointers, over a node
// pool sized once by Allocate, so that Insert and Remove only relink nodes.
// The nodes in use also form a list with the newest insertion first; the
// timer engine walks its timers in that order.
//
// Thread safety: none. The owner serialises every call (the timer engine
// does it under its engine lock).
#ifndef VL_TIMER_HASH_MAP_H_
#define VL_TIMER_HASH_MAP_H_

#include <cstdint>

class CHashMap {
public:
    struct Node {
        Node* chainPrev;  // bucket chain
        Node* chainNext;  // bucket chain; also links the free list
        Node* usedPrev;   // in-use list, newest first
        Node* usedNext;
        std::int32_t bucket;
        std::uint32_t key;
        void* value;
    };

    CHashMap();
    virtual ~CHashMap();
    CHashMap(const CHashMap&) = delete;
    CHashMap& operator=(const CHashMap&) = delete;

    // Both return 1, or 0 (and change nothing) once the table is allocated.
    // Non-positive values are stored; Allocate then refuses them.
    int SetCapacity(int capacity);
    int SetBucketCount(std::uint32_t bucketCount);

    // Obtains the node pool and the bucket array and resets the table.
    // 1 on success; 0 when already allocated or when the capacity or the
    // bucket count is not positive; -2 when the pool cannot be obtained, -3
    // when the bucket array cannot. On a failure the table stays unallocated.
    int Allocate();

    // Empties the table: no bucket chain, no node in use, every node on the
    // free list in index order. 1, or 0 when not allocated.
    int Reset();

    // 1 when a new node was taken (it becomes First()); 2 when the key was
    // present and only its value was replaced; -2 when every node is in use
    // (nothing changes); 0 when not allocated.
    int Insert(std::uint32_t key, void* value);

    // The node holding `key`, or null (also when not allocated or empty).
    Node* Find(std::uint32_t key) const;

    // 1 and *value = the key's value, or 0 and *value = null when absent.
    int Lookup(std::uint32_t key, void** value) const;

    // 1 when the key was found and its node freed, 0 otherwise.
    int Remove(std::uint32_t key);

    // Frees a node that is in use: it leaves its chain and the in-use list
    // and goes to the end of the free list, so that it is taken again only
    // after every node freed before it. REQUIRES: `node` came from Find or
    // First/Next of this table and is still in use; null is ignored.
    void RemoveNode(Node* node);

    // The in-use list, newest insertion first. Next(null) is null.
    Node* First() const { return m_usedHead; }
    static Node* Next(const Node* node) { return node ? node->usedNext : nullptr; }

    // Releases the pool and the buckets; the table is unallocated again and
    // keeps its capacity and bucket count.
    void Free();

    bool IsAllocated() const { return m_nodes != nullptr; }
    int Count() const { return m_count; }
    int Capacity() const { return m_capacity; }
    std::uint32_t BucketCount() const { return m_bucketCount; }

private:
    Node* m_nodes = nullptr;
    Node* m_freeHead = nullptr;
    Node* m_freeTail = nullptr;
    Node* m_usedHead = nullptr;
    Node** m_buckets = nullptr;
    std::int32_t m_capacity = 0;
    std::uint32_t m_bucketCount = 0;
    std::int32_t m_count = 0;
};

#endif  // VL_TIMER_HASH_MAP_H_
