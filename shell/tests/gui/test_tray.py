"""The tray through a fake StatusNotifierWatcher: the menu's entries over
dbusmenu, stopping and starting the agent, the status window and its page,
Show Logs, Open Dashboard and Quit."""
import os
import subprocess
import time

import dbus

from harness import HERE, ShellTest, main, run, wait_for

TOKEN = "tok-tray-77c0"
STATUS = "Vantorel"


class Tray:
    def __init__(self, registrations):
        def first_registration():
            if not os.path.exists(registrations):
                return None
            with open(registrations) as f:
                line = f.readline().split()
            return line if len(line) == 2 else None

        sender, service = wait_for(first_registration, 60, "the tray item's registration")
        self.bus = dbus.SessionBus()
        self.service, self.path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        item = self.bus.get_object(self.service, self.path)
        self.props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        self.menu_path = wait_for(lambda: self.props.Get("org.kde.StatusNotifierItem", "Menu"), 10, "the menu path")
        self.menu = dbus.Interface(self.bus.get_object(self.service, self.menu_path), "com.canonical.dbusmenu")

    def item_property(self, name):
        return self.props.Get("org.kde.StatusNotifierItem", name)

    def entries(self):
        _, (_, _, children) = self.menu.GetLayout(0, -1, [])
        out = []
        for child in children:
            ident, props, _ = child
            if props.get("visible", True) is False or props.get("type") == "separator":
                continue
            out.append((int(ident), str(props.get("label", "")).replace("_", ""), bool(props.get("enabled", True))))
        return out

    def labels(self):
        return [(label, enabled) for _, label, enabled in self.entries()]

    def secondary_activate(self):
        item = dbus.Interface(self.bus.get_object(self.service, self.path), "org.kde.StatusNotifierItem")
        item.SecondaryActivate(dbus.Int32(0), dbus.Int32(0))

    def click(self, label, ends_the_shell=False):
        for ident, l, _ in self.entries():
            if l == label:
                try:
                    self.menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                except dbus.exceptions.DBusException as e:
                    # A shell that quits may leave the bus before it answers the click.
                    if not ends_the_shell or e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                        raise
                return
        raise AssertionError("no entry %r in %r" % (label, self.labels()))


