/*
 * Brings a widget's window to the front and gives it the keyboard. The portable Qt calls run
 * first. On the xcb platform a native activation follows: a _NET_ACTIVE_WINDOW client message to
 * the window manager when one announces itself on the root window, or else input focus set
 * directly on the X server.
 */
#include "ui/window_front.h"

#include <QGuiApplication>
#include <QWidget>
#include <cstring>

#if ORVEX_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#endif

namespace orvex::ui {

namespace {

#if ORVEX_HAVE_XCB
// Interns the atom with a blocking round trip; a failed reply gives XCB_ATOM_NONE, and the reply
// is released with free() as xcb requires.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

void ActivateOnX11(WId window) {
    // Without a QGuiApplication or an X11 native interface there is no connection, and nothing is
    // sent.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (c == nullptr) {
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Only the first screen's root window is used.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (screen == nullptr) {
        return;
    }
    const xcb_window_t root = screen->root;
    const xcb_window_t target = static_cast<xcb_window_t>(window);
    // A window manager announces itself on the root window.
    const xcb_atom_t check = Atom(c, "_NET_SUPPORTING_WM_CHECK");
    const xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    // A missing reply or an empty property counts as no window manager.
    const bool windowManager = reply && xcb_get_property_value_length(reply.get()) > 0;
    if (windowManager) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = target;
        event.type = Atom(c, "_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2;  // on the user's behalf
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root window with the substructure masks, which is where a window manager
        // takes EWMH requests.
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        // With XCB_INPUT_FOCUS_PARENT, focus reverts to the window's parent if the window later
        // becomes unviewable.
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, target, XCB_CURRENT_TIME);
    }
    // Flushes so the requests leave now rather than waiting in xcb's output buffer.
    xcb_flush(c);
}
#endif

}  // namespace

void BringToFront(QWidget& window) {
    // showNormal first restores a minimised or maximised window, so that raise and activateWindow
    // act on a visible one.
    window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
#if ORVEX_HAVE_XCB
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        ActivateOnX11(window.winId());
    }
#endif
}

}  // namespace orvex::ui
