"""A loopback nginx serving the build's signed test update tree
(tools/updtree) to a running daemon in the root sandbox's daemon mode, for
real update runs.

    with update_server.UpdateServer(build_dir) as server:
        daemon = running_daemon.RunningDaemon(build_dir, settings=server.settings())
        ...
        server.stall()       # package downloads now hang until cancelled
        server.release()     # and arrive again
        server.gets("engine640.zup")
        server.move("engine645.zup", server.BROKEN)  # one package answers 500
        server.move("engine649.zup", server.CUT)     # or stops part-way
        server.publish("engine643.zup", data)        # the publisher replaces one
        server.restore()     # every package served whole, as the tree has it

The packages' group is changed from the tree's own to one every product
updates ("loader" unless given), so the daemon's update run selects them. By default the sections the daemon cannot take whole are left out:
the package signed by a key no root certifies and the second loader image
(an engine restart). update.ver is re-read by every run, so serve(),
stall() and release() take effect with the next run.

available(build_dir) tells whether the build made the tree (it cannot
without signing keys); tests skip then."""

import os
import shutil
import socket
import subprocess
import time

TREE = os.path.join("tools", "updtree", "tree")
WORK = "/tmp/update-server"
NGINX = "/usr/sbin/nginx"
TREE_GROUP = "veltra"
DAEMON_GROUP = "loader"
# Left out unless asked for: an untrusted signature, a new loader image.
NOT_FOR_THE_DAEMON = ("CLEANER0", "LOADER640")
# Under "stall/" packages come at one byte a second: a download that hangs.
STALL = "stall/"
STALL_RATE = 1
# Under "broken/" every answer is 500; under "gone/" nothing is (404).
BROKEN = "broken/"
GONE = "gone/"
# Under "cut/" an answer stalls (a byte a second) after its first CUT_AFTER
# bytes, head included: a download cut part-way.
CUT = "cut/"
CUT_AFTER = 1140
WAIT = 60  # a safety net against a hung start, never a measurement


def tree_dir(build_dir):
    return os.path.join(build_dir, TREE)


def available(build_dir):
    return os.path.exists(os.path.join(tree_dir(build_dir), "server", "update.ver"))


def parse_ver(text):
    """[(section, [(key, value), ...]), ...] of an update.ver."""
    sections = []
    for line in text.splitlines():
        line = line.rstrip("\r")
        if len(line) > 1 and line.startswith("[") and line.endswith("]"):
            sections.append((line[1:-1], []))
        elif sections and "=" in line:
            key, value = line.split("=", 1)
            sections[-1][1].append((key, value))
    return sections


