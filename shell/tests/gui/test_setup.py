"""A first run (no marker): the setup window, "Continue without account",
and closing before the marker exists."""
import os
import time

from harness import ShellTest, main, run, wait_for

SETUP = "Vantorel — Setup"
TOKEN = "tok-setup-19ab"


class FirstRun(ShellTest):
    def test_setup_window_and_skip(self):
        s = self.shell(agent_conf={"token": TOKEN})
        s.start()
        wait_for(lambda: s.viewable(SETUP), 60, "the setup window")
        info = s.window_info(s.wid(SETUP))
        self.assertIn("Width: 480", info)
        self.assertIn("Height: 700", info)
        hints = run(["xprop", "-id", s.wid(SETUP), "_MOTIF_WM_HINTS"]).stdout
        # flags 0x2 (decorations given), decorations 0: no system title bar
        self.assertIn("= 0x2, 0x0", hints)
        self.assertFalse(s.viewable("Vantorel"))
        page = s.wait_text("setup", "Continue without account")
        self.assertEqual(page["uri"], "vantorel://app/setup.html")
        self.assertEqual(page["title"], SETUP)
        for label in ("Sign in with Twitch", "Sign in with Google", "Sign in with Kick", "Sign in with Discord"):
            self.assertIn(label, page["text"])
        path, colours = s.screenshot(SETUP, "setup.png")
        self.assertGreater(colours, 20, "the screenshot shows the page")

        # The page learns the token once the agent has printed it.
        expected = self.ports.check(self, wait_for(s.agent_env, 60, "the agent")["env"]["VANTOREL_PORT"])
        time.sleep(1.0)
        self.assertEqual(s.opened(), [], "a first run opens no dashboard by itself")
        s.click("setup", SETUP, "skip-btn")
        wait_for(lambda: os.path.exists(s.marker), 10, "the marker")
        with open(s.marker) as f:
            self.assertEqual(f.read(), "1")
        opened = wait_for(s.opened, 10, "the dashboard")
        self.assertEqual(opened, ["http://127.0.0.1:%d?token=%s" % (expected, TOKEN)])
        s.wait_text("setup", "You're All Set!")
        done = s.wait_text("setup", "http://127.0.0.1:%d" % expected)
        self.assertNotIn(TOKEN, done["text"])
        wait_for(lambda: not s.viewable(SETUP), 10, "the setup window to hide")
        time.sleep(0.5)
        self.assertIsNone(s.proc.poll(), "with the marker written the shell stays in the tray")

    def test_closing_before_the_marker_ends_the_shell(self):
        s = self.shell(agent_conf={"token": TOKEN})
        s.start()
        wait_for(lambda: s.viewable(SETUP), 60, "the setup window")
        agent = wait_for(s.agent_pid, 60, "the agent")
        s.click("setup", SETUP, "titlebar-close")
        self.assertEqual(s.wait_exit(15), 0)
        self.assertFalse(os.path.exists(s.marker))
        wait_for(lambda: not os.path.exists("/proc/%d" % agent) or "zombie" in open("/proc/%d/status" % agent).read()
                 .lower(), 10, "the agent's end")

    def test_forced_setup_with_the_marker_present(self):
        s = self.shell(marker=True, agent_conf={"token": TOKEN}, env={"VANTOREL_FORCE_SETUP": "1"})
        s.start()
        wait_for(lambda: s.viewable(SETUP), 60, "the setup window")
        env = wait_for(s.agent_env, 60, "the agent")["env"]
        self.assertEqual(env["VANTOREL_FORCE_SETUP"], "1")
        # The page's own title bar moves the undecorated window.
        wid = s.wid(SETUP)
        before = s.position(wid)
        s.drag("setup", SETUP, "titlebar-title", 60, 40)
        wait_for(lambda: s.position(wid) != before, 10, "the window to move")
        self.assertTrue(s.viewable(SETUP))
        # With the marker present, closing only hides the window.
        s.click("setup", SETUP, "titlebar-close")
        wait_for(lambda: not s.viewable(SETUP), 10, "the setup window to hide")
        time.sleep(0.5)
        self.assertIsNone(s.proc.poll())


if __name__ == "__main__":
    main()
