"""A loopback update server for the management tests: nginx on 127.0.0.1
serving packages of the build's signed test update tree
(<build>/tools/updtree/tree, see tools/updtree/make_update_tree.py) with an
update.ver that lists only the chosen sections.

    with UpdateServer(build_dir, ["ENGINE640"]) as server:
        settings["daemon.settings.update.server.url"] = server.url
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

WAIT = 60  # a safety net against a hung start, never a measurement


def tree_dir(build_dir):
    return os.path.join(build_dir, "tools", "updtree", "tree")


def sections(text):
    """The update.ver's sections: name -> their text."""
    found, name = {}, None
    for line in text.splitlines(True):
        if line.startswith("["):
            name = line.strip()[1:-1]
            found[name] = ""
        if name:
            found[name] += line
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UpdateServer:
    def __init__(self, build_dir, served):
        source = os.path.join(tree_dir(build_dir), "server")
        with open(os.path.join(source, "update.ver")) as f:
            known = sections(f.read())
        self.dir = tempfile.mkdtemp(prefix="update_server")
        www = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(self.dir, "temp"))
        os.makedirs(www)
        for name in served:
            package = [line.split("=", 1)[1].strip() for line in known[name].splitlines()
                       if line.startswith("file=")][0]
            shutil.copy(os.path.join(source, package), www)
        with open(os.path.join(www, "update.ver"), "w") as f:
            f.write("\n".join(known[name].rstrip("\n") + "\n" for name in served))
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        temps = "".join("  %s_temp_path %s/temp;\n" % (kind, self.dir)
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; master_process off; worker_processes 1;\n"
                    "error_log %s/error.log; pid %s/nginx.pid;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n  access_log %s/access.log;\n%s"
                    "  server { listen 127.0.0.1:%d; root %s; }\n}\n"
                    % (self.dir, self.dir, self.dir, temps, self.port, www))
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", self.dir, "-c", conf,
                                         "-e", os.path.join(self.dir, "error.log")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while not self.answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("nginx did not start")
            time.sleep(0.05)

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def fetched(self):
        """The paths requested so far."""
        path = os.path.join(self.dir, "access.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split('"')[1].split()[1] for line in f if '"' in line]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
