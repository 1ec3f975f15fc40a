/*
 * Walks the text once, consuming it line by line: each line loses its comment and blanks, then
 * joins the networks or counts as bad.
 */
#include "platform/AddressList.h"

#include "platform/AsciiText.h"

namespace platform {
namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

std::string_view entryOf(std::string_view line) {
    // Without a '#', find gives npos and substr takes the whole line.
    return trimBlanks(line.substr(0, line.find('#')));
}

}  // namespace

AddressList parseAddressList(std::string_view content) {
    if (content.substr(0, ByteOrderMark.size()) == ByteOrderMark) {
        content.remove_prefix(ByteOrderMark.size());
    }
    AddressList list;
    std::size_t number = 0;
    while (!content.empty()) {
        ++number;
        const std::size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        // The last line may have no newline; removing all that is left then ends the loop.
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view entry = entryOf(line);
        if (entry.empty()) {
            continue;
        }
        if (const auto network = parseIpNetwork(entry)) {
            list.networks.push_back(*network);
            continue;
        }
        // With 150 bad lines, 100 are kept as text and badLineCount still reaches 150.
        if (list.badLines.size() < AddressList::KeptBadLines) {
            list.badLines.push_back({number, std::string(line)});
        }
        ++list.badLineCount;
    }
    return list;
}

}  // namespace platform
