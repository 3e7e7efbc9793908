#!/usr/bin/env python3
"""A scripted stand-in for the IP-location service, or for an HTTP proxy in
front of it: it records every request and answers with the reply in force.

  iploc_fake_service.py --port N --port-file F --log F --reply F [--challenge]

--port 0 takes a free port; the port in use is written to --port-file once
the socket listens. Request n (from 1) is recorded in the folder --log as
n.target (method, a blank and the request line's target, so a proxy
request shows the absolute form), n.headers ("name: value" lines, names in
lower case) and n.body. --reply is read per request: its first line is
the status, the rest the body. With --challenge it acts as a proxy that
asks for Basic credentials: a request without Proxy-Authorization gets 407."""
import argparse
import os
from http.server import BaseHTTPRequestHandler, HTTPServer


def make_handler(log_path, reply_path, challenge):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            self.server.requests += 1
            base = os.path.join(log_path, str(self.server.requests))
            with open(base + ".headers", "w") as f:
                f.write("".join("%s: %s\n" % (k.lower(), v) for k, v in self.headers.items()))
            with open(base + ".body", "wb") as f:
                f.write(body)
            with open(base + ".target", "w") as f:
                f.write("%s %s" % (self.command, self.path))
            if challenge and "Proxy-Authorization" not in self.headers:
                status, data = b"407", b""
            else:
                with open(reply_path, "rb") as f:
                    status, _, data = f.read().partition(b"\n")
            self.send_response(int(status))
            if int(status) == 407:
                self.send_header("Proxy-Authenticate", 'Basic realm="fake proxy"')
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_POST = answer
        do_GET = answer

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--reply", required=True)
    parser.add_argument("--challenge", action="store_true")
    args = parser.parse_args()
    server = HTTPServer(("127.0.0.1", args.port), make_handler(args.log, args.reply, args.challenge))
    server.requests = 0
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
