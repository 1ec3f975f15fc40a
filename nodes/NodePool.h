#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace nodes {

// The free node numbers, kept as sorted "%.4d" keys so that the first entry is
// always the lowest free node. Every operation is one step under one lock.
class TNodePool {
public:
    static constexpr int MaxNodes = 1024;

    // Replaces the contents with the keys of 1..count (none when count < 1).
    void FillNodePool(int count);
    // The lowest free node, removed from the pool; -1 when none is free.
    int TakeNode();
    // Puts the node's key back in its sorted place; a key already there is not doubled.
    void ReleaseNode(int node);

    std::vector<std::string> Keys() const;
    int Count() const;

    static std::string NodeKey(int node);

private:
    mutable std::mutex FLock;
    std::vector<std::string> FFreeNodes;
};

}  // namespace nodes
