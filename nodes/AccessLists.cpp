/*
 * Turns the block and allow files into address sets and answers whether an address may come in. A
 * load reads and parses its file without the lock, logs the outcome, and then swaps the finished
 * set in under FLock, which Check takes as well. A check therefore sees either the old set or the
 * new one, never a partly filled one. Until LoadAll has run, a configured allow list refuses
 * everyone and a block list blocks no one.
 */
#include "nodes/AccessLists.h"

#include "platform/ProfileFile.h"

namespace nodes {

TListFile ReadListFile(const std::string& Path) {
    TListFile List;
    const platform::ProfileFileContent File = platform::readProfileFile(Path);
    if (File.state != platform::ProfileFileState::Read) {
        List.Problem = platform::profileFileProblem(File);
        return List;
    }
    List.Read = true;
    List.Entries = platform::parseAddressList(File.bytes);
    return List;
}

platform::LogLine ListUnreadableLine(const std::string& Path, const std::string& Problem) {
    platform::LogLine Line("list-unreadable");
    Line.text("path", Path).text("error", Problem);
    return Line;
}

platform::LogLine ListBadLine(const std::string& Path, const platform::AddressListBadLine& Bad) {
    platform::LogLine Line("list-bad-line");
    Line.text("path", Path)
        .number("line", static_cast<long long>(Bad.number))
        .text("text", Bad.text);
    return Line;
}

platform::LogLine ListLoadedLine(const std::string& Path, const platform::AddressList& Entries) {
    platform::LogLine Line("list-loaded");
    Line.text("path", Path)
        .number("entries", static_cast<long long>(Entries.networks.size()))
        .number("bad", static_cast<long long>(Entries.badLineCount));
    return Line;
}

TAccessLists::TAccessLists(std::string BlockPath, std::string AllowPath)
    : FBlock{std::move(BlockPath), nullptr}, FAllow{std::move(AllowPath), nullptr} {}

void TAccessLists::LoadAll() {
    Load(FBlock);
    Load(FAllow);
}

void TAccessLists::Reload(const std::string& Path) {
    // Both lists are compared, with no early exit, because one file may serve as both.
    for (TList* List : {&FBlock, &FAllow}) {
        if (!List->Path.empty() && List->Path == Path) {
            Load(*List);
        }
    }
}

void TAccessLists::Load(TList& List) {
    if (List.Path.empty()) {
        return;
    }
    const TListFile File = ReadListFile(List.Path);
    // Returning before the swap is what keeps the previous set in force when a file is briefly
    // missing or unreadable.
    if (!File.Read) {
        platform::logError(ListUnreadableLine(List.Path, File.Problem));
        return;
    }
    for (const platform::AddressListBadLine& Bad : File.Entries.badLines) {
        platform::logError(ListBadLine(List.Path, Bad));
    }
    // The set is built before the lock is taken, so a long list does not hold up callers being
    // checked.
    auto Networks = std::make_shared<const platform::NetworkSet>(File.Entries.networks);
    {
        std::lock_guard hold(FLock);
        List.Networks = std::move(Networks);
    }
    platform::logInfo(ListLoadedLine(List.Path, File.Entries));
}

TAccessLists::TAnswer TAccessLists::Check(const platform::IpAddress& Address) const {
    std::lock_guard hold(FLock);
    if (FBlock.Networks && FBlock.Networks->contains(Address)) {
        return TAnswer::Blocked;
    }
    // This tests the path, not the set: a configured list with a null set must refuse, whereas an
    // empty path means there is no allow list to satisfy.
    if (!FAllow.Path.empty() && !(FAllow.Networks && FAllow.Networks->contains(Address))) {
        return TAnswer::NotAllowed;
    }
    return TAnswer::Admitted;
}

std::vector<std::string> TAccessLists::Paths() const {
    std::vector<std::string> Paths;
    for (const TList* List : {&FBlock, &FAllow}) {
        if (!List->Path.empty()) {
            Paths.push_back(List->Path);
        }
    }
    return Paths;
}

}  // namespace nodes
