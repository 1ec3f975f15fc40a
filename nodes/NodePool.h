#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nodes {

// The free node numbers, seen from outside as a sorted list of "%.4d" keys
// (Keys) whose first entry is always the lowest free node. Kept as one bit per
// node: a take or a give-back is a few word operations under the one lock,
// where a sorted list of keys moved up to a thousand of them each time, with
// every caller's thread waiting on that lock. Every operation is one step
// under the lock, and none allocates but Keys.
class TNodePool {
public:
    static constexpr int MaxNodes = 1024;

    // Replaces the contents with the nodes 1..count (none when count < 1; at
    // most MaxNodes).
    void FillNodePool(int count);
    // The lowest free node, removed from the pool; -1 when none is free.
    int TakeNode();
    // Puts the node back; a node already free is not doubled, and a number
    // outside 1..MaxNodes, which no take hands out, is not kept.
    void ReleaseNode(int node);

    std::vector<std::string> Keys() const;
    int Count() const;

    static std::string NodeKey(int node);

private:
    static constexpr int WordBits = 64;
    static constexpr std::size_t Words = (MaxNodes + 1 + WordBits - 1) / WordBits;

    mutable std::mutex FLock;
    std::array<std::uint64_t, Words> FFree{};  // bit n of the whole: node n is free
    int FCount = 0;
};

}  // namespace nodes
