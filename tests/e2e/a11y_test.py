#!/usr/bin/python3
"""The installer's window as a screen reader meets it.

Runs the real installer under an X server with the desktop's accessibility stack (the AT-SPI bus
and registry of a private session bus), reads the window's accessible tree the way a screen reader
does (pyatspi), drives the window with the keyboard only (xdotool), and checks what a listener on
the bus hears: focus moves, the agreement box's state, the main button's caption, a message box's
text and buttons, the agreement page opening and closing.

    xvfb-run -a dbus-run-session -- python3 a11y_test.py --app INSTALLER

INSTALLER takes --report-url/--report-key/--report-secret/--trace like the end-to-end installer.
Exit status 0 when every check passed; each failed check is printed.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import atspi_reader  # noqa: E402
from atspi_reader import WINDOW_NAME, application, check, failures, pump, wait_until  # noqa: E402


def walk(acc):
    return atspi_reader.walk(acc, 12)


def wait_for_display():
    for _ in range(100):
        if subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def key(*names):
    for name in names:
        subprocess.run(["xdotool", "key", "--delay", "50", name], check=False)
        pump(0.3)


def states(acc):
    s = acc.getState()
    return {name for name, st in (("showing", pyatspi.STATE_SHOWING), ("focused", pyatspi.STATE_FOCUSED),
                                  ("checked", pyatspi.STATE_CHECKED), ("enabled", pyatspi.STATE_ENABLED),
                                  ("focusable", pyatspi.STATE_FOCUSABLE), ("editable", pyatspi.STATE_EDITABLE),
                                  ("checkable", pyatspi.STATE_CHECKABLE))
            if s.contains(st)}



def describe(acc):
    return "%s '%s' %s" % (acc.getRoleName(), acc.name, sorted(states(acc)))



def top_level(app, name):
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None and w.name == name and "showing" in states(w):
            return w
    return None


def showing(window):
    return [a for a in walk(window) if "showing" in states(a)]


def find(nodes, role, name=None, prefix=None):
    for a in nodes:
        if a.getRoleName() != role:
            continue
        if name is not None and a.name != name:
            continue
        if prefix is not None and not (a.name or "").startswith(prefix):
            continue
        return a
    return None


class Ear:
    """What a screen reader hears: the bus's events, in order."""

    def __init__(self):
        self.heard = []
        for kind in ("object:state-changed:focused", "object:state-changed:checked",
                     "object:property-change:accessible-name", "object:property-change:accessible-value",
                     "window:activate", "object:state-changed:showing"):
            pyatspi.Registry.registerEventListener(self.on_event, kind)

    def on_event(self, event):
        try:
            role = event.source.getRoleName()
            name = event.source.name
        except Exception:
            role, name = "?", "?"
        self.heard.append((event.type, role, name, event.detail1))

    def clear(self):
        self.heard.clear()

    def heard_focus(self, role, name):
        return any(t == "object:state-changed:focused" and d == 1 and r == role and n == name
                   for t, r, n, d in self.heard)

    def heard_checked(self, value):
        return any(t == "object:state-changed:checked" and r == "check box" and d == value
                   for t, r, n, d in self.heard)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args = parser.parse_args()

    if not check(wait_for_display(), "the X display answers"):
        return 1
    # A screen reader turns the desktop's accessibility on; applications read it from the bus.
    subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                    "variant:boolean:true"], stdout=subprocess.DEVNULL, check=False)

    work = tempfile.mkdtemp(prefix="orvex-a11y-")
    env = dict(os.environ)
    env.update({"HOME": work + "/home", "XDG_CONFIG_HOME": work + "/home/.config", "TMPDIR": work + "/tmp",
                "XDG_RUNTIME_DIR": work + "/run", "QT_QPA_PLATFORM": "xcb"})
    for d in ("home", "tmp", "run"):
        os.makedirs(os.path.join(work, d), mode=0o700)
    ear = Ear()
    log = open(os.path.join(work, "installer.log"), "w")
    # Reports go to a port where nothing listens: they fail at once.
    installer = subprocess.Popen(
        [args.app, "--report-url", "http://127.0.0.1:%d/mobile/event" % free_port(), "--report-key", "k",
         "--report-secret", "s", "--trace", os.path.join(work, "trace.txt")],
        env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        return run(installer, ear, work)
    finally:
        installer.kill()
        installer.wait()
        log.close()
        if failures:
            with open(os.path.join(work, "installer.log")) as f:
                sys.stdout.write("installer output:\n" + f.read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)


def run(installer, ear, work):
    app = wait_until(lambda: application(installer.pid), 60)
    if not check(app is not None, "the installer is on the accessibility bus"):
        return 1
    window = wait_until(lambda: top_level(app, WINDOW_NAME), 60)
    if not check(window is not None, "its window '%s' is listed" % WINDOW_NAME):
        return 1
    # The first layout and the first focus settle.
    wait_until(lambda: find(showing(window), "push button", "开始安装") is not None, 20)
    pump(1.0)

    nodes = showing(window)
    print("the window's tree:\n  " + "\n  ".join(describe(a) for a in nodes), flush=True)
    expected = [
        ("push button", "开始安装", {"enabled", "focusable"}),
        ("check box", "我已阅读用户协议", {"enabled", "focusable", "checked"}),
        ("link", "用户协议", {"enabled", "focusable"}),
        ("text", "安装到", {"enabled", "focusable", "editable"}),
        ("push button", "选择安装目录", {"enabled", "focusable"}),
        ("push button", "最小化", {"enabled", "focusable"}),
        ("push button", "关闭", {"enabled", "focusable"}),
        ("progress bar", "下载进度", set()),
        ("progress bar", "解压进度", set()),
        ("label", "安装到:", set()),
    ]
    for role, name, want in expected:
        acc = find(nodes, role, name)
        if check(acc is not None, "%s '%s' is listed" % (role, name)):
            check(want <= states(acc), "%s '%s' is %s (has %s)" % (role, name, sorted(want), sorted(states(acc))))
    free = find(nodes, "label", prefix="请您预留15G")
    check(free is not None and free.name.endswith("GB."), "the free-space line is read as a label")
    bar = find(nodes, "progress bar", "下载进度")
    if bar is not None:
        value = bar.queryValue()
        check((value.minimumValue, value.maximumValue, value.currentValue) == (0, 100, 0),
              "the download bar tells its range 0 to 100 and value 0")
        # Qt 6.4's bridge lists Increase and Decrease for every object with a value; on a bar they
        # change nothing.
        try:
            action = bar.queryAction()
            for i in range(action.nActions):
                action.doAction(i)
            pump(0.3)
        except NotImplementedError:
            pass
        check(bar.queryValue().currentValue == 0, "no action changes the bar's value")
    # Four labels for the figures, empty before a download.
    check(sum(1 for a in walk(window) if a.getRoleName() == "label" and not a.name) >= 4,
          "the status, amount, speed and time labels are listed")
    first = find(nodes, "push button", "开始安装")
    check(first is not None and "focused" in states(first),
          "the agreement is accepted, so the keyboard starts on the main button")

    # Tab to the agreement box and untick it with Space; the main button cannot install meanwhile.
    ear.clear()
    key("Tab")
    check(wait_until(lambda: ear.heard_focus("check box", "我已阅读用户协议"), 5),
          "Tab: focus on the check box is heard, with what was read")
    key("space")
    check(wait_until(lambda: ear.heard_checked(0), 5), "Space: 'not checked' is heard")
    box = find(showing(window), "check box", "我已阅读用户协议")
    check(box is not None and "checked" not in states(box), "the box reads as not checked")
    install = find(showing(window), "push button", "开始安装")
    check(install is not None and "enabled" not in states(install), "Install is dimmed while the box is clear")
    ear.clear()
    key("Return")
    check(wait_until(lambda: ear.heard_checked(1), 5), "Enter ticks the box again, 'checked' is heard")

    # Shift+Tab back to Install, Enter: the button's caption changes to Pause, which keeps the focus.
    # No content host answers here, so the workflow soon says so in a message box, read out as an
    # alert with its text and its button; Escape closes it.
    ear.clear()
    key("shift+Tab")
    check(wait_until(lambda: ear.heard_focus("push button", "开始安装"), 5), "Shift+Tab: focus on Install is heard")
    key("Return")
    if not check(wait_until(lambda: ear.heard_focus("push button", "暂停下载"), 10),
                 "Enter on Install: the button now reads 'Pause' and has the focus"):
        print("heard:\n  " + "\n  ".join(map(str, ear.heard[-30:])), flush=True)
    check(wait_until(lambda: any(t == "object:property-change:accessible-name" and r == "label" and n
                                 for t, r, n, d in ear.heard), 10),
          "the status label's new text is heard")
    # Away from the focus, the status reaches the listener as a notification that appears (Orca
    # reads those out wherever the focus is).
    check(wait_until(lambda: any(t == "object:state-changed:showing" and r == "notification" and d == 1 and n
                                 for t, r, n, d in ear.heard), 10),
          "the status is announced as a notification")
    said = [(n, time.monotonic()) for t, r, n, d in ear.heard
            if t == "object:state-changed:showing" and r == "notification" and d == 1]
    print("announced: %s" % [n for n, _ in said], flush=True)

    def message(text):
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is None or "showing" not in states(w) or w.name == WINDOW_NAME:
                continue
            nodes = list(walk(w))
            if any(text in (a.name or "") for a in nodes):
                return w, nodes
        return None

    found = wait_until(lambda: message("无法从下载服务器获取文件列表"), 30)
    if check(found is not None, "the workflow's message box opens and is listed"):
        box, nodes = found
        print("the message box's tree:\n  " + "\n  ".join(describe(a) for a in nodes), flush=True)
        check(box.getRoleName() in ("alert", "dialog"), "it is an alert (%s)" % box.getRoleName())
        check(any(t == "window:activate" and r == box.getRoleName() for t, r, n, d in ear.heard),
              "its opening is heard")
        buttons = [a for a in nodes if a.getRoleName() == "push button"]
        check(len(buttons) == 1 and "focused" in states(buttons[0]),
              "its one button is listed and has the focus: %s" % [a.name for a in buttons])
        key("Escape")
        check(wait_until(lambda: message("无法从下载服务器获取文件列表") is None, 5), "Escape closes the message box")
    check(installer.poll() is None, "the window is still open after Enter and Escape on it")
    ear.clear()
    key("Escape")
    pump(0.5)
    check(installer.poll() is None and top_level(app, WINDOW_NAME) is not None,
          "Escape on the main window closes nothing")

    # The close button asks first; the question and its answers are read out, Escape answers No.
    main = find(showing(window), "push button", "暂停下载") or find(showing(window), "push button", "继续安装")
    ear.clear()
    for _ in range(6):
        if find(showing(window), "push button", "关闭") is not None and "focused" in states(
                find(showing(window), "push button", "关闭")):
            break
        key("shift+Tab")
    closer = find(showing(window), "push button", "关闭")
    if not check(closer is not None and "focused" in states(closer), "Shift+Tab reaches the close button"):
        print("now:\n  " + "\n  ".join(describe(a) for a in showing(window)), flush=True)
    key("Return")

    def question():
        return message("退出安装")

    found = wait_until(question, 10)
    if check(found is not None, "the quit question opens and is listed"):
        box, nodes = found
        print("the question's tree:\n  " + "\n  ".join(describe(a) for a in nodes), flush=True)
        check(box.getRoleName() in ("alert", "dialog"), "it is an alert or dialog (%s)" % box.getRoleName())
        buttons = [a.name for a in nodes if a.getRoleName() == "push button"]
        check(len(buttons) == 2, "its two answers are buttons: %s" % buttons)
        check(any("focused" in states(a) for a in nodes if a.getRoleName() == "push button"),
              "one answer has the focus")
        key("Escape")
        check(wait_until(lambda: question() is None, 5), "Escape closes the question")
        check(installer.poll() is None, "... answering No: the installer goes on")

    # The agreement link opens the page with Enter; the page is read as a dialog; Escape closes it.
    for _ in range(10):
        link = find(showing(window), "link", "用户协议")
        if link is not None and "focused" in states(link):
            break
        key("Tab")
    link = find(showing(window), "link", "用户协议")
    check(link is not None and "focused" in states(link), "Tab reaches the agreement link")
    key("Return")
    page = wait_until(lambda: top_level(app, "用户协议"), 15)
    if check(page is not None, "Enter on the link opens the agreement page, read as '用户协议'"):
        check(page.getRoleName() == "dialog", "the page is a dialog (%s)" % page.getRoleName())
        closer = find(showing(page), "push button", "确定")
        check(closer is not None, "the page's button is listed under the caption it shows, '确定'")
        key("Escape")
        check(wait_until(lambda: top_level(app, "用户协议") is None, 5), "Escape closes the agreement page")
        link = wait_until(lambda: "focused" in states(find(showing(window), "link", "用户协议")), 5)
        check(bool(link), "the keyboard is back on the link")
    del main
    check(installer.poll() is None, "the installer is still running at the end")
    print("%d check(s) failed" % len(failures) if failures else "every check passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
