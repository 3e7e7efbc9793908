#!/usr/bin/python3
"""Loopback TLS server for tests: prints its port, then for each connection
completes the handshake, reads one line and answers "echo:" + the line,
followed by the client certificate's subject when one was sent."""
import argparse
import socket
import ssl

VERSIONS = {"1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2,
            "1.3": ssl.TLSVersion.TLSv1_3}

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--version", choices=VERSIONS)
parser.add_argument("--client-ca")
args = parser.parse_args()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
if args.version:
    context.minimum_version = context.maximum_version = VERSIONS[args.version]
    if args.version == "1.1":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
if args.client_ca:
    context.load_verify_locations(args.client_ca)
    context.verify_mode = ssl.CERT_REQUIRED

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    conn.settimeout(30)
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            line = tls.recv(4096).split(b"\n")[0]
            answer = b"echo:" + line
            peer = tls.getpeercert()
            if peer:
                subject = dict(item[0] for item in peer["subject"])
                answer += b" client:" + subject["commonName"].encode()
            tls.sendall(answer + b"\n")
            tls.unwrap()
    except (ssl.SSLError, OSError):
        conn.close()
