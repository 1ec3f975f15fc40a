// Started as a BBS by the tests: its main thread writes the pid into the file
// named on its command line and exits, while another thread goes on for a minute.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void* sleepAMinute(void*) {
    ::sleep(60);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    pthread_t worker;
    if (::pthread_create(&worker, nullptr, sleepAMinute, nullptr) != 0) {
        return 1;
    }
    const std::string pidPath = argv[1];
    {
        std::ofstream part(pidPath + ".part");
        part << ::getpid() << "\n";
    }
    std::rename((pidPath + ".part").c_str(), pidPath.c_str());
    ::pthread_exit(nullptr);
}
