/*
 * Works out the bytes that option negotiation calls for, while sending them is left to whoever
 * calls. Each option of ours moves from No to Offered through offer() and to Yes once the caller
 * agrees, and answer() compares a request with that state to see whether a reply is due.
 */
#include "examples/demo-bbs/TelnetOptions.h"

namespace demobbs {
namespace {

std::string command(unsigned char verb, unsigned char option) {
    return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

}  // namespace

// Null marks an option we do not perform. Otherwise the pointer leads into this object, so callers
// change the state through it.
TelnetOptions::Side* TelnetOptions::ourOption(unsigned char option) {
    switch (option) {
        case kOptionEcho:
            return &echo_;
        case kOptionSuppressGoAhead:
            return &suppressGoAhead_;
        default:
            return nullptr;
    }
}

std::string TelnetOptions::offer() {
    std::string bytes;
    for (const unsigned char option : {kOptionEcho, kOptionSuppressGoAhead}) {
        Side* side = ourOption(option);
        // Options already offered or in use are skipped, so calling again repeats nothing unless
        // the caller has refused in between.
        if (*side == Side::No) {
            *side = Side::Offered;
            bytes += command(kWill, option);
        }
    }
    return bytes;
}

std::string TelnetOptions::answer(Negotiation request) {
    switch (request.verb) {
        case kDo: {
            Side* side = ourOption(request.option);
            if (side == nullptr) {
                return command(kWont, request.option);
            }
            // After our offer, DO ECHO finds Offered and is taken as agreement without a reply.
            // Unprompted, it finds No and is answered with WILL ECHO, bytes 255 251 1.
            const bool wasNo = *side == Side::No;
            *side = Side::Yes;
            return wasNo ? command(kWill, request.option) : std::string();
        }
        case kDont: {
            Side* side = ourOption(request.option);
            if (side == nullptr || *side == Side::No) {
                return {};
            }
            // A refused offer needs no answer; giving up an option in use does.
            const bool wasYes = *side == Side::Yes;
            *side = Side::No;
            return wasYes ? command(kWont, request.option) : std::string();
        }
        case kWill:
            if (request.option != kOptionSuppressGoAhead) {
                return command(kDont, request.option);
            }
            if (callerSuppressesGoAhead_) {
                return {};
            }
            callerSuppressesGoAhead_ = true;
            return command(kDo, request.option);
        case kWont:
            if (request.option == kOptionSuppressGoAhead && callerSuppressesGoAhead_) {
                callerSuppressesGoAhead_ = false;
                return command(kDont, request.option);
            }
            // A WONT for something we never accepted changes nothing and needs no reply.
            return {};
        default:
            return {};
    }
}

}  // namespace demobbs
