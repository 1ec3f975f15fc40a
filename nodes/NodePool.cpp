/*
 * Keeps the free node numbers as set bits in an array of 64-bit words, next to a count that must
 * equal the number of set bits. Taking scans the words upwards, and giving back sets the bit
 * again.
 */
#include "nodes/NodePool.h"

#include <bit>
#include <cstdio>

namespace nodes {

std::string TNodePool::NodeKey(int node) {
    char key[16];
    // Padding to four digits makes text order equal number order up to 1024: 7 becomes "0007".
    std::snprintf(key, sizeof key, "%.4d", node);
    return key;
}

void TNodePool::FillNodePool(int count) {
    std::lock_guard lock(FLock);
    FFree.fill(0);
    FCount = 0;
    for (int node = 1; node <= count && node <= MaxNodes; ++node) {
        // Node 70 is bit 6 of word 1, and TakeNode reverses this as 1 * 64 + 6. Bit 0 of word 0
        // stays clear, because nodes start at 1.
        FFree[node / WordBits] |= std::uint64_t{1} << (node % WordBits);
        ++FCount;
    }
}

int TNodePool::TakeNode() {
    std::lock_guard lock(FLock);
    for (std::size_t word = 0; word < Words; ++word) {
        if (FFree[word] != 0) {
            const int bit = std::countr_zero(FFree[word]);
            FFree[word] &= FFree[word] - 1;  // the lowest bit, which is this one
            --FCount;
            return static_cast<int>(word) * WordBits + bit;
        }
    }
    return -1;
}

void TNodePool::ReleaseNode(int node) {
    if (node < 1 || node > MaxNodes) {
        return;
    }
    const std::uint64_t mask = std::uint64_t{1} << (node % WordBits);
    std::lock_guard lock(FLock);
    if ((FFree[node / WordBits] & mask) == 0) {
        FFree[node / WordBits] |= mask;
        ++FCount;
    }
}

std::vector<std::string> TNodePool::Keys() const {
    std::lock_guard lock(FLock);
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(FCount));
    for (int node = 1; node <= MaxNodes; ++node) {
        if ((FFree[node / WordBits] >> (node % WordBits) & 1) != 0) {
            keys.push_back(NodeKey(node));
        }
    }
    return keys;
}

int TNodePool::Count() const {
    std::lock_guard lock(FLock);
    return FCount;
}

}  // namespace nodes
