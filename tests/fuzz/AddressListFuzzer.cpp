// The address list parser against a line-by-line reading of the same bytes:
// every line is an entry, a bad line or nothing, in order; and the set made of
// the entries holds an address exactly when one of the networks does, for IPv4
// and IPv6 networks alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AddressList.h"
#include "platform/NetworkSet.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "address list: %s\n", what);
        std::abort();
    }
}

std::string_view Entry(std::string_view line) {
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    const platform::AddressList list = platform::parseAddressList(content);

    if (content.substr(0, 3) == "\xEF\xBB\xBF") {
        content.remove_prefix(3);
    }
    std::size_t number = 0, entries = 0, bad = 0;
    while (!content.empty()) {
        ++number;
        const std::size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view entry = Entry(line);
        if (entry.empty()) {
            continue;
        }
        if (const auto network = platform::parseIpNetwork(entry)) {
            Check(entries < list.networks.size(), "an entry is missing");
            Check(list.networks[entries].address == network->address &&
                      list.networks[entries].prefix == network->prefix,
                  "an entry differs");
            Check(network->address.masked(network->prefix) == network->address,
                  "host bits in an entry");
            ++entries;
        } else {
            if (bad < list.badLines.size()) {
                Check(list.badLines[bad].number == number, "a bad line has the wrong number");
                Check(list.badLines[bad].text == line, "a bad line has the wrong text");
            }
            ++bad;
        }
    }
    Check(entries == list.networks.size(), "an entry too many");
    Check(bad == list.badLineCount, "bad lines miscounted");
    Check(list.badLines.size() == std::min(bad, platform::AddressList::KeptBadLines),
          "bad lines kept wrongly");

    // The set against the networks themselves, at each network's edges and beside them.
    const platform::NetworkSet set(list.networks);
    const auto anyContains = [&](const platform::IpAddress& address) {
        for (const auto& network : list.networks) {
            if (network.contains(address)) {
                return true;
            }
        }
        return false;
    };
    // The neighbours of an address in the 128-bit space, wrapping as unsigned numbers do.
    const auto before = [](platform::IpAddress a) {
        if (a.low-- == 0) {
            --a.high;
        }
        return a;
    };
    const auto after = [](platform::IpAddress a) {
        if (++a.low == 0) {
            ++a.high;
        }
        return a;
    };
    for (std::size_t i = 0; i < list.networks.size() && i < 64; ++i) {
        const platform::IpAddress first = list.networks[i].address;
        const platform::IpAddress last = list.networks[i].last();
        for (const platform::IpAddress& probe : {first, last, before(first), after(last)}) {
            Check(set.contains(probe) == anyContains(probe), "the set disagrees with its networks");
        }
    }
    return 0;
}
