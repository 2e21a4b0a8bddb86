"""A normal start (marker present): port choice, the agent's environment,
token capture, the dashboard opened with the token, the daily log."""
import os
import time

from harness import ShellTest, main, wait_for

TOKEN = "tok-start-6f1e"


class NormalStart(ShellTest):
    def test_agent_port_token_dashboard_and_log(self):
        s = self.shell(marker=True,
                       agent_conf={"token": TOKEN, "bind_before_token_s": 1.0},
                       env={"LD_LIBRARY_PATH": "/nonexistent-lib", "VANTOREL_FORCE_SETUP": "TRUE"})
        os.makedirs(s.log_dir)
        old = os.path.join(s.log_dir, "agent-2000-01-01.log")
        recent = os.path.join(s.log_dir, "agent-2000-01-02.log")
        for path, days in ((old, 8), (recent, 6)):
            with open(path, "w") as f:
                f.write("x\n")
            t = time.time() - days * 86400
            os.utime(path, (t, t))
        s.start()
        env = wait_for(s.agent_env, 60, "the agent's start")["env"]
        started = time.monotonic()
        expected = self.ports.check(self, env["VANTOREL_PORT"])
        self.assertEqual(env["VANTOREL_FORCE_SETUP"], "TRUE")
        self.assertEqual(env["VANTOREL_RESOURCE_DIR"], s.bin)
        self.assertEqual(s.agent_env()["argv"], [])

        # The port binds a second before the token line: the dashboard still
        # opens with the token, within the 20 tries of 250 ms.
        opened = wait_for(s.opened, 10, "the dashboard")
        self.assertLess(time.monotonic() - started, 8.0)
        self.assertEqual(opened, ["http://localhost:%d?token=%s" % (expected, TOKEN)])
        self.assertNotIn("LD_LIBRARY_PATH=", s.opener_envs()[0])
        self.assertIn("HOME=" + s.home, s.opener_envs()[0])

        log = wait_for(lambda: (lambda t: t if "HTTP server listening" in t else None)(s.log_text()), 10, "the log")
        self.assertIn("fake agent starting\n", log)
        self.assertIn("[stderr] a warning on standard error\n", log)
        self.assertNotIn("VANTOREL_TOKEN", log)
        self.assertNotIn(TOKEN, log)
        self.assertNotIn(TOKEN, s.shell_output())
        self.assertFalse(os.path.exists(old))
        self.assertTrue(os.path.exists(recent))
        self.assertIn("[logging] removing old log: agent-2000-01-01.log", s.shell_output())
        # The setup window stays hidden on a normal start.
        self.assertFalse((s.page("setup") or {}).get("window_visible", False))

        # A termination request ends the shell and its agent.
        agent = s.agent_pid()
        s.proc.terminate()
        self.assertEqual(s.wait_exit(), 0)
        wait_for(lambda: not os.path.exists("/proc/%d" % agent) or "zombie" in open("/proc/%d/status" % agent).read()
                 .lower(), 10, "the agent's end")

    def test_an_agent_that_ends_is_reported_and_not_restarted(self):
        s = self.shell(marker=True, agent_conf={"token": TOKEN, "exit_after_s": 1.0})
        s.start()
        first = wait_for(s.agent_pid, 60, "the agent's start")
        log = wait_for(lambda: (lambda t: t if "[agent] exited: " in t else None)(s.log_text()), 60, "the end report")
        self.assertIn("[agent] exited: code 3, signal none\n", log)
        self.assertIn("partial line without end[agent] exited", log)
        time.sleep(1.0)
        self.assertEqual(s.agent_pid(), first)
        self.assertIsNone(s.proc.poll())


if __name__ == "__main__":
    main()
