#!/usr/bin/env python3
"""Serves the stand-in game page on the loopback interface.

The files under game_page/static are served under the URL path /static/, so the page is at
http://127.0.0.1:PORT/static/kestrix/index.html?4, the same path and query as the product's game address.

Once the socket listens, the server prints "LISTENING <port>" on one flushed line: a test or script that
started it with port 0 reads the port from there. Every answer forbids caching, so that a reload in the
plug-in's web view fetches the page again. Nothing is logged per request.
"""

import argparse
import mimetypes
import os
import signal
import sys
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATIC_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
URL_PREFIX = "/static/"
PAGE_PATH = "/static/kestrix/index.html"

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
}


def resolve(url_path):
    """Maps a URL path under /static/ to a file below STATIC_ROOT, or None.

    Rejects anything that would leave the static folder (dot segments, encoded slashes, absolute parts).
    """
    if not url_path.startswith(URL_PREFIX):
        return None
    relative = urllib.parse.unquote(url_path[len(URL_PREFIX):])
    if "\\" in relative or "\0" in relative:
        return None
    parts = [p for p in relative.split("/") if p]
    if any(p in (".", "..") for p in parts):
        return None
    path = os.path.join(STATIC_ROOT, *parts)
    if os.path.isdir(path):
        path = os.path.join(path, "index.html")
    root = os.path.realpath(STATIC_ROOT)
    real = os.path.realpath(path)
    if os.path.commonpath([root, real]) != root or not os.path.isfile(real):
        return None
    return real


class GamePageHandler(BaseHTTPRequestHandler):
    server_version = "KestrixGamePage/1"
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def answer(self, send_body):
        url_path = urllib.parse.urlsplit(self.path).path
        if url_path in ("", "/"):
            # Convenience for people opening the bare address in a browser.
            self.reply(HTTPStatus.FOUND, send_body, location=PAGE_PATH + "?4")
            return

        file_path = resolve(url_path)
        if file_path is None:
            self.reply(HTTPStatus.NOT_FOUND, send_body, b"not found\n", "text/plain; charset=utf-8")
            return

        with open(file_path, "rb") as f:
            body = f.read()
        extension = os.path.splitext(file_path)[1].lower()
        content_type = CONTENT_TYPES.get(extension) or mimetypes.guess_type(file_path)[0] or "application/octet-stream"
        self.reply(HTTPStatus.OK, send_body, body, content_type)

    def reply(self, status, send_body, body=b"", content_type=None, location=None):
        self.send_response(status)
        if location is not None:
            self.send_header("Location", location)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        # No Last-Modified or ETag either: a reload must fetch the page again, never revalidate to a 304.
        self.send_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0")
        self.send_header("Pragma", "no-cache")
        self.send_header("Expires", "0")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class GamePageServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A web view that stops a load closes the connection mid-answer; that is routine, not worth a trace.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Serve the Kestrix stand-in game page on 127.0.0.1.")
    parser.add_argument("port", nargs="?", type=int, help="port to listen on; 0 picks a free port")
    parser.add_argument("--port", dest="port_option", type=int, help="same as the positional port")
    arguments = parser.parse_args(argv)
    if arguments.port is not None and arguments.port_option is not None and arguments.port != arguments.port_option:
        parser.error("two different ports given")
    port = arguments.port if arguments.port is not None else arguments.port_option
    port = 0 if port is None else port
    if not 0 <= port <= 65535:
        parser.error("port out of range")
    return port


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    port = parse_arguments(sys.argv[1:] if argv is None else argv)
    server = GamePageServer(("127.0.0.1", port), GamePageHandler)

    # A test ends the server with SIGTERM: leave through the normal path so the socket is closed.
    signal.signal(signal.SIGTERM, stop_on_signal)

    print("LISTENING %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
