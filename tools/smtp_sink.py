#!/usr/bin/env python3
"""Local SMTP sink of the run command: accepts every message on a loopback
port and writes it to a folder, one file per message, so that the alert
e-mails of the local system can be read.

  smtp_sink.py --dir var/mail [--port 2525] [--pid-file FILE]

Each message becomes DIR/NNNNNN.eml: "X-Envelope-From:" and one
"X-Envelope-To:" line per recipient, then the message as received (dots
unstuffed). The file is written under a temporary name and renamed when
complete. Stops on SIGTERM or SIGINT.
"""

import argparse
import os
import signal
import socketserver
import sys
import threading

lock = threading.Lock()


def next_name(folder):
    """The next free message name; the caller holds the lock."""
    numbers = [int(n[:-4]) for n in os.listdir(folder) if n.endswith(".eml") and n[:-4].isdigit()]
    return os.path.join(folder, "%06d.eml" % (max(numbers, default=0) + 1))


class Session(socketserver.StreamRequestHandler):
    timeout = 120

    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())
        self.wfile.flush()

    def handle(self):
        self.reply("220 localhost zelk SMTP sink")
        sender, recipients = None, []
        while True:
            line = self.rfile.readline(65536)
            if not line:
                return
            command = line.decode("utf-8", "replace").strip()
            verb = command[:4].upper()
            if verb in ("EHLO", "HELO"):
                if verb == "EHLO":
                    self.wfile.write(b"250-localhost\r\n250-8BITMIME\r\n250 SIZE 52428800\r\n")
                    self.wfile.flush()
                else:
                    self.reply("250 localhost")
            elif command.upper().startswith("MAIL FROM:"):
                sender, recipients = command[10:].strip(), []
                self.reply("250 OK")
            elif command.upper().startswith("RCPT TO:"):
                recipients.append(command[8:].strip())
                self.reply("250 OK")
            elif verb == "DATA":
                if sender is None or not recipients:
                    self.reply("503 need MAIL and RCPT first")
                    continue
                self.reply("354 end with <CRLF>.<CRLF>")
                body = bytearray()
                while True:
                    data = self.rfile.readline(1 << 20)
                    if not data:
                        return
                    if data in (b".\r\n", b".\n"):
                        break
                    if data.startswith(b".."):
                        data = data[1:]
                    body += data
                self.store(sender, recipients, bytes(body))
                sender, recipients = None, []
                self.reply("250 OK stored")
            elif verb == "RSET":
                sender, recipients = None, []
                self.reply("250 OK")
            elif verb == "NOOP":
                self.reply("250 OK")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("502 command not implemented")

    def store(self, sender, recipients, body):
        folder = self.server.folder
        head = "X-Envelope-From: %s\r\n" % sender
        head += "".join("X-Envelope-To: %s\r\n" % r for r in recipients)
        with lock:
            name = next_name(folder)
            tmp = name + ".tmp"
            with open(tmp, "wb") as f:
                f.write(head.encode() + body)
            os.rename(tmp, name)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description="Local SMTP sink")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=2525)
    parser.add_argument("--pid-file")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    server = Server(("127.0.0.1", args.port), Session)
    server.folder = args.dir
    if args.pid_file:
        with open(args.pid_file, "w") as f:
            f.write("%d\n" % os.getpid())

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
