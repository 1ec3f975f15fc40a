// Started as a BBS by the tests: its main thread writes the pid into the file
// named on its command line and exits (after the milliseconds given second,
// if any), while another thread goes on for a minute.
//   bbs_leader_exits <pid-file> [milliseconds]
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
    if (argc > 2) {
        ::usleep(static_cast<useconds_t>(std::stoi(argv[2])) * 1000);
    }
    ::pthread_exit(nullptr);
}
