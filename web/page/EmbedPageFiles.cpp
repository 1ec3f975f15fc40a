// Writes the C++ source that holds the bundled page's files, so that the
// program serves them from its own image and needs no files beside it.
//   EmbedPageFiles OUTPUT.cpp PATH CONTENT-TYPE FILE [PATH CONTENT-TYPE FILE ...]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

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
        source += "constexpr char " + name + "[] =\n    \"";
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(bytes[at])));
            source += escaped;
            if (at % 32 == 31 && at + 1 < bytes.size()) {
                source += "\"\n    \"";
            }
        }
        source += "\";\n\n";
        table += "    {\"" + std::string(argv[i]) + "\", \"" + argv[i + 1] + "\", {" + name +
                 ", sizeof " + name + " - 1}},\n";
    }
    table +=
        "};\n\n}  // namespace\n\n"
        "std::span<const TPageFile> BundledPageFiles() {\n    return Files;\n}\n\n"
        "}  // namespace web\n";
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << source << table;
    return out ? 0 : 1;
}
