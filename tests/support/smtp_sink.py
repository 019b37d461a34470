#!/usr/bin/env python3
"""A small SMTP server for the tests: records every message it accepts and
can be told to refuse.

  smtp_sink.py --make-certs DIR
      writes ca.pem (a test CA), server.pem and server.key (a certificate for
      127.0.0.1 and localhost signed by that CA) with openssl, then exits.

  smtp_sink.py --dir DIR --port-file FILE [--cert F --key F] [--auth USER:PASS]
               [--require-tls] [--mechs PLAIN,LOGIN]
      listens on 127.0.0.1 on a free port, writes the port number to FILE and
      serves until killed. STARTTLS is offered when a certificate is given;
      AUTH (PLAIN and LOGIN, or the mechanisms named by --mechs) is offered
      when --auth is given, and then MAIL is refused until the client has
      authenticated.

Each accepted message becomes DIR/msg-NNNN.eml (the DATA as received, dots
unstuffed, CRLF kept) and DIR/msg-NNNN.env with one line per fact:
"from ADDR", "rcpt ADDR" (one per recipient), "auth USER", "tls 1". The .env
file appears last, after both are complete.

Behaviour can be changed while it runs by files in DIR:
  refuse-rcpt    RCPT is answered 550 for the addresses listed in it, one per
                 line, or for every address when it holds "*"
  refuse-data    the end of DATA is answered 554 and nothing is recorded
  hang           a new connection gets no greeting at all (the client must
                 time out)
  stall-data     the end of DATA is never answered (the client must time out);
                 nothing is recorded
  drop-data      the connection is closed right after the end of DATA, without
                 an answer; nothing is recorded
  silent-quit    the message is accepted and recorded as usual, but QUIT is
                 never answered
"""

import argparse
import base64
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

counter_lock = threading.Lock()
counter = [0]


def make_certs(d):
    os.makedirs(d, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=d)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
        "ca.pem", "-days", "2", "-subj", "/CN=zelk test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
        "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")


