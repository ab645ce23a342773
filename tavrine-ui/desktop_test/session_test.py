#!/usr/bin/python3
"""The tray on a desktop session of its own, against the real agent: run inside
`dbus-run-session -- xvfb-run -a` with the agent already serving (stopped inside: its agent is
not running). It starts a notification daemon mock and a StatusNotifierWatcher, then tavrine_ui,
and checks what a user sees: the menu exported over dbusmenu, "Start Agent" and its notification,
the add-network dialog (its size, a screenshot within a tolerance of the committed one, typed text
and Enter sending one trimmed AddNetwork), a log-in approved at the test controller's provider
through the page the tray opened, the log-out confirmation (its size and screenshot) and its
"Log Out" button logging out, and the agent's death shown as "not reachable" within 3 s.

With --without-glx (an X server without GLX) it opens the add-network dialog only, which must
come up through the EGL and OpenGL ES fallback and look as committed.

usage: session_test.py [--without-glx] TAVRINE_UI AGENT_PID WORK_DIR
(PROGRAMDATA names the agent's folder; the test controller listens on 127.0.0.1:8443 with the
certificate of WORK_DIR/ca.pem.) TAVRINE_UI_UPDATE_SCREENSHOTS=1 writes the screenshots instead of
comparing them."""
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import dbus
import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WITHOUT_GLX = sys.argv[1] == "--without-glx"
if WITHOUT_GLX:
    del sys.argv[1]
UI, AGENT_PID, WORK = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# Where the log-out confirmation's "Log Out" button is, from the window's corner.
LOGOUT_BUTTON = (176, 66)
# The logs of each session apart.
SUFFIX = "-without-glx" if WITHOUT_GLX else ""
procs = []


def fail(msg):
    print("FAIL:", msg, flush=True)
    for p in procs:
        p.kill()
    sys.exit(1)


def wait(what, check, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(step)
    fail("timed out waiting for " + what)


def log_path(name):
    return os.path.join(WORK, name + SUFFIX + ".log")


def start(args, name):
    p = subprocess.Popen(args, stdout=open(log_path(name), "w"), stderr=subprocess.STDOUT)
    procs.append(p)
    return p


bus = dbus.SessionBus()
start([sys.executable, "-m", "dbusmock", "--session", "-t", "notification_daemon"], "dbusmock")
start([sys.executable, os.path.join(HERE, "sni_watcher.py")], "watcher")
wait("the notification mock and the watcher", lambda: bus.name_has_owner(
    "org.freedesktop.Notifications") and bus.name_has_owner("org.kde.StatusNotifierWatcher"))
mock = dbus.Interface(bus.get_object("org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications"), "org.freedesktop.DBus.Mock")

env = dict(os.environ, TAVRINE_LOG="tavrine_ui=trace", NO_COLOR="1")
# A busy host's timing, made certain: the tray item's first request for the session bus goes
# unanswered (see slow_session_bus.cpp).
if os.environ.get("TV_UI_PRELOAD"):
    env["LD_PRELOAD"] = os.environ["TV_UI_PRELOAD"]
ui = subprocess.Popen([UI], env=env, stdout=open(log_path("tavrine_ui"), "w"),
                      stderr=subprocess.STDOUT)
procs.append(ui)

watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")


def items():
    return list(watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                            dbus_interface=dbus.PROPERTIES_IFACE))


item = wait("the tray item", items, timeout=30)[0]
if os.environ.get("TV_UI_PRELOAD") and "creating it again" not in open(log_path("tavrine_ui")).read():
    fail("the tray item registered although its session bus request was held back")
name, path = item.split("/", 1)
props = bus.get_object(name, "/" + path).GetAll("org.kde.StatusNotifierItem",
                                                 dbus_interface=dbus.PROPERTIES_IFACE)
menu = dbus.Interface(bus.get_object(name, props["Menu"]), "com.canonical.dbusmenu")


def layout():
    return menu.GetLayout(0, -1, [])[1]


def describe(node, depth=0):
    """The menu as the model's describe() writes it, from the dbusmenu layout."""
    out = ""
    for child in node[2]:
        p = child[1]
        out += "  " * depth
        if p.get("type") == "separator":
            out += "sep\n"
            continue
        label = str(p.get("label", ""))
        if p.get("toggle-type") == "checkmark":
            out += 'check "%s" [%s]' % (label, "x" if p.get("toggle-state") == 1 else " ")
        elif p.get("children-display") == "submenu":
            out += 'menu "%s"' % label
        else:
            out += 'plain "%s"' % label
        if not bool(p.get("enabled", True)):
            out += " (disabled)"
        out += "\n"
        if p.get("children-display") == "submenu":
            out += describe(child, depth + 1)
    return out


