// Writes the C++ source that holds the bundled page's files, so that the
// program serves them from its own image and needs no files beside it. Each
// file gets its entity tag and, where that saves bytes, a gzip-compressed
// body, made here once rather than at every start.
//   EmbedPageFiles OUTPUT.cpp PATH CONTENT-TYPE FILE [PATH CONTENT-TYPE FILE ...]
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "web/PageEntityTag.h"

namespace {

// Not worth a browser's unpacking below this share of the original.
constexpr double WorthCompressing = 0.9;

std::optional<std::string> Gzipped(const std::string& Bytes) {
    z_stream stream{};
    constexpr int GzipWindow = 15 + 16;  // zlib's way of asking for a gzip wrapper
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GzipWindow, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return std::nullopt;
    }
    std::string out(deflateBound(&stream, Bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Bytes.data()));
    stream.avail_in = static_cast<uInt>(Bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return std::nullopt;
    }
    return out;
}

std::string CArray(const std::string& Name, const std::string& Bytes) {
    std::string source = "constexpr char " + Name + "[] =\n    \"";
    for (std::size_t at = 0; at < Bytes.size(); ++at) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(Bytes[at])));
        source += escaped;
        if (at % 32 == 31 && at + 1 < Bytes.size()) {
            source += "\"\n    \"";
        }
    }
    return source + "\";\n\n";
}

std::string View(const std::string& Name) {
    return "{" + Name + ", sizeof " + Name + " - 1}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::cerr << "usage: EmbedPageFiles OUTPUT.cpp PATH CONTENT-TYPE FILE ...\n";
        return 2;
    }
    std::string source =
        "// Made by EmbedPageFiles from the page's files; not to be edited.\n"
        "#include \"web/BundledPage.h\"\n\nnamespace web {\nnamespace {\n\n";
    std::string table = "const TPageFile Files[] = {\n";
    for (int i = 2, index = 0; i < argc; i += 3, ++index) {
        std::ifstream in(argv[i + 2], std::ios::binary);
        if (!in) {
            std::cerr << "EmbedPageFiles: cannot read " << argv[i + 2] << "\n";
            return 1;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        const std::string name = "File" + std::to_string(index);
        source += CArray(name, bytes);
        std::string gzipView = "{}";
        if (const auto gzip = Gzipped(bytes);
            gzip && static_cast<double>(gzip->size()) < WorthCompressing * bytes.size()) {
            source += CArray(name + "Gzip", *gzip);
            gzipView = View(name + "Gzip");
        }
        table += "    {\"" + std::string(argv[i]) + "\", \"" + argv[i + 1] + "\", " + View(name) +
                 ", " + gzipView + ", R\"(" + web::PageEntityTag(bytes) + ")\"},\n";
    }
    table +=
        "};\n\n}  // namespace\n\n"
        "std::span<const TPageFile> BundledPageFiles() {\n    return Files;\n}\n\n"
        "}  // namespace web\n";
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << source << table;
    return out ? 0 : 1;
}
