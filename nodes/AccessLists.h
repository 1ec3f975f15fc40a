#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AddressList.h"
#include "platform/EventLog.h"
#include "platform/IpNetwork.h"
#include "platform/NetworkSet.h"

namespace nodes {

// A list file as a start reads it: a regular file of at most the settings
// file's bound, parsed; or why it could not be read.
struct TListFile {
    bool Read = false;
    std::string Problem;  // where it was not read
    platform::AddressList Entries;
};

TListFile ReadListFile(const std::string& Path);

// list-unreadable path="P" error="E"
platform::LogLine ListUnreadableLine(const std::string& Path, const std::string& Problem);
// list-bad-line path="P" line=N text="T"
platform::LogLine ListBadLine(const std::string& Path, const platform::AddressListBadLine& Bad);
// list-loaded path="P" entries=N bad=M
platform::LogLine ListLoadedLine(const std::string& Path, const platform::AddressList& Entries);

// The block list and the allow list, each from a file of its own (see
// platform::parseAddressList), read at start and again whenever asked. Every
// load is logged: list-loaded with its entries, each bad line (the first
// ones), list-unreadable. A load that cannot read its file keeps the list it
// had; an allow list that could never be read admits no one.
class TAccessLists {
public:
    enum class TAnswer { Admitted, Blocked, NotAllowed };

    // An empty path: no such list.
    TAccessLists(std::string BlockPath, std::string AllowPath);

    // Reads both files (the start).
    void LoadAll();
    // Reads the list whose file is at path again; other paths are ignored.
    void Reload(const std::string& Path);

    // A blocked address is refused even where the allow list names it.
    TAnswer Check(const platform::IpAddress& Address) const;

    // The paths of the lists in use.
    std::vector<std::string> Paths() const;

private:
    struct TList {
        std::string Path;
        std::shared_ptr<const platform::NetworkSet> Networks;  // null: nothing read yet
    };

    void Load(TList& List);

    mutable std::mutex FLock;  // guards the Networks of both; loads run on one thread
    TList FBlock;
    TList FAllow;
};

}  // namespace nodes
