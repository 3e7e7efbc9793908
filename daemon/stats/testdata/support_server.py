#!/usr/bin/python3
"""HTTPS receiver of support requests for the upload tests.

Usage: support_server.py CERT KEY DIR PORT STATUS

Listens on PORT of the loopback addresses with the certificate, prints the
port once it listens, and answers every POST with a body with STATUS. Each request it
read with a body is appended to DIR/requests.txt as a line "<path> <content type>",
one line per part "<name>\t<file name>\t<content type>\t<data in hex>",
and an empty line."""
import email.parser
import email.policy
import http.server
import os
import socket
import ssl
import sys


class Server(http.server.HTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        # Both loopback addresses, whichever "localhost" resolves to first.
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        content_type = self.headers.get("Content-Type", "")
        head = ("Content-Type: %s\r\n\r\n" % content_type).encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        parts = []
        # The client's first, empty POST of every upload (it answers
        # challenges and redirects before the body goes) is neither recorded
        # nor refused.
        if not body:
            parts = None
        elif message.is_multipart():
            for part in message.iter_parts():
                parts.append([part.get_param("name", header="content-disposition"),
                              part.get_filename(), part.get_content_type(),
                              part.get_payload(decode=True).hex()])
        lines = ["%s %s" % (self.path, content_type.split(";")[0])]
        if parts is not None:
            lines += ["\t".join(str(field) for field in part) for part in parts]
            with open(os.path.join(self.server.directory, "requests.txt"), "a") as out:
                out.write("\n".join(lines) + "\n\n")
        self.send_response(self.server.status if body else 200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def main():
    cert, key, directory, port, status = sys.argv[1:6]
    server = Server(("::", int(port)), Handler)
    server.directory = directory
    server.status = int(status)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
