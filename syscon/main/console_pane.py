"""trov_syscon on a real terminal for the console's tests: a tmux pane of
a fixed size runs the installed console in a shell that records the
terminal settings before and after it and its exit status; keys go in with
send-keys and the screen comes back with capture-pane, polled until the
expected text shows (a safety net of seconds, never a measurement).

    pane = Pane(["/opt/zorv/trov/sbin/trov_syscon"], width=80, height=24)
    pane.shows("Total cache searches:")
    pane.style_of("OK")    # its colours, to tell enabled fields from disabled ones
    pane.keys("Escape")
    pane.status()          # the console's exit status, once it ended
    pane.close()
"""

import os
import re
import shlex
import subprocess
import tempfile
import time

CONSOLE = "/opt/zorv/trov/sbin/trov_syscon"
WAIT = 60


class Pane:
    count = 0

    def __init__(self, command=(CONSOLE,), width=80, height=24, env=None):
        Pane.count += 1
        self.dir = tempfile.mkdtemp(prefix="console-pane-")
        self.socket = "console-%d-%d" % (os.getpid(), Pane.count)
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g escape-time 0\nset -g status off\n")
        self.tmux = ["tmux", "-L", self.socket, "-f", conf]
        variables = dict({"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}, **(env or {}))
        exports = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in variables.items())
        run = " ".join(shlex.quote(part) for part in command)
        d = shlex.quote(self.dir)
        script = ("stty -g > %s/before; env %s %s 2> %s/stderr; echo $? > %s/rc.new; "
                  "stty -g > %s/after; mv %s/rc.new %s/rc; exec sleep 3600"
                  % (d, exports, run, d, d, d, d, d))
        subprocess.run(self.tmux + ["new-session", "-d", "-s", "console", "-x", str(width),
                                    "-y", str(height), "sh -c %s" % shlex.quote(script)],
                       check=True)

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "console"],
                              capture_output=True, text=True).stdout

    def styled_screen(self):
        """The screen with its colours and attributes as escape sequences."""
        return subprocess.run(self.tmux + ["capture-pane", "-p", "-e", "-t", "console"],
                              capture_output=True, text=True).stdout

    def style_of(self, text):
        """The colours and attributes the first character of text is drawn
        with, as a sorted tuple of their SGR codes; None when text is not
        on the screen."""
        plain, styles = [], []
        state = {}
        for match in re.finditer(r"\x1b\[([0-9;]*)m|(.)", self.styled_screen(), re.S):
            if match.group(2) is None:
                for code in (match.group(1) or "0").split(";"):
                    number = int(code or 0)
                    if number == 0:
                        state.clear()
                    elif 30 <= number <= 39 or 90 <= number <= 97:
                        state["fg"] = number
                    elif 40 <= number <= 49 or 100 <= number <= 107:
                        state["bg"] = number
                    else:
                        state[number] = number
                continue
            plain.append(match.group(2))
            styles.append(tuple(sorted(state.values())))
        at = "".join(plain).find(text)
        return styles[at] if at >= 0 else None

    def shows(self, text, seconds=WAIT):
        """The screen once it holds text and stays the same over one poll
        (the console has finished drawing it); AssertionError with the last
        screen otherwise."""
        deadline = time.monotonic() + seconds
        previous = None
        while True:
            screen = self.screen()
            if text in screen and screen == previous:
                return screen
            previous = screen
            if time.monotonic() > deadline:
                raise AssertionError("no %r on\n%s\nstderr: %s" % (text, screen, self.stderr()))
            time.sleep(0.05)

    def line(self, containing):
        for line in self.shows(containing).splitlines():
            if containing in line:
                return line
        return ""

    def value(self, label, expected, seconds=WAIT):
        """Waits until the text right of label on its line (up to the
        border) is expected."""
        deadline = time.monotonic() + seconds
        while True:
            found = None
            for line in self.screen().splitlines():
                if label in line:
                    found = line.split(label, 1)[1].split("\u2502")[0].strip()
            if found == expected:
                return
            if time.monotonic() > deadline:
                raise AssertionError("%s shows %r, not %r:\n%s" % (label, found, expected,
                                                                   self.screen()))
            time.sleep(0.05)

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "console"] + list(keys), check=True)

    def resize(self, width, height):
        subprocess.run(self.tmux + ["resize-window", "-t", "console", "-x", str(width),
                                    "-y", str(height)], check=True)

    def ended(self):
        return os.path.exists(os.path.join(self.dir, "rc"))

    def status(self, seconds=WAIT):
        """The console's exit status once it has ended."""
        deadline = time.monotonic() + seconds
        while not self.ended():
            if time.monotonic() > deadline:
                raise AssertionError("the console did not end:\n" + self.screen())
            time.sleep(0.05)
        with open(os.path.join(self.dir, "rc")) as f:
            return int(f.read())

    def terminal_settings(self):
        """stty -g before the console and after it."""
        result = []
        for name in ("before", "after"):
            with open(os.path.join(self.dir, name)) as f:
                result.append(f.read().strip())
        return result

    def stderr(self):
        try:
            with open(os.path.join(self.dir, "stderr"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True)


def console_pids():
    """Process ids of the running consoles."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/exe" % entry, "rb"):
                pass
            if os.readlink("/proc/%s/exe" % entry) == CONSOLE:
                pids.append(int(entry))
        except OSError:
            continue
    return pids
