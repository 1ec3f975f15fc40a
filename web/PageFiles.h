#pragma once

#include <span>
#include <string>
#include <vector>

#include "web/WebHandshake.h"
#include "web/WebSettings.h"

namespace web {

// The files the web port serves: the page's own, and /defaults.js, which
// tells the page what the sysop chose in [web] (its character set). Made once
// at start; the views it hands out live as long as it does, so it is neither
// copied nor moved.
class TPageFiles {
public:
    TPageFiles(std::span<const TPageFile> PageFiles, const TWebSettings& Settings);
    TPageFiles(const TPageFiles&) = delete;
    TPageFiles& operator=(const TPageFiles&) = delete;

    std::span<const TPageFile> All() const { return FFiles; }

private:
    std::string FDefaultsBody;
    std::string FDefaultsTag;
    std::vector<TPageFile> FFiles;
};

}  // namespace web