class TrayMenu(ShellTest):
    def setUp(self):
        super().setUp()
        self.registrations = os.path.join(os.environ.get("TMPDIR", "/tmp"), "watcher-%d.log" % os.getpid())
        for p in (self.registrations, self.registrations + ".ready"):
            if os.path.exists(p):
                os.remove(p)
        self.watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_watcher.py"), self.registrations])
        self.addCleanup(self.watcher.wait)
        self.addCleanup(self.watcher.terminate)
        wait_for(lambda: os.path.exists(self.registrations + ".ready"), 60, "the fake watcher")

    def test_menu_agent_toggle_status_window_and_quit(self):
        s = self.shell(marker=True, agent_conf={"token": TOKEN})
        s.start()
        tray = Tray(self.registrations)
        self.assertEqual(tray.item_property("Id"), "main-tray")
        self.assertEqual(tray.item_property("Title"), "Vantorel")
        entries = ["Show Status", "Open Dashboard", "Stop Agent", "Show Logs", "Quit"]
        self.assertEqual(tray.labels(), [(e, True) for e in entries])
        # The same layout through the command-line client.
        out = run(["gdbus", "call", "--session", "--dest", tray.service, "--object-path", tray.menu_path,
                   "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]).stdout
        for e in entries:
            self.assertIn("'%s'" % e, out)

        wait_for(lambda: s.opened(), 10, "the dashboard at start")
        first_agent = wait_for(s.agent_pid, 60, "the agent")
        expected = self.ports.check(self, s.agent_env()["env"]["VANTOREL_PORT"])

        # The status window and its page.
        tray.click("Show Status")
        wait_for(lambda: s.viewable(STATUS), 30, "the status window")
        info = s.window_info(s.wid(STATUS))
        self.assertIn("Width: 400", info)
        self.assertIn("Height: 320", info)
        state = run(["xprop", "-id", s.wid(STATUS), "_NET_WM_STATE"]).stdout
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        page = s.wait_text("status", "Agent running")
        for text in ("Live: 62m 5s", "7 clips", "OBS: connected | REC", "Open Dashboard"):
            self.assertIn(text, page["text"])
        self.assertEqual(s.element("status", "status-dot")["className"], "running")
        self.assertFalse(s.element("status", "restart-btn")["visible"])
        twitch = [e for e in page["elements"] if e["id"] == "p-twitch"]
        self.assertTrue(twitch)
        _, colours = s.screenshot(STATUS, "status.png")
        self.assertGreater(colours, 20)
        health = [r for r in s.agent_requests() if r["path"] == "/api/health"]
        self.assertTrue(health and all(r["authorized"] and r["connection"] == "close" for r in health))

        s.click("status", STATUS, "open-dashboard")
        wait_for(lambda: len(s.opened()) >= 2, 10, "the dashboard from the page")
        self.assertEqual(s.opened()[-1], "http://127.0.0.1:%d?token=%s" % (expected, TOKEN))

        # Stop: the agent is killed, the menu says Start Agent, the page sees it.
        tray.click("Stop Agent")
        wait_for(lambda: "[agent] exited: code none, signal 9" in s.log_text(), 10, "the agent's end")
        wait_for(lambda: ("Start Agent", True) in tray.labels(), 10, "the relabelled entry")
        self.assertEqual(tray.labels()[0], ("Show Status", True))
        s.wait_text("status", "Agent stopped", timeout=15)
        restart = wait_for(lambda: (lambda e: e if e and e["visible"] else None)(s.element("status", "restart-btn")),
                           10, "the restart button")
        self.assertEqual(restart["text"], "Restart Agent")

        # Restart from the page starts a new agent.
        s.click("status", STATUS, "restart-btn")
        wait_for(lambda: s.agent_pid() not in (None, first_agent), 15, "a new agent")
        s.wait_text("status", "Agent running", timeout=15)
        wait_for(lambda: (s.element("status", "restart-btn") or {}).get("text") == "Restart", 10, "the button label")
        wait_for(lambda: ("Stop Agent", True) in tray.labels(), 10, "the menu after the restart")

        # Start through the menu after a stop.
        tray.click("Stop Agent")
        wait_for(lambda: ("Start Agent", True) in tray.labels(), 10, "Start Agent")
        second = s.agent_pid()
        tray.click("Start Agent")
        wait_for(lambda: s.agent_pid() not in (None, second), 15, "the agent started from the menu")
        wait_for(lambda: ("Stop Agent", True) in tray.labels(), 10, "Stop Agent again")

        # Show Status again hides the window; the indicator's secondary
        # activation (a middle click) toggles it the same way.
        tray.click("Show Status")
        wait_for(lambda: not s.viewable(STATUS), 10, "the status window to hide")
        tray.secondary_activate()
        wait_for(lambda: s.viewable(STATUS), 30, "the status window from a middle click")
        tray.secondary_activate()
        wait_for(lambda: not s.viewable(STATUS), 10, "the status window to hide again")

        opened_before = len(s.opened())
        tray.click("Show Logs")
        wait_for(lambda: len(s.opened()) > opened_before, 10, "the log folder")
        self.assertEqual(s.opened()[-1], s.log_dir)
        tray.click("Open Dashboard")
        wait_for(lambda: len(s.opened()) > opened_before + 1, 10, "the dashboard from the menu")
        self.assertTrue(s.opened()[-1].startswith("http://localhost:"))
        self.assertTrue(s.opened()[-1].endswith("?token=" + TOKEN))

        agent = s.agent_pid()
        tray.click("Quit", ends_the_shell=True)
        self.assertEqual(s.wait_exit(15), 0)
        wait_for(lambda: not os.path.exists("/proc/%d" % agent) or "zombie" in open("/proc/%d/status" % agent).read()
                 .lower(), 10, "the agent's end")
        self.assertNotIn(TOKEN, s.shell_output())


if __name__ == "__main__":
    main()