def find(label, node=None):
    node = node or layout()
    for child in node[2]:
        if str(child[1].get("label", "")) == label:
            return int(child[0])
        got = find(label, child) if child[2] else None
        if got:
            return got
    return None


def first_label():
    kids = layout()[2]
    return str(kids[0][1].get("label", "")) if kids else ""


def click(label, reply=True):
    ident = wait("the item " + label, lambda: find(label))
    # A click that ends the program may leave the call without a reply.
    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
               ignore_reply=not reply)


def notes():
    return [(str(c[2][3]), str(c[2][4])) for c in mock.GetCalls() if c[1] == "Notify"]


def window(title):
    r = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True,
                       text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def geometry(wid):
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True,
                       text=True, check=True)
    return {k: int(v) for k, v in (line.split("=") for line in r.stdout.split())}


def screenshot_check(wid, name):
    g = geometry(wid)
    root = Gdk.get_default_root_window()
    compare_shot(lambda: Gdk.pixbuf_get_from_window(root, g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]),
                 name)


def show_menu(node):
    """Pops the menu's top level up as a panel draws a dbusmenu, for its screenshot."""
    shown = Gtk.Menu()
    for child in node[2]:
        p = child[1]
        if p.get("type") == "separator":
            w = Gtk.SeparatorMenuItem()
        elif p.get("toggle-type") == "checkmark":
            w = Gtk.CheckMenuItem(label=str(p.get("label", "")))
            w.set_active(p.get("toggle-state") == 1)
        else:
            w = Gtk.MenuItem(label=str(p.get("label", "")))
            if p.get("children-display") == "submenu":
                w.set_submenu(Gtk.Menu())
        w.set_sensitive(bool(p.get("enabled", True)))
        shown.append(w)
    shown.show_all()
    subprocess.run(["xdotool", "mousemove", "--sync", "20", "20"], check=True)
    shown.popup(None, None, None, None, 0, Gtk.get_current_event_time())
    for _ in range(50):
        while Gtk.events_pending():
            Gtk.main_iteration()
        time.sleep(0.01)
    top = shown.get_toplevel().get_window()
    x, y = top.get_origin()[1:]
    return shown, x, y, top.get_width(), top.get_height()


def shot_difference(shot, ref):
    """The share of pixels that differ, or None when the sizes differ."""
    if (ref.get_width(), ref.get_height()) != (shot.get_width(), shot.get_height()):
        return None
    a, b = shot.get_pixels(), ref.get_pixels()
    na, nb = shot.get_n_channels(), ref.get_n_channels()
    sa, sb = shot.get_rowstride(), ref.get_rowstride()
    differing = 0
    for y in range(shot.get_height()):
        for x in range(shot.get_width()):
            pa, pb = y * sa + x * na, y * sb + x * nb
            if max(abs(a[pa + i] - b[pb + i]) for i in range(3)) > 48:
                differing += 1
    return differing / (shot.get_width() * shot.get_height())


def compare_shot(take, name, timeout=15.0):
    """Takes shots until one looks as committed: a busy host may take a while to draw the first
    frames (the text field's cursor and hint). Fonts and the cursor's blink may move a few pixels;
    a changed layout moves many, in every shot."""
    path = os.path.join(HERE, name + ".png")
    time.sleep(0.5)
    end = time.monotonic() + timeout
    while True:
        shot = take()
        shot.savev(os.path.join(WORK, name + ".png"), "png", [], [])
        if os.environ.get("TAVRINE_UI_UPDATE_SCREENSHOTS") == "1":
            shot.savev(path, "png", [], [])
            return
        ref = GdkPixbuf.Pixbuf.new_from_file(path)
        share = shot_difference(shot, ref)
        if share is not None and share <= 0.02:
            return
        if time.monotonic() >= end:
            break
        for _ in range(10):
            while Gtk.events_pending():
                Gtk.main_iteration()
            time.sleep(0.025)
    if share is None:
        fail("%s: %dx%d, the committed one is %dx%d" % (name, shot.get_width(), shot.get_height(),
                                                        ref.get_width(), ref.get_height()))
    fail("%s differs from the committed screenshot in %.1f%% of its pixels (see %s)"
         % (name, share * 100, os.path.join(WORK, name + ".png")))


