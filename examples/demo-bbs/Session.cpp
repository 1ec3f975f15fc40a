/*
 * Leads one caller through the dialogue: greeting and menu once, then a loop in which each line
 * read picks an action by its first letter. Input and output go through link_, whose SessionEnded
 * is not caught here and so unwinds straight out of run(). Trouble with the wall is told to the
 * caller instead, and the session goes on.
 */
#include "examples/demo-bbs/Session.h"

#include <cctype>
#include <ctime>
#include <system_error>

namespace demobbs {
namespace {

constexpr std::size_t kChoiceLength = 20;
// Counted in bytes, as the line editor does, so accented UTF-8 text gets fewer characters.
constexpr std::size_t kMessageLength = 60;
constexpr std::size_t kWallShown = 10;

std::string formatted(std::time_t when, const char* format) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[64];
    // strftime returns 0 when the result does not fit, which makes the text empty.
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

// Strips spaces at both ends and keeps those between: "  hi " has its first letter at 2 and its
// last at 3, giving 2 characters. A line of spaces alone counts as empty.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string timeOfDay(std::time_t when) {
    return formatted(when, "%H:%M");
}

std::string dateAndTime(std::time_t when) {
    return formatted(when, "%A %d %B %Y, %H:%M:%S %Z");
}

// The link, the list and the wall are held by reference and must outlive the session.
Session::Session(CallerLink& link, int node, std::string callerAddress, const WhoIsOnline& who,
                 const MessageWall& wall)
    : link_(link), node_(node), callerAddress_(std::move(callerAddress)), who_(who), wall_(wall) {}

void Session::run() {
    greet();
    showMenu();
    for (;;) {
        link_.sendText("\r\nYour choice (W, M or G): ");
        const std::string choice = trimmed(link_.readLine(kChoiceLength));
        if (choice.empty()) {
            // Enter alone repeats the prompt but not the menu.
            continue;
        }
        // Only the first letter counts, so "wall" chooses W, not the wall. The cast is needed
        // because tolower is undefined for negative values other than EOF.
        switch (std::tolower(static_cast<unsigned char>(choice.front()))) {
            case 'w':
                showWhoIsOnline();
                break;
            case 'm':
                visitWall();
                break;
            case 'g':
                link_.sendText("\r\nGoodbye from node " + std::to_string(node_) +
                               ". Call again soon!\r\n");
                return;
            default:
                link_.sendText("\r\nUnknown choice.\r\n");
                showMenu();
                break;
        }
    }
}

void Session::greet() {
    link_.sendText("Welcome to the VornTelSrv demo BBS!\r\n\r\nYou are on node " +
                   std::to_string(node_) + ", calling from " + callerAddress_ + ".\r\nIt is " +
                   dateAndTime(std::time(nullptr)) + ".\r\n");
}

void Session::showMenu() {
    link_.sendText("\r\n  (W) Who is online\r\n  (M) Message wall\r\n  (G) Goodbye\r\n");
}

void Session::showWhoIsOnline() {
    std::string text = "\r\nWho is online:\r\n";
    for (const OnlineNode& node : who_.list()) {
        text += "  Node " + std::to_string(node.node) + "  " + node.address + "  since " +
                node.since + (node.node == node_ ? "  (you)" : "") + "\r\n";
    }
    link_.sendText(text);
}

// Reading and writing are guarded apart, so a caller may still post to a wall that could not be
// read. latest() hands back copies with its lock already released, so a caller slow to answer does
// not hold up other nodes.
void Session::visitWall() {
    std::string text = "\r\nThe message wall, newest last:\r\n";
    try {
        const auto messages = wall_.latest(kWallShown);
        if (messages.empty()) {
            text += "  (nobody has written on the wall yet)\r\n";
        }
        for (const std::string& message : messages) {
            text += "  " + message + "\r\n";
        }
    } catch (const std::system_error&) {
        text += "  (the wall cannot be read just now)\r\n";
    }
    link_.sendText(text + "\r\nYour message (Enter alone writes nothing):\r\n> ");
    const std::string message = trimmed(link_.readLine(kMessageLength));
    if (message.empty()) {
        return;
    }
    try {
        // The time is taken after the caller has pressed Enter, not when the prompt appeared.
        wall_.post(wallEntry(node_, message, std::time(nullptr)));
        link_.sendText("Your message is on the wall.\r\n");
    } catch (const std::system_error&) {
        link_.sendText("Sorry, the wall cannot be written just now.\r\n");
    }
}

}  // namespace demobbs
