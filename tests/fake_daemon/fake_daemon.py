#!/usr/bin/python3
"""A stand-in for the daemon's client side, for tests of the IPC clients.

It publishes the discovery block (a 512-byte System V segment under
ftok(daemon program path, 50): the socket path at byte 0, an abstract name
starting with a NUL byte, the protocol version 0x10205 as a little-endian
u64 at byte 256 and its process id as an i64 at byte 332), listens on that
Unix stream socket and answers:

  1     the connection check, with a message 1;
  2048  a JSON-RPC request (w2 cookie, w6 request class, s(w7) text): the
        request is checked against the request forms the clients must send,
        and answered by a 2048 (w2 cookie, w6 class, s(w7) reply text) whose
        "result" maps each requested path to the configured settings; a
        request that breaks the rules gets a reply with an "error" string;
  2050  a subscription (w2 cookie, s(w7) path): a 2050 reply (w2 cookie,
        w6 subscription id, s(w7) path);
  2051  an unsubscription (w6 subscription id): no reply;
  any other message: the replies scripted for its id, else none.

Every frame is checked (size word, offsets, terminators, no error payload
from a client); a bad frame is logged and the connection dropped.

Control: after start-up it prints "ready" on standard output. Each line on
standard input is a command: "push" sends a 2049 settings push (w6 status
0, s(w7) JSON-RPC reply text, w8 subscription id) for every subscription;
"push-error" sends one with status 5 and no text; "send HEX" sends the
frame (hex bytes) to every connected client as it is, as the daemon pushes
its statistics (107, 120), status (2052), settings (2049) and the system
update call (127); "refuse-set" answers every later values_set with an
error entry for each path and stores nothing; "silence" leaves every
later 2048 unanswered; "reply ID HEX[,HEX...]" scripts the frames (hex
bytes; word 2 becomes the request's cookie) sent for every later message
ID, where the item "close" closes the connection instead; "unpushed PATH
JSON" stores JSON as the settings of PATH just before the next subscription
to PATH is taken, so that no push tells of the change. End of input stops it and
removes the segment. With --log, one line per received message is appended
to that file: "<id> cookie=<w2> component=<w3 hex> name=<name> [class=..]
[ok|bad: reason]"; a message of another id ends with "hex=" and its bytes.
"""

import argparse
import ctypes
import json
import os
import selectors
import socket
import struct
import sys

IPC_CREAT = 0o1000
IPC_EXCL = 0o2000
IPC_RMID = 0
BLOCK_SIZE = 512
PROTOCOL_VERSION = 0x10205
HEADER = 24
FRAME_MAX = 1 << 20

CLASSES = {
    "_CE.rpc_api.screen_values_get": 0,
    "_CE.rpc_api.value_flags_get": 1,
    "_CE.rpc_api.screen_values_set": 2,
    "_CE.rpc_api.screen_values_set_todefault": 3,
    "_CE.rpc_api.screen_default_get": 5,
}
MAJOR = 65538
MINOR = 327680

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]


def fail(what):
    err = ctypes.get_errno()
    sys.exit("fake daemon: %s: %s" % (what, os.strerror(err)))


def publish_block(daemon_path, address, version):
    key = libc.ftok(daemon_path.encode(), 50)
    if key == -1:
        fail("ftok")
    shmid = libc.shmget(key, BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0o644)
    if shmid < 0:
        fail("shmget")
    addr = libc.shmat(shmid, None, 0)
    if addr in (None, ctypes.c_void_p(-1).value):
        fail("shmat")
    block = bytearray(BLOCK_SIZE)
    block[0:len(address)] = address
    block[256:264] = struct.pack("<II", version, 0)
    block[332:340] = struct.pack("<q", os.getpid())
    ctypes.memmove(addr, bytes(block), BLOCK_SIZE)
    libc.shmdt(ctypes.c_void_p(addr))
    return shmid


def frame(msg_id, words, strings):
    """A frame of header words 2..n (a dict of word index to value) and
    strings placed at the word indexes given in `strings`."""
    count = max([5] + list(words) + list(strings)) + 1
    header = [0] * count
    header[1] = msg_id
    for index, value in words.items():
        header[index] = value
    payload = b""
    for index, text in strings.items():
        if text is None:
            continue
        header[index] = count * 4 + len(payload)
        payload += text.encode() + b"\0"
    header[0] = count * 4 + len(payload)
    return struct.pack("<%dI" % count, *header) + payload


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.data = b""


