/*
 * Blocks three signals, then opens a descriptor that reports the same set. Blocking comes first:
 * an unblocked signal would be delivered in the usual way, by default ending the process, instead
 * of staying pending for the descriptor.
 */
#include "examples/demo-bbs/TerminationSignals.h"

#include "platform/SystemError.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace demobbs {

TerminationSignals::TerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        platform::throwSystemError("sigprocmask");
    }
    fd_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_.valid()) {
        platform::throwSystemError("signalfd");
    }
}

}  // namespace demobbs
