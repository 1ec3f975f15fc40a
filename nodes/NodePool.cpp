#include "nodes/NodePool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nodes {

std::string TNodePool::NodeKey(int node) {
    char key[16];
    std::snprintf(key, sizeof key, "%.4d", node);
    return key;
}

void TNodePool::FillNodePool(int count) {
    // Room for every node there can be, so that giving one back (on every
    // way out of a handler, unwinding included) never allocates.
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(std::max(count, MaxNodes)));
    for (int node = 1; node <= count; ++node) {
        keys.push_back(NodeKey(node));
    }
    std::lock_guard lock(FLock);
    FFreeNodes = std::move(keys);
}

int TNodePool::TakeNode() {
    std::lock_guard lock(FLock);
    if (FFreeNodes.empty()) {
        return -1;
    }
    const int node = std::atoi(FFreeNodes.front().c_str());
    FFreeNodes.erase(FFreeNodes.begin());
    return node;
}

void TNodePool::ReleaseNode(int node) {
    std::string key = NodeKey(node);
    std::lock_guard lock(FLock);
    auto place = std::lower_bound(FFreeNodes.begin(), FFreeNodes.end(), key);
    if (place == FFreeNodes.end() || *place != key) {
        FFreeNodes.insert(place, std::move(key));
    }
}

std::vector<std::string> TNodePool::Keys() const {
    std::lock_guard lock(FLock);
    return FFreeNodes;
}

int TNodePool::Count() const {
    std::lock_guard lock(FLock);
    return static_cast<int>(FFreeNodes.size());
}

}  // namespace nodes
