"""The setup page's pairing flow in the real web view against the fake
agent: a sign-in button, the pairing code, the relay's page in the browser,
the status poll, the recovery code (shown once, never said to be sent
anywhere), done."""
import json
import os

from harness import ShellTest, main, wait_for

SETUP = "Vantorel — Setup"
TOKEN = "tok-pair-3d2a"
RECOVERY = "ABCD-EFGH-JKLM-NPQR"


class Pairing(ShellTest):
    def test_pairing_recovery_code_and_done(self):
        s = self.shell(agent_conf={
            "token": TOKEN, "recovery_code": RECOVERY,
            # Completed on the second poll, without a code in the status:
            # the page asks the agent for a new one.
            "pair_statuses": [{"status": "pending", "display_code": "ABC123", "recovery_code": None},
                              {"status": "complete", "display_code": None, "recovery_code": None}]})
        s.start()
        wait_for(lambda: s.viewable(SETUP), 60, "the setup window")
        port = self.ports.check(self, wait_for(s.agent_env, 60, "the agent")["env"]["VANTOREL_PORT"])
        s.click("setup", SETUP, "provider-kick")

        opened = wait_for(s.opened, 60, "the relay's pairing page")
        self.assertEqual(len(opened), 1)
        self.assertTrue(opened[0].endswith("/pair?provider=kick"), opened)
        self.assertTrue(opened[0].startswith("https://"), opened)
        page = s.wait_text("setup", "ABC123")
        self.assertIn("Waiting for confirmation...", page["text"])
        pair = [r for r in s.agent_requests() if r["path"] == "/api/pair"]
        self.assertEqual(len(pair), 1)
        self.assertEqual(pair[0]["method"], "POST")
        self.assertTrue(pair[0]["authorized"])
        self.assertEqual(json.loads(pair[0]["body"]), {"relay_url": opened[0][: -len("/pair?provider=kick")]})

        page = s.wait_text("setup", RECOVERY, timeout=30)
        self.assertIn("Save Your Recovery Code", page["text"])
        self.assertNotIn("email", page["text"].lower())
        self.assertNotIn("sent", page["text"].lower())
        paths = [r["path"] for r in s.agent_requests()]
        self.assertIn("/api/pair/status", paths)
        self.assertIn("/api/recovery/regenerate", paths)
        self.assertTrue(all(r["authorized"] for r in s.agent_requests()))
        self.assertTrue(s.element("setup", "recovery-continue-btn")["disabled"])
        _, colours = s.screenshot(SETUP, "recovery.png")
        self.assertGreater(colours, 20)

        # The page may write to the clipboard.
        s.click("setup", SETUP, "copy-btn")
        wait_for(lambda: (s.element("setup", "copy-btn") or {}).get("text") == "Copied!", 10, "Copied!")
        s.click("setup", SETUP, "saved-check")
        wait_for(lambda: not s.element("setup", "recovery-continue-btn")["disabled"], 10, "Continue enabled")
        s.click("setup", SETUP, "saved-check")
        wait_for(lambda: s.element("setup", "recovery-continue-btn")["disabled"], 10, "Continue disabled again")
        s.click("setup", SETUP, "saved-check")
        wait_for(lambda: not s.element("setup", "recovery-continue-btn")["disabled"], 10, "Continue enabled")
        s.click("setup", SETUP, "recovery-continue-btn")

        wait_for(lambda: os.path.exists(s.marker), 10, "the marker")
        wait_for(lambda: len(s.opened()) == 2, 10, "the dashboard")
        self.assertEqual(s.opened()[1], "http://127.0.0.1:%d?token=%s" % (port, TOKEN))
        s.wait_text("setup", "You're All Set!")
        wait_for(lambda: not s.viewable(SETUP), 10, "the setup window to hide")
        self.assertIsNone(s.proc.poll())

    def test_an_expired_code_offers_try_again_without_the_provider(self):
        s = self.shell(agent_conf={"token": TOKEN, "pair_statuses": [{"status": "expired"}]})
        s.start()
        wait_for(lambda: s.viewable(SETUP), 60, "the setup window")
        s.click("setup", SETUP, "provider-twitch")
        s.wait_text("setup", "Code expired.", timeout=30)
        s.click("setup", SETUP, "retry-btn")
        wait_for(lambda: len(s.opened()) == 2, 30, "the second pairing page")
        self.assertTrue(s.opened()[0].endswith("/pair?provider=twitch"))
        self.assertTrue(s.opened()[1].endswith("/pair"))
        self.assertEqual(len([r for r in s.agent_requests() if r["path"] == "/api/pair"]), 2)


if __name__ == "__main__":
    main()