def open_dialog(item, title, size, name):
    """Clicks the item; the dialog's window comes up at its size and looks as committed."""
    click(item)
    wid = wait("the window " + title, lambda: window(title))
    g = geometry(wid)
    if (g["WIDTH"], g["HEIGHT"]) != size:
        fail("the window %s is %dx%d" % (title, g["WIDTH"], g["HEIGHT"]))
    screenshot_check(wid, name)
    return wid, g


def ui_log():
    return open(log_path("tavrine_ui")).read()


def quit_ui():
    """Quit ends the program at once, with status 0, while its watcher still runs. (The kernel
    may take seconds to tear down the dialogs' graphics memory on a busy host.)"""
    click("Quit Tavrine UI", reply=False)
    try:
        code = ui.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("Quit did not end the program")
    if code != 0:
        fail("Quit ended the program with status %d" % code)
    for p in procs:
        p.kill()
    print("PASS", flush=True)


def without_glx():
    wait("the running agent's menu", lambda: find("Add manually managed network\u2026"), timeout=30)
    open_dialog("Add manually managed network\u2026", "Add Manually Managed Network", (500, 100),
                "add_network")
    log = ui_log()
    for want in ["failed to create gl_context with attributes: GLX, OpenGL. retrying with "
                 "fallback context attributes: EGL, OpenGL ES",
                 "surface created successfully: 500x100 (OpenGL ES)"]:
        if want not in log:
            fail("no %r in the log of the session without GLX:\n%s" % (want, log))
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    wait("the dialog to close", lambda: window("Add Manually Managed Network") is None)
    print("the dialog came up through EGL and OpenGL ES", flush=True)
    quit_ui()


Gtk.init([])
if WITHOUT_GLX:
    without_glx()
    sys.exit(0)
# 1. The agent's service answers, its agent is stopped.
wait("the stopped agent's status line", lambda: first_label() == "Agent is not running")
text = describe(layout())
lines = text.splitlines()
expected_start = ['plain "Agent is not running" (disabled)', 'plain "Start Agent"', "sep",
                  'plain "Log in\u2026"', "sep", 'menu "Settings"']
if lines[:6] != expected_start:
    fail("the menu's top differs:\n" + text)
for want in ['  plain "Add manually managed network\u2026"', '  check "Start UI on login" [ ]',
             '  check "Show notifications" [x]', 'menu "About"',
             '  plain "Copy debug information to clipboard"', '  plain "Check for Updates\u2026"',
             '  plain "Website"', 'plain "Dashboard"', 'plain "Quit Tavrine UI"']:
    if want not in lines:
        fail("missing %r in the menu:\n%s" % (want, text))
if not any(line.startswith('  plain "Public key: ') and len(line) == 2 + 19 + 64 + 1
           for line in lines):
    fail("no public key line:\n" + text)
if not any(line.startswith('  plain "Agent:\t  ') for line in lines):
    fail("no agent version line:\n" + text)
print("menu over dbusmenu:\n" + text, flush=True)
menu_layout = layout()

# 2. "Start Agent" starts it and says so.
click("Start Agent")
wait("the start notification", lambda: ("Agent Started", "Agent started successfully") in notes())
wait("the started agent", lambda: first_label() != "Agent is not running")


popped, mx, my, mw, mh = show_menu(menu_layout)
compare_shot(lambda: Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), mx, my, mw, mh),
             "tray_menu")
popped.popdown()
while Gtk.events_pending():
    Gtk.main_iteration()


# 3. The add-network dialog: its size, its picture, and what typing sends.
def add_network(text):
    wid, g = open_dialog("Add manually managed network\u2026", "Add Manually Managed Network",
                         (500, 100), "add_network")
    # Without a window manager the keys go to the window under the pointer: put it on the field.
    subprocess.run(["xdotool", "mousemove", "--sync", str(g["X"] + 250), str(g["Y"] + 38)],
                   check=True)
    subprocess.run(["xdotool", "click", "1"], check=True)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)


