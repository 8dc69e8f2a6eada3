#!/usr/bin/python3
"""The download cap's control for a screen reader, a keyboard user and the eye.

Runs the installer under an X server with the desktop's accessibility bus and finds the speed figure
the way a screen reader does (pyatspi): a control named 下载限速 that takes the keyboard. Shift+Tab
from the large button reaches it, Enter opens its menu, whose entries are read from the accessible
tree; the X server's own picture of the screen (ImageMagick's import of the root window, not a
picture the program draws of itself) shows the menu where the tree says it is, in the skin's dark
ground with its gold frame. The arrows and Enter then choose 2 MB/s, which the key store keeps and
the control's description reads out.

    xvfb-run -a dbus-run-session -- python3 rate_menu_test.py --app ORVEX [--shots DIR]

Exit status 0 when every check passed; each failed check is printed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from atspi_reader import WINDOW_NAME, application, check, failures, pump, wait_until, walk  # noqa: E402

CONTROL_NAME = "下载限速"
ENTRIES = ["不限速", "512 KB/s", "1 MB/s", "2 MB/s", "5 MB/s", "10 MB/s", "自定义…"]
DARK = (24, 18, 30)  # the menu's ground
GOLD = (255, 181, 81)  # its frame and the entry under the keyboard


def key(name):
    subprocess.run(["xdotool", "key", name], check=False)
    pump(0.2)


def has_state(acc, state):
    try:
        return acc.getState().contains(state)
    except Exception:
        return False


def find(root, predicate):
    return next((a for a in walk(root) if predicate(a)), None)


def extents(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def grab(box, path=None):
    """The screen's pixels in box as RGB bytes, read from the X server; also saved to path."""
    x, y, w, h = box
    crop = ["import", "-silent", "-window", "root", "-depth", "8", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage"]
    if path:
        subprocess.run(crop + [path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    out = subprocess.run(crop + ["rgb:-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return out.stdout


def share(pixels, colour, tolerance=6):
    """The share of the pixels within tolerance of colour."""
    count = len(pixels) // 3
    if count == 0:
        return 0.0
    near = 0
    for i in range(0, count * 3, 3):
        if all(abs(pixels[i + c] - colour[c]) <= tolerance for c in range(3)):
            near += 1
    return near / count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--shots", help="a folder that keeps the screen's pictures")
    args = parser.parse_args()

    for _ in range(100):
        if subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.1)
    # A screen reader turns the desktop's accessibility on; applications read it from the bus.
    subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                    "variant:boolean:true"], stdout=subprocess.DEVNULL, check=False)
    work = tempfile.mkdtemp(prefix="orvex-rate-menu-")
    env = dict(os.environ)
    env.update({"HOME": work + "/home", "XDG_CONFIG_HOME": work + "/home/.config", "TMPDIR": work + "/tmp",
                "XDG_RUNTIME_DIR": work + "/run", "QT_QPA_PLATFORM": "xcb"})
    for d in ("home", "tmp", "run"):
        os.makedirs(os.path.join(work, d), mode=0o700)
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)
    log_path = os.path.join(work, "installer.log")
    with open(log_path, "w") as log:
        installer = subprocess.Popen([args.app], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            return run(installer, work, args.shots)
        finally:
            installer.kill()
            installer.wait()
            if failures:
                with open(log_path) as f:
                    sys.stdout.write("installer output:\n" + f.read()[-4000:])
            shutil.rmtree(work, ignore_errors=True)


def run(installer, work, shots):
    # A menu is a popup, which the application's tree does not list among its windows: a screen
    # reader meets it through the bus's events (its opening, the entry under the keyboard), as here.
    # Listening from the start: the application learns of a new listener only after a while.
    sources = []

    def heard(event):
        try:
            if "menu" in event.source.getRoleName():
                sources.append(event.source)
        except Exception:
            pass

    for kind in ("object:state-changed:focused", "object:state-changed:selected", "object:state-changed:showing",
                 "window:create", "object:selection-changed"):
        pyatspi.Registry.registerEventListener(heard, kind)

    app = wait_until(lambda: application(installer.pid), 60)
    if not check(app is not None, "the installer is on the accessibility bus"):
        return 1

    def window():
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None and w.name == WINDOW_NAME and has_state(w, pyatspi.STATE_SHOWING):
                return w
        return None

    if not check(wait_until(window, 60) is not None, "its window is listed"):
        return 1
    control = wait_until(lambda: find(window(), lambda a: a.name == CONTROL_NAME), 20)
    if not check(control is not None, "a control named %s is in the tree" % CONTROL_NAME):
        return 1
    role = control.getRoleName()
    check(role in ("push button", "menu button", "push button menu"), "it is a button that opens a menu (%s)" % role)
    check(has_state(control, pyatspi.STATE_FOCUSABLE), "it takes the keyboard")
    check("不限速" in (control.description or ""), "its description reads the cap: %r" % control.description)

    # The keyboard starts on the large button; the speed figure lies just before it.
    wait_until(lambda: find(window(), lambda a: has_state(a, pyatspi.STATE_FOCUSED)) is not None, 20)
    for _ in range(3):
        if has_state(control, pyatspi.STATE_FOCUSED):
            break
        key("shift+Tab")
    if not check(has_state(control, pyatspi.STATE_FOCUSED), "Shift+Tab from the large button reaches it"):
        return 1

    x, y, w, h = extents(control)
    below = (x, y + h, 220, 240)
    before = grab(below, shots and os.path.join(shots, "rate-menu-closed.png"))

    def the_menu():
        for source in reversed(sources):
            try:
                node = source if source.getRoleName() in ("menu", "popup menu") else source.parent
                if node is not None and has_state(node, pyatspi.STATE_SHOWING):
                    return node
            except Exception:
                continue
        return None

    def items():
        menu = the_menu()
        found = {}
        if menu is not None:
            for a in walk(menu):
                if "menu item" in a.getRoleName() and has_state(a, pyatspi.STATE_SHOWING):
                    found[a.name] = a
        return found

    def opened():
        return items() if all(e in items() for e in ENTRIES) else None

    key("Return")
    shown = wait_until(opened, 10)
    if shown is None and has_state(control, pyatspi.STATE_FOCUSED):
        # The bus may deliver the first opening's events before the application knows of this
        # listener: Escape and Enter once more say it again.
        print("note: the menu's events were not heard; opening it again", flush=True)
        key("Escape")
        key("Return")
        shown = wait_until(opened, 10)
    if not check(shown is not None, "Enter opens a menu whose entries are read: %s" % sorted(items())):
        print("  heard: %s" % [(a.name, a.getRoleName()) for a in sources[-10:]], flush=True)
        if shots:
            grab((0, 0, 1600, 900), os.path.join(shots, "rate-menu-failed.png"))
        return 1
    menu = shown["不限速"].parent
    check(menu is not None and menu.getRoleName() in ("menu", "popup menu", "window"),
          "the entries sit in a menu (%s)" % (menu.getRoleName() if menu else None))
    check(has_state(shown["不限速"], pyatspi.STATE_CHECKED), "the cap in force is checked")
    order = sorted(ENTRIES, key=lambda e: extents(shown[e])[1])
    check(order == ENTRIES, "the entries run top to bottom in order: %s" % order)

    # The screen shows it: where the tree puts the menu, the X server's picture has the menu's dark
    # ground and gold, and the place under the control changed.
    mx, my, mw, mh = extents(menu)
    check(mw > 40 and mh > 7 * 12, "the menu has the size of seven entries (%dx%d)" % (mw, mh))
    picture = grab((mx, my, mw, mh), shots and os.path.join(shots, "rate-menu-open.png"))
    check(len(picture) == mw * mh * 3, "the screen's pixels of the menu are read (%d bytes)" % len(picture))
    check(share(picture, DARK) > 0.4, "the screen shows the menu's dark ground (%.0f %%)" % (100 * share(picture, DARK)))
    check(share(picture, GOLD) > 0.01, "and its gold (%.1f %%)" % (100 * share(picture, GOLD)))
    check(grab(below) != before, "the place under the control changed on the screen")

    # Down three times from the entry in force, Enter: 2 MB/s.
    for _ in range(3):
        key("Down")
    key("Return")
    check(wait_until(lambda: not items(), 5) is not None or not items(), "Enter closes the menu")
    store = os.path.join(work, "home", ".config", "orvex", "keystore.ini")

    def stored():
        try:
            with open(store, encoding="utf-8") as f:
                return "RateLimit=sz:\"2097152\"" in f.read().replace(" ", "")
        except OSError:
            return False

    check(wait_until(stored, 5), "the key store keeps 2 MB/s")
    check(wait_until(lambda: "2 MB/s" in (control.description or ""), 5),
          "the control's description reads the new cap: %r" % control.description)
    check(wait_until(lambda: has_state(control, pyatspi.STATE_FOCUSED), 5), "the keyboard is back on the control")
    check(installer.poll() is None, "the installer is still running")
    print("%d check(s) failed" % len(failures) if failures else "every check passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