def format_ver(sections):
    return "".join("[%s]\n%s\n" % (name, "".join("%s=%s\n" % kv for kv in entries))
                   for name, entries in sections)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UpdateServer:
    """nginx on 127.0.0.1 serving the tree's packages and an update.ver of
    its sections (all but NOT_FOR_THE_DAEMON, group set to group)."""

    def __init__(self, build_dir, work=WORK, group=DAEMON_GROUP, drop=NOT_FOR_THE_DAEMON):
        self.tree = os.path.join(tree_dir(build_dir), "server")
        self.work = work
        self.root = os.path.join(work, "www")
        self.group = group
        self.drop = tuple(drop)
        self.port = None
        self.process = None
        self.stalled = False
        self.moved = {}  # package file name -> the prefix it is served under

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        """The update server's address, as "daemon.settings.update.server.url"."""
        return "http://127.0.0.1:%d/" % self.port

    def settings(self, **extra):
        """Daemon settings that update from this server."""
        values = {"daemon.settings.update.server.url": self.url}
        values.update(extra)
        return values

    def start(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "temp"))
        os.makedirs(self.root)
        for name in os.listdir(self.tree):
            if name.endswith(".zup"):
                shutil.copy(os.path.join(self.tree, name), self.root)
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        temps = "".join("  %s_temp_path %s/temp;\n" % (t, self.work)
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write("daemon off; master_process off; worker_processes 1;\n"
                    "error_log %(w)s/error.log; pid %(w)s/nginx.pid;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n%(temps)s"
                    "  server { listen 127.0.0.1:%(port)d; root %(root)s;\n"
                    "    access_log %(w)s/access.log;\n"
                    "    location /%(stall)s { alias %(root)s/; limit_rate %(rate)d; }\n"
                    "    location /%(broken)s { return 500; }\n"
                    "    location /%(cut)s { alias %(root)s/; limit_rate_after %(after)d;"
                    " limit_rate 1; }\n"
                    "  }\n}\n" % {"w": self.work, "temps": temps, "port": self.port,
                                  "root": self.root, "stall": STALL, "rate": STALL_RATE,
                                  "broken": BROKEN, "cut": CUT, "after": CUT_AFTER})
        self.serve()
        self.process = subprocess.Popen([NGINX, "-p", self.work, "-c", conf, "-e",
                                         os.path.join(self.work, "error.log")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx did not start: " + self.error_log())
                time.sleep(0.05)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def sections(self):
        """The tree's sections this server offers, as served now."""
        with open(os.path.join(self.tree, "update.ver")) as f:
            sections = parse_ver(f.read())
        out = []
        for name, entries in sections:
            if name in self.drop:
                continue
            served = []
            for key, value in entries:
                if key == "group" and value == TREE_GROUP:
                    value = self.group
                elif key == "file" and value in self.moved:
                    value = self.url + self.moved[value] + value
                elif key == "file" and self.stalled:
                    value = self.url + STALL + value
                served.append((key, value))
            out.append((name, served))
        return out

    def serve(self, drop=None):
        """Writes update.ver (atomically) with the sections not in drop
        (default: as given at creation)."""
        if drop is not None:
            self.drop = tuple(drop)
        path = os.path.join(self.root, "update.ver")
        with open(path + ".new", "w") as f:
            f.write(format_ver(self.sections()))
        os.replace(path + ".new", path)

    def stall(self):
        """Package downloads of the next runs hang (one byte a second)."""
        self.stalled = True
        self.serve()

    def release(self):
        self.stalled = False
        self.serve()

    def move(self, name, prefix):
        """The package file name is served under prefix (BROKEN, GONE, CUT)
        from the next run on."""
        self.moved[name] = prefix
        self.serve()

    def restore(self):
        """Every package is served from the root again, as the tree has it."""
        self.moved = {}
        for name in os.listdir(self.tree):
            if name.endswith(".zup"):
                self.publish(name, read_bytes(os.path.join(self.tree, name)))
        self.serve()

    def publish(self, name, data):
        """Replaces the served package file name by data, dated later than
        anything served so far: the server's validators of it change."""
        path = os.path.join(self.root, name)
        with open(path + ".new", "wb") as f:
            f.write(data)
        self.published = max(getattr(self, "published", 0) + 10, int(time.time()) + 10)
        os.utime(path + ".new", (self.published, self.published))
        os.replace(path + ".new", path)

    def package(self, name):
        """The bytes of the tree's package file name."""
        return read_bytes(os.path.join(self.tree, name))

    def gets(self, name, method="GET"):
        """Requests (GET unless said) for a file of the root (under any
        prefix) that nginx has answered so far."""
        log = os.path.join(self.work, "access.log")
        if not os.path.exists(log):
            return 0
        count = 0
        mark = '"%s /' % method
        with open(log) as f:
            for line in f:
                if mark in line:
                    path = line.split(mark, 1)[1].split(" ", 1)[0]
                    count += path == name or path.endswith("/" + name)
        return count

    def error_log(self):
        path = os.path.join(self.work, "error.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def payload(package):
    """The payload bytes of an update package."""
    marker = package.index(b"[update_data]\r\n\x1a\0")
    header = package[package.index(b"[update_info]"):marker].decode()
    size = int(dict(line.split("=", 1) for line in header.split("\r\n") if "=" in line)
               ["filesize"])
    start = marker + 17
    return package[start:start + size]


def republished(build_dir, name):
    """The tree's second edition of package file name: the same name, build
    and header, other bytes."""
    return read_bytes(os.path.join(tree_dir(build_dir), "republished", name))