class FakeDaemon:
    def __init__(self, args):
        self.args = args
        self.settings = json.loads(args.settings)
        self.subscriptions = {}  # id -> (connection, path)
        self.next_subscription = 100
        self.unpushed = {}  # path -> settings taken at its next subscription
        self.silent = False
        self.refuse_set = False
        self.connections = []
        self.replies = {}  # message id -> scripted frames (hex) or "close"
        self.selector = selectors.DefaultSelector()
        self.log = open(args.log, "a", buffering=1) if args.log else None

    def note(self, line):
        if self.log:
            self.log.write(line + "\n")

    def send(self, conn, data):
        try:
            conn.sock.sendall(data)
        except OSError:
            self.drop(conn)

    def drop(self, conn):
        if conn in self.connections:
            self.connections.remove(conn)
        for sub in [s for s, (c, _) in self.subscriptions.items() if c is conn]:
            del self.subscriptions[sub]
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    # --- frames ---

    @staticmethod
    def string_at(msg, offset):
        """The string at offset, None for 0; raises ValueError when it is
        outside the message or has no terminator."""
        if offset == 0:
            return None
        if offset < HEADER or offset >= len(msg):
            raise ValueError("offset %d outside the message" % offset)
        end = msg.find(b"\0", offset)
        if end < 0:
            raise ValueError("string at %d without NUL" % offset)
        return msg[offset:end].decode()

    def on_frame(self, conn, msg):
        words = struct.unpack_from("<6I", msg)
        msg_id, cookie, component, name_at, error_at = words[1:6]
        name = self.string_at(msg, name_at)
        if error_at != 0:
            raise ValueError("a client sent an error payload")
        if msg_id & 0x100000:
            raise ValueError("a descriptor was announced")
        line = "%d cookie=%d component=0x%x name=%s" % (msg_id, cookie, component, name)
        if msg_id == 1:
            self.note(line)
            self.send(conn, frame(1, {2: cookie}, {}))
        elif msg_id == 2048:
            self.on_jsonrpc(conn, msg, cookie, line)
        elif msg_id == 2050:
            self.on_subscribe(conn, msg, cookie, line)
        elif msg_id == 2051:
            if len(msg) < 28:
                raise ValueError("short 2051")
            sub = struct.unpack_from("<I", msg, 24)[0]
            self.subscriptions.pop(sub, None)
            self.note(line + " subscription=%d" % sub)
        else:
            self.note(line + " hex=" + msg.hex())
            for reply in self.replies.get(msg_id, []):
                if reply == "close":
                    self.drop(conn)
                    return
                data = bytearray(bytes.fromhex(reply))
                data[8:12] = struct.pack("<I", cookie)
                self.send(conn, bytes(data))

    def on_subscribe(self, conn, msg, cookie, line):
        if len(msg) < 32:
            raise ValueError("short 2050")
        path = self.string_at(msg, struct.unpack_from("<I", msg, 28)[0])
        if path is None:
            raise ValueError("2050 without a path")
        if path in self.unpushed:
            self.settings[path] = self.unpushed.pop(path)
        sub = self.next_subscription
        self.next_subscription += 1
        self.subscriptions[sub] = (conn, path)
        self.note(line + " path=%s subscription=%d" % (path, sub))
        self.send(conn, frame(2050, {2: cookie, 6: sub}, {7: path}))

    def push(self, status):
        for sub, (conn, path) in list(self.subscriptions.items()):
            text = None
            if status == 0:
                text = json.dumps({"id": 0, "result": {path: self.settings.get(path)}})
            self.send(conn, frame(2049, {6: status, 8: sub}, {7: text}))

    # --- JSON-RPC ---

    def check_request(self, request, cookie, request_class):
        """The reason the request breaks the rules, or None."""
        if not isinstance(request, dict) or set(request) != {"method", "id", "params"}:
            return "members of the request"
        method = request["method"]
        if method not in CLASSES:
            return "unknown method %r" % method
        if CLASSES[method] != request_class:
            return "class %d for %s" % (request_class, method)
        if type(request["id"]) is not int or request["id"] != cookie:
            return "id %r with cookie %d" % (request["id"], cookie)
        params = request["params"]
        if not isinstance(params, dict):
            return "params"
        member = "values" if method == "_CE.rpc_api.screen_values_set" else "paths"
        own = {member} | ({"with_arrays"} if method == "_CE.rpc_api.screen_default_get" else set())
        version = {"major": MAJOR, "minor": MINOR, "product": self.args.product}
        long_form = dict(version, product_name=self.args.product, with_arrays=True)
        keys = set(params) - own
        long_keys = set(long_form) - own
        if "transaction_id" in params:
            if type(params["transaction_id"]) is not int or params["transaction_id"] == 0:
                return "transaction id"
            if method == "_CE.rpc_api.screen_default_get":
                return "screen_default_get within a transaction"
            if keys not in ({"transaction_id"}, long_keys | {"transaction_id"}):
                return "params with a transaction: %s" % sorted(params)
        elif keys not in (set(version), long_keys):
            return "params: %s" % sorted(params)
        if "with_arrays" in own and params.get("with_arrays") is not True:
            return "with_arrays"
        if member not in params:
            return "no %s" % member
        for key, value in long_form.items():
            if key in params and params[key] != value and key not in own:
                return "%s = %r" % (key, params[key])
        if member == "paths" and method == "_CE.rpc_api.screen_values_get":
            paths = params["paths"]
            if not isinstance(paths, list) or not all(isinstance(p, str) for p in paths):
                return "paths"
        if member == "values" and not isinstance(params["values"], dict):
            return "values"
        return None

    def answer(self, request):
        method = request["method"]
        params = request["params"]
        if method == "_CE.rpc_api.screen_values_set":
            if self.refuse_set:
                return [{"prefix": path, "error_table": {"result": "CE_RET_ERROR",
                                                         "result_EN": "refused"}}
                        for path in params["values"]]
            self.settings.update(params["values"])
            return [{"prefix": path, "error_table": {"result": "CE_RET_OK", "result_EN": "OK"}}
                    for path in params["values"]]
        paths = params["paths"]
        if method == "_CE.rpc_api.screen_values_set_todefault":
            return []
        if not isinstance(paths, (list, dict)):
            return {}
        return {p: self.settings[p] for p in paths if isinstance(p, str) and p in self.settings}

    def on_jsonrpc(self, conn, msg, cookie, line):
        if len(msg) < 32:
            raise ValueError("short 2048")
        request_class, text_at = struct.unpack_from("<II", msg, 24)
        text = self.string_at(msg, text_at)
        try:
            request = json.loads(text)
        except (TypeError, ValueError):
            request = None
        reason = self.check_request(request, cookie, request_class)
        line += " class=%d" % request_class
        if self.silent:
            self.note(line + " unanswered")
            return
        if reason:
            self.note(line + " bad: " + reason)
            print("fake daemon: bad request: %s: %s" % (reason, text), file=sys.stderr)
            reply = {"id": cookie, "error": "fake daemon: " + reason}
        else:
            self.note(line + " ok " + json.dumps(request, sort_keys=True))
            reply = {"id": cookie, "error": None, "result": self.answer(request)}
        self.send(conn, frame(2048, {2: cookie, 6: request_class}, {7: json.dumps(reply)}))

    # --- the loop ---

    def on_readable(self, conn):
        try:
            chunk = conn.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.drop(conn)
            return
        conn.data += chunk
        while len(conn.data) >= 8:
            size = struct.unpack_from("<I", conn.data)[0]
            try:
                if size < HEADER or size > FRAME_MAX:
                    raise ValueError("frame size %d" % size)
                if len(conn.data) < size:
                    return
                msg, conn.data = conn.data[:size], conn.data[size:]
                self.on_frame(conn, msg)
            except ValueError as e:
                self.note("bad frame: %s" % e)
                print("fake daemon: bad frame: %s" % e, file=sys.stderr)
                self.drop(conn)
                return

    def on_command(self):
        line = sys.stdin.readline()
        if not line:
            return False
        command = line.strip()
        self.run_command(command)
        print("done " + command, flush=True)
        return True

    def run_command(self, command):
        if command == "push":
            self.push(0)
        elif command == "push-error":
            self.push(5)
        elif command == "silence":
            self.silent = True
        elif command == "refuse-set":
            self.refuse_set = True
        elif command.startswith("send "):
            data = bytes.fromhex(command.split(" ", 1)[1])
            for conn in list(self.connections):
                self.send(conn, data)
        elif command.startswith("reply "):
            _, msg_id, frames = command.split(" ", 2)
            self.replies[int(msg_id)] = frames.split(",")
        elif command.startswith("unpushed "):
            _, path, settings = command.split(" ", 2)
            self.unpushed[path] = json.loads(settings)

    def run(self, listener):
        self.selector.register(listener, selectors.EVENT_READ, "listen")
        self.selector.register(sys.stdin, selectors.EVENT_READ, "control")
        print("ready", flush=True)
        while True:
            for key, _ in self.selector.select():
                if key.data == "listen":
                    sock, _ = listener.accept()
                    conn = Connection(sock)
                    self.connections.append(conn)
                    self.selector.register(sock, selectors.EVENT_READ, conn)
                elif key.data == "control":
                    if not self.on_command():
                        return
                else:
                    self.on_readable(key.data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon-path", required=True, help="file whose ftok keys the block")
    parser.add_argument("--socket", required=True, help="socket path; @name for an abstract name")
    parser.add_argument("--product", default="TROV", help="product string the requests must carry")
    parser.add_argument("--settings", default="{}", help="JSON object of path -> settings")
    parser.add_argument("--version", type=lambda v: int(v, 0), default=PROTOCOL_VERSION)
    parser.add_argument("--log", help="file that receives one line per message")
    args = parser.parse_args()

    if args.socket.startswith("@"):
        # Clients connect with the full-length local address, so an abstract
        # name is bound padded with NULs to the whole 108 bytes.
        bind_to = ("\0" + args.socket[1:]).encode().ljust(108, b"\0")
        address = b"\0" + args.socket[1:].encode() + b"\0"
    else:
        bind_to = args.socket
        address = args.socket.encode() + b"\0"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(bind_to)
    listener.listen(16)
    shmid = publish_block(args.daemon_path, address, args.version)
    try:
        FakeDaemon(args).run(listener)
    finally:
        libc.shmctl(shmid, IPC_RMID, None)
        listener.close()


if __name__ == "__main__":
    main()
