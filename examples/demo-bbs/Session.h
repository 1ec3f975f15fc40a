#pragma once

#include "examples/demo-bbs/CallerLink.h"
#include "examples/demo-bbs/MessageWall.h"
#include "examples/demo-bbs/WhoIsOnline.h"

#include <string>

namespace demobbs {

// What one caller sees: the greeting, then the menu until Goodbye. Ends early
// by SessionEnded from the link.
class Session {
public:
    Session(CallerLink& link, int node, std::string callerAddress, const WhoIsOnline& who,
            const MessageWall& wall);

    void run();

private:
    void greet();
    void showMenu();
    void showWhoIsOnline();
    void visitWall();

    CallerLink& link_;
    int node_;
    std::string callerAddress_;
    const WhoIsOnline& who_;
    const MessageWall& wall_;
};

// How the greeting and the wall print a moment, in local time.
std::string timeOfDay(std::time_t when);
std::string dateAndTime(std::time_t when);

}  // namespace demobbs
