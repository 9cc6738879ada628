"""A scripted HTTPS release site on 127.0.0.1 for the update tests.

Usage: update_site.py CERT KEY ROOT. Prints the port it listens on, then serves until killed.
Files under ROOT are served as they are. ROOT/_routes.json, read again on every request, maps a
path to what it answers instead:
  {"status": 404}                  that status, no body
  {"redirect": "/other"}           302 to that location ("{port}" is replaced by the port)
  {"file": "name"}                 that file under ROOT
  {"body": "text"}                 that text, 200
  {"zeros": 268435456}             that many zero bytes, streamed, with a Content-Length
  {"endless": true}                zero bytes without end (no Content-Length)
  {"slow": 10}                     waits that many seconds, then 200 with an empty body
Paths /hop/N/REST redirect to /hop/N-1/REST, and /hop/0/REST to /REST (same origin).
"""
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROOT = sys.argv[1], sys.argv[2], sys.argv[3]
CHUNK = b"\0" * (1 << 20)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_plain(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        port = self.server.server_address[1]
        if path.startswith("/hop/"):
            _, _, n, rest = path.split("/", 3)
            n = int(n)
            target = "/hop/%d/%s" % (n - 1, rest) if n > 0 else "/" + rest
            return self.send_plain(302, b"", [("Location", target)])
        routes = {}
        try:
            with open(os.path.join(ROOT, "_routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            pass
        route = routes.get(path)
        try:
            if route is None:
                name = os.path.normpath(path.lstrip("/"))
                full = os.path.join(ROOT, name)
                if name.startswith("..") or not os.path.isfile(full):
                    return self.send_plain(404)
                with open(full, "rb") as f:
                    return self.send_plain(200, f.read())
            if "status" in route:
                return self.send_plain(route["status"])
            if "redirect" in route:
                return self.send_plain(302, b"", [("Location", route["redirect"].replace("{port}", str(port)))])
            if "file" in route:
                with open(os.path.join(ROOT, route["file"]), "rb") as f:
                    return self.send_plain(200, f.read())
            if "body" in route:
                return self.send_plain(200, route["body"].encode())
            if "zeros" in route:
                n = route["zeros"]
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                while n > 0:
                    part = CHUNK[: min(n, len(CHUNK))]
                    self.wfile.write(part)
                    n -= len(part)
                return
            if "endless" in route:
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                while True:
                    self.wfile.write(CHUNK)
            if "slow" in route:
                time.sleep(route["slow"])
                return self.send_plain(200)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            return
        return self.send_plain(500)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
