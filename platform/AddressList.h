#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IpNetwork.h"

namespace platform {

// A line of an address list that is no address and no network.
struct AddressListBadLine {
    std::size_t number = 0;  // from 1
    std::string text;        // the line as it stands, without its line end
};

struct AddressList {
    // Only the first ones are kept as text; a file of garbage must not fill the memory twice.
    static constexpr std::size_t KeptBadLines = 100;

    std::vector<IpNetwork> networks;           // in the file's order
    std::vector<AddressListBadLine> badLines;  // the first KeptBadLines
    std::size_t badLineCount = 0;              // all of them
};

// The text of an address list file: one IPv4 or IPv6 address or network a line, as
// parseIpNetwork reads them ("192.0.2.7", "198.51.100.0/24", "2001:db8::/48"). '#' starts a
// comment, on a line of its own or after an entry; blanks and tabs around an
// entry, blank lines, CR LF line ends and a leading UTF-8 byte-order mark are
// allowed. Anything else makes a bad line, which is skipped.
AddressList parseAddressList(std::string_view content);

}  // namespace platform
