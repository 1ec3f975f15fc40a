// Started as a BBS by the tests: writes its pid into the file named on its
// command line, then sleeps for the given number of seconds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string pidPath = argv[1];
    {
        std::ofstream part(pidPath + ".part");
        part << ::getpid() << "\n";
    }
    std::rename((pidPath + ".part").c_str(), pidPath.c_str());
    ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
}
