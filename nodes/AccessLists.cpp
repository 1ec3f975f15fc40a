#include "nodes/AccessLists.h"

#include "platform/AddressList.h"
#include "platform/EventLog.h"
#include "platform/RegularFile.h"

namespace nodes {

TAccessLists::TAccessLists(std::string BlockPath, std::string AllowPath)
    : FBlock{std::move(BlockPath), nullptr}, FAllow{std::move(AllowPath), nullptr} {}

void TAccessLists::LoadAll() {
    Load(FBlock);
    Load(FAllow);
}

void TAccessLists::Reload(const std::string& Path) {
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
    const platform::RegularFileContent File = platform::readRegularFile(List.Path);
    if (File.state != platform::RegularFileContent::State::Read) {
        platform::logError(platform::LogLine("list-unreadable")
                               .text("path", List.Path)
                               .text("error", platform::regularFileProblem(File)));
        return;
    }
    const platform::AddressList Parsed = platform::parseAddressList(File.bytes);
    for (const platform::AddressListBadLine& Bad : Parsed.badLines) {
        platform::logError(platform::LogLine("list-bad-line")
                               .text("path", List.Path)
                               .number("line", static_cast<long long>(Bad.number))
                               .text("text", Bad.text));
    }
    auto Networks = std::make_shared<const platform::NetworkSet>(Parsed.networks);
    {
        std::lock_guard hold(FLock);
        List.Networks = std::move(Networks);
    }
    platform::logInfo(platform::LogLine("list-loaded")
                          .text("path", List.Path)
                          .number("entries", static_cast<long long>(Parsed.networks.size()))
                          .number("bad", static_cast<long long>(Parsed.badLineCount)));
}

TAccessLists::TAnswer TAccessLists::Check(std::uint32_t Address) const {
    std::lock_guard hold(FLock);
    if (FBlock.Networks && FBlock.Networks->contains(Address)) {
        return TAnswer::Blocked;
    }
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