url = "file:///nowhere/net.toml?a=1&b=2"
add_network("  %s  " % url)
wait("the add-network outcome", lambda: [n for n in notes() if n[0] == url])
wait("the dialog to close", lambda: window("Add Manually Managed Network") is None)
time.sleep(1)
sent = [n for n in notes() if n[0] == url]
if len(sent) != 1:
    fail("the add-network call was reported %d times: %r" % (len(sent), sent))
log = ui_log()
if log.count("Adding network with URL: %s\n" % url) != 1:
    fail("the dialog did not send one trimmed AddNetwork:\n" + log)
print("add-network:", sent[0], flush=True)

# The same URL again: the agent's refusal quotes it, and the body goes out as markup text, so the
# "&" in it must arrive escaped.
add_network(url)
refused = wait("the refusal of the same URL",
               lambda: [n for n in notes() if n[0] == url and "already exists" in n[1]])
if "?a=1&amp;b=2" not in refused[0][1] or "&b=" in refused[0][1]:
    fail("the refusal's body is not escaped markup: %r" % refused[0][1])
wait("the dialog to close", lambda: window("Add Manually Managed Network") is None)
print("add-network refused:", refused[0], flush=True)

# 4. The network added is listed: its "Remove…" opens the confirmation, Escape closes it.
wait("the added network's submenu", lambda: find("Remove\u2026"))
wid, g = open_dialog("Remove\u2026", "Remove Manually Managed Network", (400, 80),
                     "remove_network")
subprocess.run(["xdotool", "mousemove", "--sync", str(g["X"] + 200), str(g["Y"] + 20)], check=True)
subprocess.run(["xdotool", "key", "Escape"], check=True)
wait("the confirmation to close", lambda: window("Remove Manually Managed Network") is None)
if "Cancel remove action triggered" not in ui_log():
    fail("Escape did not cancel the removal")

# 5. Log in through the test controller's provider: the tray opens the verification page, where
# the user approves the code; the menu then offers "Log out…" with the account.
def opened():
    try:
        return open(os.path.join(WORK, "opened-urls")).read().split()
    except FileNotFoundError:
        return []


def controller_hook(path, body):
    tls = ssl.create_default_context(cafile=os.path.join(WORK, "ca.pem"))
    req = urllib.request.Request("https://127.0.0.1:8443" + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=tls, timeout=10) as r:
        return r.read()


email = "tray-user@example.test"
click("Log in\u2026")
page = wait("the verification page to be opened", opened)[0]
code = urllib.parse.parse_qs(urllib.parse.urlsplit(page).query).get("code", [""])[0]
if not page.startswith("https://127.0.0.1:8443/") or not code:
    fail("the tray opened %r" % page)
controller_hook("/test/device", {"user_code": code, "action": "approve", "email": email})
wait("the login notification",
     lambda: ("Login Successful", "Successfully logged in as " + email) in notes(), timeout=30)
logout_item = "Log out\u2026 (%s)" % email
wait("the log-out item", lambda: find(logout_item))
if find("Log in\u2026"):
    fail("the menu still offers to log in:\n" + describe(layout()))

# 6. "Log out…" asks first; its "Log Out" button logs out, and the menu offers to log in again.
wid, g = open_dialog(logout_item, "Log Out", (400, 80), "log_out")
if "Logout requested - showing confirmation dialog" not in ui_log():
    fail("the log-out confirmation was not asked for:\n" + ui_log())
# The button, as the committed screenshot shows it: the row under the two lines of text.
subprocess.run(["xdotool", "mousemove", "--sync", str(g["X"] + LOGOUT_BUTTON[0]),
                str(g["Y"] + LOGOUT_BUTTON[1])], check=True)
subprocess.run(["xdotool", "click", "1"], check=True)
wait("the log-out notification", lambda: ("Log out", "Successfully logged out") in notes())
wait("the dialog to close", lambda: window("Log Out") is None)
wait("the log-in item again", lambda: find("Log in\u2026"))
if "Confirmed logout" not in ui_log():
    fail("the log-out was not confirmed in the dialog:\n" + ui_log())
print("logged in as %s and out again" % email, flush=True)

# 7. The agent dies: "not reachable" within 3 s.
os.kill(AGENT_PID, 9)
killed = time.monotonic()
wait("the unreachable status line", lambda: first_label() == "Agent service is not reachable",
     timeout=3.0)
print("not reachable after %.2f s" % (time.monotonic() - killed), flush=True)

# 8. Quit.
quit_ui()
