"""What the shell's GUI tests share: a shell started from a temporary
directory beside the fake agent, with its own HOME and XDG directories and an
xdg-open stub first on PATH, and the means to look at and press its windows.

The shell runs with VANTOREL_SHELL_TEST_HOOK_DIR set, so it writes each
window's text and elements (with their positions) to <hook>/<label>.json;
clicks are real pointer events through xdotool.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SHELL_BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VANTOREL_SHELL_BIN", "")
FIRST_PORT, LAST_PORT = 9420, 9519


def wait_for(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    value = condition()
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value


def port_is_free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


class PortHolder:
    """Holds 9420 when it is free, so the shell must take the next port."""

    def __init__(self):
        self.sock = None
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", FIRST_PORT))
            s.listen(1)
            self.sock = s
        except OSError:
            s.close()

    def expected_port(self):
        for p in range(FIRST_PORT, LAST_PORT + 1):
            if p == FIRST_PORT and self.sock is not None:
                continue
            if port_is_free(p):
                return p
        return FIRST_PORT

    def check(self, test, actual):
        """The agent's port must be the first free one: ports skipped below
        it are busy (another program may have taken the one expected)."""
        actual = int(actual)
        test.assertGreaterEqual(actual, FIRST_PORT)
        test.assertLessEqual(actual, LAST_PORT)
        if self.sock is not None:
            test.assertNotEqual(actual, FIRST_PORT)
        for p in range(FIRST_PORT, actual):
            if p == FIRST_PORT and self.sock is not None:
                continue
            test.assertFalse(port_is_free(p), "port %d was free, yet the agent got %d" % (p, actual))
        return actual

    def close(self):
        if self.sock:
            self.sock.close()


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30, **kw)


class Shell:
    def __init__(self, marker=False, agent_conf=None, env=None):
        self.tmp = tempfile.mkdtemp(prefix="vantorel-shell-gui-")
        d = self.tmp
        self.bin = os.path.join(d, "bin")
        self.stub = os.path.join(d, "stub")
        self.home = os.path.join(d, "home")
        self.state = os.path.join(d, "state")
        self.config = os.path.join(d, "config")
        self.runtime = os.path.join(d, "runtime")
        self.hook = os.path.join(d, "hook")
        for p in (self.bin, self.stub, self.home, self.state, self.config, self.runtime, self.hook):
            os.makedirs(p)
        os.chmod(self.runtime, 0o700)
        self.log_dir = os.path.join(self.state, "vantorel", "logs")
        self.marker = os.path.join(self.config, "vantorel-shell", "setup-complete")
        shutil.copy2(SHELL_BIN, os.path.join(self.bin, "vantorel-shell"))
        shutil.copy2(os.path.join(HERE, "fake_agent.py"), os.path.join(self.bin, "vantorel-agent"))
        os.chmod(os.path.join(self.bin, "vantorel-agent"), 0o755)
        if agent_conf is not None:
            with open(os.path.join(self.bin, "fake-agent.json"), "w") as f:
                json.dump(agent_conf, f)
        self.opened_log = os.path.join(d, "xdg-open.log")
        with open(os.path.join(self.stub, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\n"
                    "env > \"%s/xdg-open.env.$$\"\n"
                    "printf '%%s\\n' \"$1\" >> \"%s\"\n" % (d, self.opened_log))
        os.chmod(os.path.join(self.stub, "xdg-open"), 0o755)
        if marker:
            os.makedirs(os.path.dirname(self.marker))
            with open(self.marker, "w") as f:
                f.write("1")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home, "XDG_STATE_HOME": self.state, "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.home, "data"), "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.runtime, "PATH": self.stub + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "VANTOREL_SHELL_TEST_HOOK_DIR": self.hook,
        })
        self.env.pop("VANTOREL_FORCE_SETUP", None)
        self.env.update(env or {})
        self.proc = None

    # -- life
    def start(self):
        self.stdout = open(os.path.join(self.tmp, "shell.out"), "w")
        self.stderr = open(os.path.join(self.tmp, "shell.err"), "w")
        self.proc = subprocess.Popen([os.path.join(self.bin, "vantorel-shell")], env=self.env, cwd=self.tmp,
                                     stdout=self.stdout, stderr=self.stderr)
        return self

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()
        pid = self.agent_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- what happened
    def read(self, name):
        try:
            with open(os.path.join(self.tmp, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def shell_output(self):
        return self.read("shell.out") + self.read("shell.err")

    def agent_env(self):
        try:
            with open(os.path.join(self.bin, "agent-env.json")) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def agent_pid(self):
        e = self.agent_env()
        return e["pid"] if e else None

    def agent_requests(self):
        try:
            with open(os.path.join(self.bin, "agent-requests.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def opened(self):
        return [line for line in self.read("xdg-open.log").splitlines() if line]

    def opener_envs(self):
        out = []
        for name in sorted(os.listdir(self.tmp)):
            if name.startswith("xdg-open.env."):
                out.append(self.read(name))
        return out

    def log_text(self):
        if not os.path.isdir(self.log_dir):
            return ""
        text = ""
        for name in sorted(os.listdir(self.log_dir)):
            with open(os.path.join(self.log_dir, name), errors="replace") as f:
                text += f.read()
        return text

    # -- windows
    def page(self, label):
        try:
            with open(os.path.join(self.hook, label + ".json")) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def element(self, label, element_id):
        p = self.page(label)
        if not p:
            return None
        for e in p.get("elements", []):
            if e["id"] == element_id:
                return e
        return None

    def wait_text(self, label, text, timeout=30):
        return wait_for(lambda: (self.page(label) or {}).get("text", "").find(text) >= 0 and self.page(label),
                        timeout, "%r in the %s page" % (text, label))

    def window_id(self, title):
        """The shell's own window of that title (the indicator's fallback icon
        window may carry the same name)."""
        r = run(["xdotool", "search", "--name", "^%s$" % title])
        for wid in r.stdout.split():
            if '"vantorel-shell"' in run(["xprop", "-id", wid, "WM_CLASS"]).stdout:
                return wid
        return None

    def run_script(self, label, body, timeout=30):
        """Runs `body` as an async function in the page; its result as text."""
        out = os.path.join(self.hook, label + ".eval.out")
        if os.path.exists(out):
            os.remove(out)
        tmp = os.path.join(self.hook, label + ".eval.tmp")
        with open(tmp, "w") as f:
            f.write(body)
        os.rename(tmp, os.path.join(self.hook, label + ".eval.js"))
        wait_for(lambda: os.path.exists(out), timeout, "the script's result in the %s page" % label)
        with open(out) as f:
            return f.read()

    def wid(self, title):
        """The window's id; a search can miss while other windows come and go."""
        return wait_for(lambda: self.window_id(title), 30, "window " + title)

    def window_info(self, wid):
        return run(["xwininfo", "-id", wid]).stdout

    def viewable(self, title):
        wid = self.window_id(title)
        return bool(wid) and "IsViewable" in self.window_info(wid)

    def click(self, label, title, element_id):
        wait_for(lambda: (self.page(label) or {}).get("ready"), 30, "the %s page's handlers" % label)
        # A page laid out while its window was hidden is laid out again once it
        # shows: the element's place counts once two snapshots agree on it.
        def shown_element():
            p = self.page(label) or {}
            if not p.get("window_visible"):
                return None
            e = next((x for x in p.get("elements", []) if x["id"] == element_id), None)
            return e if e and e["visible"] else None

        def place(e):
            return (e["x"], e["y"], e["width"], e["height"])

        e = wait_for(shown_element, 20, "element %s in the %s page" % (element_id, label))
        end = time.monotonic() + 10
        while time.monotonic() < end:
            time.sleep(0.4)
            again = shown_element()
            if again and place(again) == place(e):
                break
            e = again or e
        wid = wait_for(lambda: self.window_id(title), 60, "window " + title)
        x = int(e["x"] + e["width"] / 2)
        y = int(e["y"] + e["height"] / 2)
        r = run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"])
        assert r.returncode == 0, r.stderr

    def position(self, wid):
        info = self.window_info(wid)
        x = [l for l in info.splitlines() if "Absolute upper-left X" in l][0].split()[-1]
        y = [l for l in info.splitlines() if "Absolute upper-left Y" in l][0].split()[-1]
        return int(x), int(y)

    def drag(self, label, title, element_id, dx, dy):
        wait_for(lambda: (self.page(label) or {}).get("ready"), 30, "the %s page's handlers" % label)
        e = wait_for(lambda: self.element(label, element_id), 60, "element " + element_id)
        wid = self.wid(title)
        x, y = int(e["x"] + e["width"] / 2), int(e["y"] + e["height"] / 2)
        for cmd in (["mousemove", "--window", wid, str(x), str(y)], ["mousedown", "1"]):
            assert run(["xdotool"] + cmd).returncode == 0
        time.sleep(0.3)
        for i in range(1, 11):
            run(["xdotool", "mousemove_relative", "--", str(dx // 10), str(dy // 10)])
            time.sleep(0.05)
        time.sleep(0.3)
        run(["xdotool", "mouseup", "1"])

    def screenshot(self, title, name, timeout=30):
        """A picture of the window once it shows more than a blank area (the
        web view paints a moment after its text exists), with its colour count."""
        wid = wait_for(lambda: self.window_id(title), 60, "window " + title)
        path = os.path.join(self.tmp, name)
        end = time.monotonic() + timeout
        while True:
            r = run(["import", "-window", wid, path])
            assert r.returncode == 0, r.stderr
            colours = int(run(["identify", "-format", "%k", path]).stdout.strip() or 0)
            if colours > 20 or time.monotonic() > end:
                return path, colours
            time.sleep(0.5)


class ShellTest(unittest.TestCase):
    def setUp(self):
        if not SHELL_BIN or not os.path.exists(SHELL_BIN):
            self.fail("no shell binary given")
        self.ports = PortHolder()
        self.addCleanup(self.ports.close)

    def shell(self, **kw):
        s = Shell(**kw)
        self.addCleanup(s.close)
        self.addCleanup(lambda: self._dump(s))
        return s

    def _dump(self, s):
        # On failure the shell's own output helps.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(t is self for t, _ in result.failures + result.errors)
        if failed:
            sys.stderr.write("---- shell output\n" + s.shell_output() + "\n---- log\n" + s.log_text() + "\n")


def main():
    unittest.main(argv=[sys.argv[0]], verbosity=2)
