"""What the tests that read the installer's window through AT-SPI share: the checks' record, the
bus's event pump, and the walk from the desktop to a window's accessible nodes (pyatspi)."""

import time

import pyatspi
from gi.repository import GLib

WINDOW_NAME = "奥德摩尔安装器"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def pump(seconds):
    """Lets the bus deliver events for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.02)


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while True:
        try:
            value = predicate()
        except Exception:  # the tree changes under a reader; try again
            value = None
        if value or time.monotonic() >= end:
            return value
        pump(0.1)


def walk(acc, limit=30, depth=0):
    """acc and its descendants, at most limit levels down."""
    yield acc
    if depth > limit:
        return
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, limit, depth + 1)


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None
