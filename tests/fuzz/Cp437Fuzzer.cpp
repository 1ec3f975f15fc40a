// The bridge's CP437 output against whatever a program writes, in pieces of
// any size: the result does not depend on the split, it is never longer than
// what came (one byte per character, bytes that are no UTF-8 as they came),
// and ASCII passes unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include "Property.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "door/Cp437.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::string> pieces;
    std::string whole;
    while (input.remaining_bytes() > 0) {
        pieces.push_back(input.ConsumeRandomLengthString(16));
        whole += pieces.back();
    }
    door::Utf8ToCp437 once;
    std::string fromWhole;
    once.convert(whole, fromWhole);
    door::Utf8ToCp437 split;
    std::string fromPieces;
    for (const std::string& piece : pieces) {
        split.convert(piece, fromPieces);
    }
    check(fromPieces == fromWhole, "the result does not depend on the split");
    check(fromWhole.size() <= whole.size(), "never longer than what came");
    bool ascii = true;
    for (const char c : whole) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    check(!ascii || fromWhole == whole, "ASCII passes unchanged");
    const std::string back = door::cp437ToUtf8(fromWhole);
    check(back.size() >= fromWhole.size(), "typing grows into UTF-8");
    return 0;
}
