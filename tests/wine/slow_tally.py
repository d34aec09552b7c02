#!/usr/bin/python3
"""A stand-in Tally for the Windows service's stop test: answers every POST
with an accepted import after a fixed delay, on 127.0.0.1:PORT, and counts
the requests that reached it in COUNT_FILE.

    slow_tally.py PORT DELAY_SECONDS COUNT_FILE
"""
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPLY = (b"<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA>"
         b"<IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS></IMPORTRESULT></DATA></BODY>"
         b"</ENVELOPE>")

port, delay, count_file = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
count = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global count
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            count += 1
            with open(count_file, "w") as f:
                f.write(str(count))
        time.sleep(delay)
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
