/*
 * Joins the given page files with one script generated from the settings.
 */
#include "web/PageFiles.h"

#include "web/PageEntityTag.h"

namespace web {

// FDefaultsBody must stay declared before FDefaultsTag, whose initializer hashes it.
TPageFiles::TPageFiles(std::span<const TPageFile> PageFiles, const TWebSettings& Settings)
    : FDefaultsBody(
          "// What this server's sysop chose for the page.\n"
          "export const charset = '" +
          std::string(PageCharsetName(Settings.Charset)) + "';\n"),
      FDefaultsTag(PageEntityTag(FDefaultsBody)),
      FFiles(PageFiles.begin(), PageFiles.end()) {
    // The entry's views rely on both member strings staying unchanged.
    FFiles.push_back(
        {"/defaults.js", "text/javascript; charset=utf-8", FDefaultsBody, {}, FDefaultsTag});
}

}  // namespace web
