#!/usr/bin/python3
"""A small alert server for the demo: lists its alerts, serves each alert
document and deletes alerts (and their videos) on request. Listens on
127.0.0.1 only and logs every request to standard error."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 8123
DOCUMENT = sys.argv[2] if len(sys.argv) > 2 else "alert.json"

with open(DOCUMENT, encoding="utf-8") as f:
    ALERTS = {"/alerts/1": json.load(f)}
VIDEOS = {"/videos/1"}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write("alert server: " + (fmt % args) + "\n")

    def answer(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/list":
            listing = [{"alertURL": f"http://127.0.0.1:{PORT}{p}",
                        "alertVideoURL": f"http://127.0.0.1:{PORT}/videos/{p.rsplit('/', 1)[1]}"}
                       for p in ALERTS]
            self.answer(200, json.dumps(listing).encode())
        elif path in ALERTS:
            self.answer(200, json.dumps(ALERTS[path]).encode())
        else:
            self.answer(404)

    def do_DELETE(self):
        path = urlsplit(self.path).path
        if path in ALERTS:
            del ALERTS[path]
            self.answer(200)
        elif path in VIDEOS:
            VIDEOS.discard(path)
            self.answer(200)
        else:
            self.answer(404)


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
