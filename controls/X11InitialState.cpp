/*
 * Reads the window's WM_HINTS over Qt's own X connection, alters only the initial state and its
 * flag, and writes all nine fields back. The native window must exist beforehand, and the call
 * must come before the map it is to affect.
 */
#include "controls/X11InitialState.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// ICCCM 4.1.2.4: flags, input, initial_state, icon_pixmap, icon_window, icon_x, icon_y,
// icon_mask, window_group.
constexpr std::size_t HintsFields = 9;
constexpr std::uint32_t StateHint = 1u << 1;
constexpr std::uint32_t NormalState = 1;

}  // namespace

void StartNormalAtNextMap(QWidget* Window) {
    // The offscreen platform answers for X11 too, without a connection.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || Window == nullptr ||
        !Window->testAttribute(Qt::WA_WState_Created)) {
        return;
    }
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return;
    }
    const auto window = static_cast<xcb_window_t>(Window->winId());
    // The length counts 32-bit units, so this asks for all nine fields from offset 0.
    const xcb_get_property_cookie_t cookie = xcb_get_property(
        connection, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, HintsFields);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    // Zeroed, so that a missing or shorter property leaves the remaining fields 0 and their flags
    // unset.
    std::array<std::uint32_t, HintsFields> hints{};
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_WM_HINTS) {
        const int length = xcb_get_property_value_length(reply.get());
        std::memcpy(hints.data(), xcb_get_property_value(reply.get()),
                    std::min<std::size_t>(static_cast<std::size_t>(length), sizeof hints));
    }
    // The state field counts only while its flag is set; if it already says normal, nothing is
    // written.
    if ((hints[0] & StateHint) != 0 && hints[2] == NormalState) {
        return;
    }
    hints[0] |= StateHint;
    hints[2] = NormalState;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, HintsFields, hints.data());
    // XCB buffers requests; this sends the change now rather than at some later flush.
    xcb_flush(connection);
}
