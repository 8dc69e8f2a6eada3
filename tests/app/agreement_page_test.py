#!/usr/bin/python3
"""The agreement page for a screen reader and a keyboard user.

Runs the installer under an X server with the desktop's accessibility bus, opens the agreement page
from its link with the keyboard, and reads the page through the accessible tree the way a screen
reader does (pyatspi): every heading of the page's source is there as a heading, in order, and
every paragraph's text is read as a paragraph (Qt 6.4's bridge gives no heading levels). Then the
keyboard alone moves into the page and scrolls it; each key is checked on the X server's own
picture of the screen (ImageMagick's import of the root window), not on a picture the program
draws of itself, and against where the page's last paragraph lies on the screen.

    xvfb-run -a dbus-run-session -- python3 agreement_page_test.py --app ORVEX --page agreement.html

Exit status 0 when every check passed; each failed check is printed.
"""

import argparse
import html.parser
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

PAGE_NAME = "用户协议"





def key(name):
    subprocess.run(["xdotool", "key", name], check=False)
    pump(0.2)


def has_state(acc, state):
    try:
        return acc.getState().contains(state)
    except Exception:
        return False



def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return ""



def top_level(app, name):
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None and w.name == name and has_state(w, pyatspi.STATE_SHOWING):
            return w
    return None


def focused(root):
    return next((a for a in walk(root) if has_state(a, pyatspi.STATE_FOCUSED)), None)


class Source(html.parser.HTMLParser):
    """The page's headings and paragraphs, as its file has them."""

    def __init__(self):
        super().__init__()
        self.headings, self.paragraphs, self._open, self._text = [], [], None, ""

    def handle_starttag(self, tag, attrs):
        if tag in ("h1", "h2", "h3", "p"):
            self._open, self._text = tag, ""

    def handle_endtag(self, tag):
        if tag == self._open:
            text = " ".join(self._text.split())
            if tag == "p":
                self.paragraphs.append(text)
            else:
                self.headings.append(text)
            self._open = None

    def handle_data(self, data):
        if self._open:
            self._text += data