class Handler(socketserver.StreamRequestHandler):
    timeout = 60

    def send(self, line):
        self.wfile.write(line.encode() + b"\r\n")
        self.wfile.flush()

    def readline(self):
        line = self.rfile.readline(65536)
        if not line:
            raise EOFError()
        return line.rstrip(b"\r\n").decode("utf-8", "replace")

    def control(self, name):
        return os.path.join(self.server.args.dir, name)

    def handle(self):
        args = self.server.args
        if os.path.exists(self.control("hang")):
            time.sleep(120)
            return
        self.tls = False
        self.user = None
        self.reset()
        self.send("220 sink ESMTP test server")
        try:
            while True:
                line = self.readline()
                verb, _, rest = line.partition(" ")
                verb = verb.upper()
                if verb == "EHLO" or verb == "HELO":
                    self.reset()
                    caps = ["sink", "8BITMIME"]
                    if args.cert and not self.tls:
                        caps.append("STARTTLS")
                    if args.auth and (self.tls or not args.require_tls):
                        caps.append("AUTH " + " ".join(args.mechs))
                    if verb == "HELO":
                        self.send("250 sink")
                    else:
                        for c in caps[:-1]:
                            self.send("250-" + c)
                        self.send("250 " + caps[-1])
                elif verb == "STARTTLS":
                    if not args.cert or self.tls:
                        self.send("502 not offered")
                        continue
                    self.send("220 ready to start TLS")
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    ctx.load_cert_chain(args.cert, args.key)
                    self.wfile.flush()
                    sock = ctx.wrap_socket(self.connection, server_side=True)
                    self.connection = sock
                    self.rfile = sock.makefile("rb")
                    self.wfile = sock.makefile("wb")
                    self.tls = True
                    self.user = None
                    self.reset()
                elif verb == "AUTH":
                    self.auth(rest)
                elif verb == "MAIL":
                    if args.require_tls and not self.tls:
                        self.send("530 5.7.0 must issue STARTTLS first")
                    elif args.auth and self.user is None:
                        self.send("530 5.7.0 authentication required")
                    else:
                        self.mail_from = address(rest)
                        self.rcpts = []
                        self.send("250 ok")
                elif verb == "RCPT":
                    if self.mail_from is None:
                        self.send("503 need MAIL first")
                        continue
                    addr = address(rest)
                    if self.refused(addr):
                        self.send("550 5.1.1 recipient refused")
                    else:
                        self.rcpts.append(addr)
                        self.send("250 ok")
                elif verb == "DATA":
                    if not self.rcpts:
                        self.send("503 need RCPT first")
                        continue
                    self.send("354 go ahead")
                    self.data()
                elif verb == "RSET":
                    self.reset()
                    self.send("250 ok")
                elif verb == "NOOP":
                    self.send("250 ok")
                elif verb == "QUIT":
                    if os.path.exists(self.control("silent-quit")):
                        time.sleep(120)
                        return
                    self.send("221 bye")
                    return
                else:
                    self.send("502 unknown command")
        except (EOFError, ConnectionError, ssl.SSLError, socket.timeout):
            return

    def reset(self):
        self.mail_from = None
        self.rcpts = []

    def refused(self, addr):
        path = self.control("refuse-rcpt")
        if not os.path.exists(path):
            return False
        with open(path) as f:
            names = [l.strip() for l in f if l.strip()]
        return "*" in names or addr in names

    def auth(self, rest):
        args = self.server.args
        if not args.auth or (args.require_tls and not self.tls):
            self.send("502 not offered")
            return
        mech, _, initial = rest.partition(" ")
        mech = mech.upper()
        if mech not in args.mechs:
            self.send("504 mechanism not offered")
            return
        try:
            if mech == "PLAIN":
                if not initial:
                    self.send("334 ")
                    initial = self.readline()
                parts = base64.b64decode(initial).split(b"\0")
                user, password = parts[1].decode(), parts[2].decode()
            elif mech == "LOGIN":
                if initial:
                    user = base64.b64decode(initial).decode()
                else:
                    self.send("334 VXNlcm5hbWU6")
                    user = base64.b64decode(self.readline()).decode()
                self.send("334 UGFzc3dvcmQ6")
                password = base64.b64decode(self.readline()).decode()
            else:
                self.send("504 mechanism not supported")
                return
        except (ValueError, IndexError):
            self.send("501 malformed")
            return
        if user + ":" + password == args.auth:
            self.user = user
            self.mech = mech
            self.send("235 authenticated")
        else:
            self.send("535 5.7.8 bad credentials")

    def data(self):
        lines = []
        while True:
            raw = self.rfile.readline(1 << 20)
            if not raw:
                raise EOFError()
            if raw in (b".\r\n", b".\n"):
                break
            if raw.startswith(b"."):
                raw = raw[1:]
            lines.append(raw)
        if os.path.exists(self.control("stall-data")):
            time.sleep(120)
            raise EOFError()
        if os.path.exists(self.control("drop-data")):
            raise EOFError()
        if os.path.exists(self.control("refuse-data")):
            self.send("554 5.7.1 message refused")
            self.reset()
            return
        with counter_lock:
            counter[0] += 1
            n = counter[0]
        base = os.path.join(self.server.args.dir, "msg-%04d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(b"".join(lines))
        env = ["from " + self.mail_from] + ["rcpt " + r for r in self.rcpts]
        if self.user is not None:
            env.append("auth " + self.user)
            env.append("mech " + self.mech)
        if self.tls:
            env.append("tls 1")
        with open(base + ".env.tmp", "w") as f:
            f.write("\n".join(env) + "\n")
        os.rename(base + ".env.tmp", base + ".env")
        self.send("250 queued as %d" % n)
        self.reset()


def address(rest):
    # "FROM:<a@b> SIZE=10" -> "a@b"
    _, _, value = rest.partition(":")
    value = value.strip()
    if value.startswith("<"):
        return value[1:value.find(">")] if ">" in value else value[1:]
    return value.split(" ")[0]


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--make-certs")
    p.add_argument("--dir")
    p.add_argument("--port-file")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth")
    p.add_argument("--require-tls", action="store_true")
    p.add_argument("--mechs", default="PLAIN,LOGIN")
    args = p.parse_args()
    args.mechs = [m.strip().upper() for m in args.mechs.split(",") if m.strip()]
    if args.make_certs:
        make_certs(args.make_certs)
        return 0
    server = Server(("127.0.0.1", 0), Handler)
    server.args = args
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
