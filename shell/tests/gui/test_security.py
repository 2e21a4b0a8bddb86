"""What a page can reach: the eight commands (and the window operations of
the title bar) from the program's own pages, nothing else; a page of any
other origin never comes into the windows."""
import json
import os
import time

from harness import ShellTest, main, wait_for

SETUP = "Vantorel — Setup"
TOKEN = "tok-sec-90d1"

CALL = """
try {
  const value = await window.__VANTOREL__.invoke(%s, %s);
  return 'ok: ' + JSON.stringify(value === undefined ? null : value);
} catch (e) {
  return 'refused: ' + (e && e.message !== undefined ? e.message : String(e));
}
"""


class PageSecurity(ShellTest):
    def call(self, s, command, args="{}"):
        return s.run_script("setup", CALL % (command, args))

    def test_only_the_table_from_the_own_pages(self):
        s = self.shell(agent_conf={"token": TOKEN})
        s.start()
        wait_for(lambda: s.viewable(SETUP), 60, "the setup window")
        port = self.ports.check(self, wait_for(s.agent_env, 60, "the agent")["env"]["VANTOREL_PORT"])
        wait_for(lambda: (s.page("setup") or {}).get("ready"), 30, "the page")

        self.assertEqual(self.call(s, "'get_agent_port'"), "ok: %d" % port)
        wait_for(lambda: self.call(s, "'get_api_token'") == 'ok: "%s"' % TOKEN, 30, "the token")
        for name in ("'spawn'", "'plugin:shell|spawn'", "'Open_Url'", "'start_agent'", "'window.close'", "''"):
            self.assertTrue(self.call(s, name).startswith("refused: "), name)
        self.assertEqual(self.call(s, "'spawn'"), "refused: command spawn not found")
        self.assertEqual(self.call(s, "'open_url'", "{url: 'file:///etc/passwd'}"),
                         "refused: Blocked URL with disallowed scheme: file:///etc/passwd")
        self.assertTrue(self.call(s, "'agent_fetch'", "{}").startswith("refused: invalid args `path`"))
        self.assertIn("no update manifest address was built in", self.call(s, "'install_update'"))
        # The policy served with the page carries the scripts' hashes, so an
        # inline script does not run.
        inline = s.run_script("setup", """
const el = document.createElement('script');
el.textContent = 'window.__inlineRan = true;';
document.body.appendChild(el);
await new Promise((resolve) => setTimeout(resolve, 200));
return String(!!window.__inlineRan);
""")
        self.assertEqual(inline, "false")
        health = self.call(s, "'agent_fetch'", "{path: '/api/health', method: 'GET', body: null}")
        self.assertTrue(health.startswith('ok: "{'), health)
        self.assertEqual(s.opened(), [])

        # Other origins never load: not by navigation, not in a frame, not in
        # a new window. The agent sees none of these requests.
        before = len(s.agent_requests())
        s.run_script("setup", """
const f = document.createElement('iframe');
f.src = 'http://127.0.0.1:%d/framed';
document.body.appendChild(f);
window.open('http://127.0.0.1:%d/opened');
return 'ok';
""" % (port, port))
        s.run_script("setup", "setTimeout(() => { location.href = 'http://127.0.0.1:%d/navigated'; }, 0); return 'ok';"
                     % port)
        time.sleep(2.0)
        page = wait_for(lambda: s.page("setup"), 10, "the page")
        self.assertEqual(page["uri"], "vantorel://app/setup.html")
        paths = [r["path"] for r in s.agent_requests()[before:]]
        for p in ("/framed", "/opened", "/navigated"):
            self.assertNotIn(p, paths)
        self.assertEqual(self.call(s, "'get_agent_port'"), "ok: %d" % port)

    def test_update_events_reach_the_pages(self):
        s = self.shell(agent_conf={"token": TOKEN})
        s.start()
        wait_for(lambda: (s.page("setup") or {}).get("ready"), 60, "the page")
        s.run_script("setup", """
window.__seen = [];
window.__VANTOREL__.listen('update-available', (e) => window.__seen.push([e.event, e.payload]));
return 'ok';
""")
        with open(os.path.join(s.hook, "emit.tmp"), "w") as f:
            json.dump({"name": "update-available", "version": "0.2.22"}, f)
        os.rename(os.path.join(s.hook, "emit.tmp"), os.path.join(s.hook, "emit.json"))
        seen = wait_for(lambda: (lambda r: r if r != "[]" else None)(
            s.run_script("setup", "return JSON.stringify(window.__seen);")), 20, "the event")
        self.assertEqual(json.loads(seen), [["update-available", "0.2.22"]])


if __name__ == "__main__":
    main()
