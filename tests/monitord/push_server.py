#!/usr/bin/env python3
"""HTTPS stand-in for the push service, for the monitor's tests.

  push_server.py certs DIR
      makes a test CA (DIR/ca.pem) and two server certificates signed by it:
      DIR/server.pem for 127.0.0.1 and localhost, DIR/wrong.pem for another
      name only (keys beside them as *-key.pem).
  push_server.py serve DIR CERT ANSWERS REQUESTS PORTFILE
      serves HTTPS on a free loopback port (written to PORTFILE) with
      DIR/CERT.pem. Every request is recorded before it is answered, as the
      folder REQUESTS/NNNN (numbered from 0001 in order of arrival) holding
      the files method, path, headers ("Name: value" lines in order) and
      body. ANSWERS
      is a JSON file {"default": ANSWER, "by_token": {TOKEN: ANSWER}}, where
      TOKEN is the first registration id of the request's JSON body, and an
      ANSWER has: status (200), content_type (null: no header), body, size
      (pad the body with blanks to this many bytes), delay (seconds before
      answering), hang (never answer), location (a Location header).
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certs(d):
    os.makedirs(d, exist_ok=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=zelk test CA", "-keyout", f"{d}/ca-key.pem", "-out", f"{d}/ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in (("server", "IP:127.0.0.1,DNS:localhost"), ("wrong", "DNS:wrong.example")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{d}/{name}-key.pem", "-out", f"{d}/{name}.csr")
        with open(f"{d}/{name}.ext", "w") as f:
            f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem",
                "-CAkey", f"{d}/ca-key.pem", "-CAcreateserial", "-days", "2",
                "-extfile", f"{d}/{name}.ext", "-out", f"{d}/{name}.pem")


def serve(d, cert, answers_path, requests_path, port_file):
    lock = threading.Lock()
    counter = [0]
    os.makedirs(requests_path, exist_ok=True)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            body = raw.decode("utf-8", "replace")
            with lock:
                counter[0] += 1
                folder = os.path.join(requests_path, "%04d" % counter[0])
                tmp = folder + ".tmp"
                os.makedirs(tmp)
                for name, text in (("method", self.command), ("path", self.path),
                                   ("headers", "".join(f"{k}: {v}\n"
                                                       for k, v in self.headers.items())),
                                   ("body", raw)):
                    with open(os.path.join(tmp, name), "wb") as f:
                        f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
                os.rename(tmp, folder)
            with open(answers_path) as f:
                answers = json.load(f)
            token = None
            try:
                token = json.loads(body)["registration_ids"][0]
            except Exception:
                pass
            answer = answers.get("by_token", {}).get(token, answers.get("default", {}))
            if answer.get("hang"):
                time.sleep(3600)
                return
            time.sleep(answer.get("delay", 0))
            data = answer.get("body", "").encode()
            size = answer.get("size")
            if size is not None and size > len(data):
                data += b" " * (size - len(data))
            self.send_response(answer.get("status", 200))
            if answer.get("content_type") is not None:
                self.send_header("Content-Type", answer["content_type"])
            if answer.get("location"):
                self.send_header("Location", answer["location"])
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{d}/{cert}.pem", f"{d}/{cert}-key.pem")

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def finish_request(self, request, client_address):
            # The handshake runs on the connection's own thread, so that one
            # stalled client never holds up the others.
            request.settimeout(60)
            super().finish_request(ctx.wrap_socket(request, server_side=True), client_address)

        def handle_error(self, request, client_address):
            pass  # a client that gave up (time limit, refused certificate)

    server = Server(("127.0.0.1", 0), Handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "certs":
        make_certs(sys.argv[2])
    else:
        serve(*sys.argv[2:7])