def extents(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def grab(box):
    """The screen's pixels in box, read from the X server."""
    x, y, w, h = box
    out = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                          "+repage", "rgb:-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return out.stdout


def settled(box):
    """The picture once the page has stopped moving (its scrolling is animated)."""
    last = grab(box)
    for _ in range(40):
        pump(0.15)
        now = grab(box)
        if now == last:
            return now
        last = now
    return last


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--page", required=True, help="the agreement page's source")
    args = parser.parse_args()

    source = Source()
    with open(args.page, encoding="utf-8") as f:
        source.feed(f.read())
    if not check(len(source.headings) > 3 and len(source.paragraphs) > 3, "the page's source has its text"):
        return 1

    for _ in range(100):
        if subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.1)
    # A screen reader turns the desktop's accessibility on; applications read it from the bus.
    subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                    "variant:boolean:true"], stdout=subprocess.DEVNULL, check=False)
    work = tempfile.mkdtemp(prefix="orvex-agreement-")
    env = dict(os.environ)
    env.update({"HOME": work + "/home", "XDG_CONFIG_HOME": work + "/home/.config", "TMPDIR": work + "/tmp",
                "XDG_RUNTIME_DIR": work + "/run", "QT_QPA_PLATFORM": "xcb"})
    for d in ("home", "tmp", "run"):
        os.makedirs(os.path.join(work, d), mode=0o700)
    log_path = os.path.join(work, "installer.log")
    with open(log_path, "w") as log:
        installer = subprocess.Popen([args.app], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            return run(installer, source)
        finally:
            installer.kill()
            installer.wait()
            if failures:
                with open(log_path) as f:
                    sys.stdout.write("installer output:\n" + f.read()[-4000:])
            shutil.rmtree(work, ignore_errors=True)


def run(installer, source):
    app = wait_until(lambda: application(installer.pid), 60)
    if not check(app is not None, "the installer is on the accessibility bus"):
        return 1
    window = wait_until(lambda: top_level(app, WINDOW_NAME), 60)
    if not check(window is not None, "its window is listed"):
        return 1

    # From the main button, Tab reaches the agreement link; Enter opens the page.
    def on_link():
        f = focused(window)
        return f is not None and f.getRoleName() == "link" and f.name == PAGE_NAME

    wait_until(lambda: focused(window) is not None, 20)
    for _ in range(10):
        if on_link():
            break
        key("Tab")
    if not check(on_link(), "Tab reaches the agreement link"):
        return 1
    key("Return")
    page = wait_until(lambda: top_level(app, PAGE_NAME), 15)
    if not check(page is not None, "Enter opens the agreement page"):
        return 1

    # The page's document carries its text: each heading as a heading, in order, and each
    # paragraph's words (Qt's bridge gives a text run as a label named with its words).
    def document():
        return next((a for a in walk(page) if a.getRoleName() in ("document web", "document frame")), None)

    def headings():
        doc = document()
        return [a for a in walk(doc) if a.getRoleName() == "heading"] if doc else []

    wait_until(lambda: len(headings()) >= len(source.headings), 30)
    doc = document()
    if not check(doc is not None, "the page's document is in the tree"):
        return 1
    found = [" ".join((a.name or text_of(a)).split()) for a in headings()]
    check(found == source.headings, "the headings are read, in order:\n    %s" % found)

    def words(acc):
        return " ".join(" ".join(part.split()) for part in (acc.name or "", text_of(acc)) if part)

    paragraphs = [a for a in walk(doc) if a.getRoleName() == "paragraph"]
    read = [" ".join(words(a) for a in walk(p) if a is not p) or words(p) for p in paragraphs]
    missing = [p for p in source.paragraphs if p not in read]
    check(not missing, "every paragraph's text is read as a paragraph (%d of %d missing%s)" %
          (len(missing), len(source.paragraphs), (": " + missing[0][:40]) if missing else ""))
    if missing or not paragraphs:
        return 1

    # The keyboard enters the page's text box and scrolls it; the screen shows it. The box is the
    # paragraphs' parent; the last paragraph lies below it until End.
    box_node = paragraphs[0].parent
    box = extents(box_node)
    last = paragraphs[read.index(source.paragraphs[-1])]

    def last_inside():
        x, y, w, h = extents(last)
        return box[1] <= y and y + h <= box[1] + box[3]

    check(not last_inside(), "the page opens at its top")

    def in_page():
        return has_state(box_node, pyatspi.STATE_FOCUSED)

    closer = next((a for a in walk(page) if a.getRoleName() == "push button"), None)
    check(closer is not None and has_state(closer, pyatspi.STATE_FOCUSED),
          "the page opens with the keyboard on its button")
    key("Tab")
    if not check(wait_until(in_page, 5), "Tab moves the keyboard into the page's text"):
        return 1
    top = settled(box)
    check(len(top) == box[2] * box[3] * 3, "the screen's pixels of the page are read (%d bytes)" % len(top))

    steps = [  # key, where the page then stands
        ("Down", "moved"),
        ("Up", "top"),
        ("Next", "moved"),  # PageDown
        ("Prior", "top"),  # PageUp
        ("space", "moved"),
        ("Home", "top"),
        ("End", "end"),
        ("Home", "top"),
    ]
    for name, where in steps:
        key(name)
        now = settled(box)
        if where == "top":
            check(now == top and not last_inside(), "%s: the screen shows the page's top again" % name)
        else:
            check(now != top, "%s: the page's pixels move on the screen" % name)
        if where == "end":
            check(last_inside(), "%s: the last paragraph is in view" % name)
        check(in_page(), "%s: the keyboard stays in the page" % name)

    # Tab leaves the page for its button, Shift+Tab comes back.
    key("Tab")
    check(wait_until(lambda: has_state(closer, pyatspi.STATE_FOCUSED), 5), "Tab leaves the page for its button")
    key("shift+Tab")
    check(wait_until(in_page, 5), "Shift+Tab returns to the page's text")

    # Escape closes the page from inside it; the keyboard is back on the link.
    key("Escape")
    check(wait_until(lambda: top_level(app, PAGE_NAME) is None, 5), "Escape closes the page")
    check(wait_until(on_link, 5), "the keyboard is back on the link")
    check(installer.poll() is None, "the installer is still running")
    print("%d check(s) failed" % len(failures) if failures else "every check passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
