// The first-line drain against a source that the input drives: bytes arrive
// in pieces while it waits, a look shows fewer bytes than are queued, a take
// gives fewer than asked, a call finds nothing yet (EAGAIN) or fails, the
// stream ends, and the clock jumps. Whatever happens, the drain never takes
// a byte past the first line feed, never takes more than it has looked at,
// keeps its byte cap, counts what it took, ends with a line exactly at the
// line feed, and ends at all.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/FirstLineDrain.h"
#include "tests/fuzz/ScriptedSource.h"

using fuzzing::check;
using fuzzing::ScriptedSource;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    platform::DrainLimits limits;
    limits.maxBytes = input.ConsumeIntegralInRange<std::size_t>(0, 70'000);
    limits.maxTotal = std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 3000));
    const std::chrono::milliseconds wait(input.ConsumeIntegralInRange(0, 200));
    const bool ends = input.ConsumeBool();
    const std::size_t arrived = input.ConsumeIntegral<std::uint16_t>();
    std::string stream = input.ConsumeRandomLengthString(80'000);
    const std::size_t lineFeed = stream.find('\n');
    const std::size_t lineEnd = lineFeed == std::string::npos ? stream.size() : lineFeed + 1;

    ScriptedSource source(input, std::move(stream), arrived, ends);
    try {
        const platform::DrainResult result = platform::drainFirstLine(source, wait, limits);
        check(result.bytes == source.taken(), "the result counts the bytes taken");
        check(result.bytes <= limits.maxBytes, "the drain keeps its byte cap");
        if (result.end == platform::DrainResult::End::Line) {
            check(lineFeed != std::string::npos && result.bytes == lineEnd,
                  "a line ends exactly at the first line feed");
        }
        if (result.end == platform::DrainResult::End::ByteCap) {
            check(result.bytes == limits.maxBytes, "a byte cap ends at the cap");
        }
    } catch (const platform::ConnectionClosed&) {
        check(source.sawEnd(), "the end of the stream only at its end");
    } catch (const std::system_error& error) {
        check(source.failed(), "a failure only when the source failed");
        check(error.code().value() == ECONNRESET || error.code().value() == EIO,
              "the source's error comes back");
    }
    check(source.taken() <= lineEnd, "no byte past the first line feed is taken");
    return 0;
}
