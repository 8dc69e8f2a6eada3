// Bringing the installer's window to the front with the keyboard when the user starts it again.
#pragma once

class QWidget;

namespace orvex::ui {

// Shows `window` restored, raises it and gives it the keyboard. On X11 the activation goes to the
// window manager as a request made for the user (a pager's request, which focus-stealing prevention
// lets through: the user did ask, by starting the program again), or, without a window manager, straight
// to the X server; Qt's own request carries the time of the window's last event, older than the
// other window's focus, and the X server would ignore it.
void BringToFront(QWidget& window);

}  // namespace orvex::ui
