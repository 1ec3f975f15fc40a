/*
 * Guards one set of values with one mutex: Read copies all three under a single lock, while each
 * setter replaces one, so two edits can be seen apart.
 */
#include "nodes/BbsSettings.h"

namespace nodes {

TBbsSettingsValues TBbsSettings::Read() const {
    std::lock_guard lock(FLock);
    return FValues;
}

void TBbsSettings::SetVisibilityIndex(int index) {
    std::lock_guard lock(FLock);
    FValues.VisibilityIndex = index;
}

void TBbsSettings::SetCommandLine(std::string text) {
    std::lock_guard lock(FLock);
    FValues.CommandLine = std::move(text);
}

void TBbsSettings::SetWorkingDir(std::string text) {
    std::lock_guard lock(FLock);
    FValues.WorkingDir = std::move(text);
}

}  // namespace nodes
