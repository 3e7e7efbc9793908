#!/usr/bin/python3
"""A loopback stand-in for the product's version service: every POST's
body is written to BODY_FILE and answered with the bytes of REPLY_FILE
(read anew for each request).

Usage: version_service.py PORT BODY_FILE REPLY_FILE
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(sys.argv[2], "wb") as f:
            f.write(self.path.encode() + b"\n" + body)
        with open(sys.argv[3], "rb") as f:
            reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
