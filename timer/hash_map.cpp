/*
 * Each pool node is at any moment either on the free list or in both a bucket chain and the in-use
 * list. Insert takes nodes from the free list's head and RemoveNode returns them at its tail.
 * Allocate ends with Reset, which builds the starting state; Insert, Find and RemoveNode check for
 * the pool before they touch a bucket.
 */
#include "timer/hash_map.h"

#include <new>

CHashMap::CHashMap() = default;

CHashMap::~CHashMap() { Free(); }

int CHashMap::SetCapacity(int capacity) {
    if (IsAllocated()) return 0;
    m_capacity = capacity;
    return 1;
}

int CHashMap::SetBucketCount(std::uint32_t bucketCount) {
    if (IsAllocated()) return 0;
    m_bucketCount = bucketCount;
    return 1;
}

int CHashMap::Allocate() {
    if (IsAllocated() || m_capacity <= 0 || m_bucketCount == 0) return 0;
    Node* nodes = new (std::nothrow) Node[static_cast<std::size_t>(m_capacity)];
    if (nodes == nullptr) return -2;
    Node** buckets = new (std::nothrow) Node*[m_bucketCount];
    if (buckets == nullptr) {
        delete[] nodes;
        return -3;
    }
    // The members change only once both arrays exist, because IsAllocated looks at m_nodes alone.
    m_nodes = nodes;
    m_buckets = buckets;
    Reset();
    return 1;
}

int CHashMap::Reset() {
    if (!IsAllocated()) return 0;
    for (std::uint32_t i = 0; i < m_bucketCount; ++i) m_buckets[i] = nullptr;
    for (std::int32_t i = 0; i < m_capacity; ++i) {
        Node& n = m_nodes[i];
        n = Node{};
        // With a capacity of 3 the free list runs 0, 1, 2, null.
        n.chainNext = (i + 1 < m_capacity) ? &m_nodes[i + 1] : nullptr;
    }
    m_freeHead = &m_nodes[0];
    m_freeTail = &m_nodes[m_capacity - 1];
    // The in-use list is emptied too: a stale head would hand out nodes that
    // now sit on the free list.
    m_usedHead = nullptr;
    m_count = 0;
    return 1;
}

int CHashMap::Insert(std::uint32_t key, void* value) {
    if (!IsAllocated()) return 0;
    const std::uint32_t bucket = key % m_bucketCount;
    // Ends as the last node of the chain, where the new node is appended, or stays null for an
    // empty bucket. With 8 buckets, keys 7 and 15 share bucket 7.
    Node* last = nullptr;
    for (Node* n = m_buckets[bucket]; n != nullptr; n = n->chainNext) {
        if (n->key == key) {
            n->value = value;
            return 2;
        }
        last = n;
    }
    // Checked after the key search, so a full table can still replace a value.
    if (m_count >= m_capacity || m_freeHead == nullptr) return -2;

    Node* node = m_freeHead;
    m_freeHead = node->chainNext;
    // A stale tail would make RemoveNode append to a node in use and leave the free head null.
    if (m_freeHead == nullptr) m_freeTail = nullptr;

    node->usedPrev = nullptr;
    node->usedNext = m_usedHead;
    if (m_usedHead != nullptr) m_usedHead->usedPrev = node;
    m_usedHead = node;

    node->bucket = static_cast<std::int32_t>(bucket);
    node->key = key;
    node->value = value;

    node->chainNext = nullptr;
    node->chainPrev = last;
    if (last != nullptr) {
        last->chainNext = node;
    } else {
        m_buckets[bucket] = node;
    }
    ++m_count;
    return 1;
}

CHashMap::Node* CHashMap::Find(std::uint32_t key) const {
    if (!IsAllocated() || m_count == 0) return nullptr;
    for (Node* n = m_buckets[key % m_bucketCount]; n != nullptr; n = n->chainNext) {
        if (n->key == key) return n;
    }
    return nullptr;
}

int CHashMap::Lookup(std::uint32_t key, void** value) const {
    Node* n = Find(key);
    if (value != nullptr) *value = n ? n->value : nullptr;
    return n ? 1 : 0;
}

int CHashMap::Remove(std::uint32_t key) {
    Node* n = Find(key);
    if (n == nullptr) return 0;
    RemoveNode(n);
    return 1;
}

void CHashMap::RemoveNode(Node* node) {
    if (node == nullptr || !IsAllocated()) return;

    // Without a predecessor the node heads its bucket, so the array entry itself must move on.
    if (node->chainPrev != nullptr) {
        node->chainPrev->chainNext = node->chainNext;
    } else {
        m_buckets[static_cast<std::uint32_t>(node->bucket)] = node->chainNext;
    }
    if (node->chainNext != nullptr) node->chainNext->chainPrev = node->chainPrev;

    if (node->usedPrev != nullptr) {
        node->usedPrev->usedNext = node->usedNext;
    } else {
        m_usedHead = node->usedNext;
    }
    if (node->usedNext != nullptr) node->usedNext->usedPrev = node->usedPrev;

    // The node becomes the free list's end, so chainNext must be null. Clearing usedNext means a
    // walk over the in-use list has to fetch Next before it removes a node.
    node->chainPrev = nullptr;
    node->chainNext = nullptr;
    node->usedPrev = nullptr;
    node->usedNext = nullptr;
    if (m_freeTail != nullptr) {
        m_freeTail->chainNext = node;
    } else {
        m_freeHead = node;
    }
    m_freeTail = node;
    --m_count;
}

void CHashMap::Free() {
    // Deleting null does nothing, so an unallocated table may be freed too.
    delete[] m_nodes;
    delete[] m_buckets;
    m_nodes = nullptr;
    m_buckets = nullptr;
    m_freeHead = nullptr;
    m_freeTail = nullptr;
    m_usedHead = nullptr;
    m_count = 0;
}
