// A relay's header read off a source that the input drives (see
// ScriptedSource): however the bytes arrive, the read takes exactly a whole
// header's bytes and no more, takes only bytes that can still be a header's
// while it waits, gives the outcome that the whole stream's bytes give, and
// ends at all.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "platform/ProxyHeader.h"
#include "tests/fuzz/ScriptedSource.h"

using fuzzing::check;
using fuzzing::ScriptedSource;
using Outcome = platform::ProxyHeader::Outcome;

namespace {

std::span<const std::uint8_t> Bytes(const std::string& text, std::size_t count) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::chrono::milliseconds limit(input.ConsumeIntegralInRange(0, 6000));
    const bool ends = input.ConsumeBool();
    const std::size_t arrived = input.ConsumeIntegral<std::uint16_t>();
    // Mostly a header's start, so that the input reaches the versions' own checks.
    std::string stream;
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
            stream = "PROXY ";
            break;
        case 1:
            stream = std::string("\r\n\r\n\0\r\nQUIT\n", 12);
            break;
        default:
            break;
    }
    stream += input.ConsumeRandomLengthString(2000);
    const platform::ProxyHeader whole = platform::parseProxyHeader(Bytes(stream, stream.size()));
    const std::string copy = stream;

    ScriptedSource source(input, std::move(stream), arrived, ends);
    try {
        const platform::ProxyHeaderRead read = platform::readProxyHeader(source, limit);
        check(read.taken == source.taken(), "the read counts the bytes it took");
        switch (read.header.outcome) {
            case Outcome::Local:
            case Outcome::Proxied:
                check(read.taken == read.header.length, "a whole header is taken whole");
                check(whole.outcome == read.header.outcome && whole.length == read.header.length,
                      "the header read is the stream's");
                break;
            case Outcome::Invalid:
                check(whole.outcome == Outcome::Invalid, "a broken start breaks the stream");
                break;
            case Outcome::Incomplete:
                check(read.taken == 0 ||
                          platform::parseProxyHeader(Bytes(copy, read.taken)).outcome ==
                              Outcome::Incomplete,
                      "while it waits, it has taken only what can still be a header");
                break;
        }
        if (read.ended) {
            check(source.sawEnd() || source.failed(), "an end only at the end or a reset");
        }
    } catch (const std::system_error& error) {
        check(source.failed() && error.code().value() == EIO,
              "a failure only when the source failed");
    }
    const std::size_t bound = (whole.outcome == Outcome::Local || whole.outcome == Outcome::Proxied)
                                  ? whole.length
                                  : copy.size();
    check(source.taken() <= bound, "no byte past the header is taken");
    return 0;
}
