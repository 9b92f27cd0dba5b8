#!/usr/bin/env python3
"""Loopback stand-in for the crash-report server that Kestrix's crash reporting talks to.

It serves the three endpoints the plug-in uses (minidump upload, user feedback, event store),
checks what it receives the way the real service does and answers in that service's forms.
Everything it receives is kept in memory (GET /__received) and written to a record folder, so
that a test in another process can inspect it. POST /__control makes it answer slowly, with a
non-JSON body, or never; POST /__reset forgets everything.

Run: python3 server.py --port 0 --public-key <32 hex> --project-id 26 --record-dir DIR
Once it accepts connections it prints "LISTENING <port>" on stdout.
"""

import argparse
import base64
import binascii
import datetime
import ipaddress
import json
import os
import re
import select
import shutil
import signal
import sys
import tempfile
import threading
import traceback
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_PUBLIC_KEY = "4f1c3b6e9a2d48c7b05e13f2a6d9c8e1"
DEFAULT_PROJECT_ID = "26"
DEFAULT_ORGANIZATION_SLUG = "marvane"
DEFAULT_PROJECT_SLUG = "kestrix"

MODES = ("normal", "slow", "nonjson", "silent")
DEFAULT_DELAY_MS = 1000
DEFAULT_NONJSON_BODY = b"<html><body><h1>Service Unavailable</h1></body></html>"

# Larger bodies are refused before they are read, so a runaway client cannot exhaust memory.
MAX_BODY_BYTES = 64 * 1024 * 1024

# Field limits of the real service's user-report model.
FEEDBACK_MAX_LENGTHS = {"name": 128, "email": 75, "comments": None, "event_id": 32}

HEX32 = re.compile(r"[0-9a-f]{32}\Z")
CROCKFORD_BASE32 = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


# ==================================================================================================
# Small parsers


class BadRequest(Exception):
    """A request that the server refuses; carries the status and the JSON answer."""

    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.payload = detail if isinstance(detail, dict) else {"detail": detail}


_HEADER_PARAM = re.compile(r';\s*([^\s=;]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^;]*)')


def parse_header_value(value):
    """Splits 'type; a=1; b="x"' into ('type', {'a': '1', 'b': 'x'}); names lower-cased."""
    value = value or ""
    main, _, rest = value.partition(";")
    params = {}
    for match in _HEADER_PARAM.finditer(";" + rest):
        name, raw = match.group(1).lower(), match.group(2).strip()
        if len(raw) >= 2 and raw[0] == raw[-1] == '"':
            raw = re.sub(r"\\(.)", r"\1", raw[1:-1])
        params[name] = raw
    return main.strip().lower(), params


class Part:
    def __init__(self, headers, data):
        self.headers = headers
        self.data = data
        disposition, params = parse_header_value(headers.get("content-disposition"))
        if disposition != "form-data" or "name" not in params:
            raise BadRequest(400, "invalid multipart data")
        self.name = params["name"]
        self.filename = params.get("filename")
        self.content_type = headers.get("content-type")

    @property
    def is_file(self):
        return self.filename is not None

    def text(self):
        return self.data.decode("utf-8", errors="replace")


def _parse_part(chunk):
    if chunk.startswith(b"\r\n"):
        header_block, data = b"", chunk[2:]
    else:
        header_block, separator, data = chunk.partition(b"\r\n\r\n")
        if not separator:
            raise BadRequest(400, "invalid multipart data")
    headers = {}
    for line in header_block.split(b"\r\n"):
        if not line:
            continue
        name, colon, value = line.decode("utf-8", errors="replace").partition(":")
        if not colon:
            raise BadRequest(400, "invalid multipart data")
        headers[name.strip().lower()] = value.strip()
    return Part(headers, data)


def parse_multipart(body, boundary):
    """multipart/form-data as RFC 7578 defines it; strict about delimiters, lenient about
    header spelling, since clients differ in blanks and case."""
    if not boundary:
        raise BadRequest(400, "invalid multipart data")
    delimiter = b"--" + boundary.encode("latin-1")
    if body.startswith(delimiter):
        position = len(delimiter)
    else:
        found = body.find(b"\r\n" + delimiter)
        if found < 0:
            raise BadRequest(400, "invalid multipart data")
        position = found + 2 + len(delimiter)
    parts = []
    while True:
        if body.startswith(b"--", position):
            return parts
        line_end = body.find(b"\r\n", position)
        if line_end < 0 or body[position:line_end].strip(b" \t"):
            raise BadRequest(400, "invalid multipart data")
        start = line_end + 2
        end = body.find(b"\r\n" + delimiter, start)
        if end < 0:
            raise BadRequest(400, "invalid multipart data")
        parts.append(_parse_part(body[start:end]))
        position = end + 2 + len(delimiter)


def parse_sentry_auth(value):
    """'Sentry sentry_key=..., sentry_version=7, ...' into a dict, or None when malformed."""
    scheme, _, rest = value.strip().partition(" ")
    if scheme.lower() != "sentry":
        return None
    fields = {}
    for item in rest.split(","):
        name, equals, field_value = item.strip().partition("=")
        if not equals or not name:
            return None
        fields[name.strip()] = field_value.strip()
    return fields


def parse_dsn(dsn):
    """Returns (public key, project id) of a DSN, or None when it is not one."""
    try:
        parts = urllib.parse.urlsplit(dsn.strip())
        host = parts.hostname
    except ValueError:
        return None
    segments = parts.path.strip("/").split("/")
    if parts.scheme not in ("http", "https") or not parts.username or not host or not segments[-1]:
        return None
    return parts.username, segments[-1]


def parse_event_id(value):
    """A UUID in either of the protocol's spellings (32 hex digits or hyphenated), as 32 hex."""
    if not isinstance(value, str):
        return None
    try:
        if len(value) not in (32, 36):
            return None
        return uuid.UUID(value).hex
    except ValueError:
        return None


_EMAIL_USER = re.compile(
    r"([-!#$%&'*+/=?^_`{}|~0-9A-Z]+(\.[-!#$%&'*+/=?^_`{}|~0-9A-Z]+)*\Z"
    r'|"([\001-\010\013\014\016-\037!#-\[\]-\177]|\\[\001-\011\013\014\016-\177])*"\Z)',
    re.IGNORECASE,
)
_EMAIL_DOMAIN = re.compile(r"((?:[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?\.)+)(?:[A-Z0-9-]{2,63}(?<!-))\Z", re.IGNORECASE)


def is_valid_email(value):
    """The real service's (Django's) e-mail rule: dot-atom or quoted user, a host with a
    top-level domain, "localhost" or a bracketed address literal."""
    if "@" not in value or len(value) > 320:
        return False
    user, domain = value.rsplit("@", 1)
    if not _EMAIL_USER.match(user):
        return False
    if domain == "localhost":
        return True
    if domain.startswith("[") and domain.endswith("]"):
        literal = domain[1:-1]
        literal = literal[5:] if literal.lower().startswith("ipv6:") else literal
        try:
            ipaddress.ip_address(literal)
            return True
        except ValueError:
            return False
    try:
        domain = domain.encode("idna").decode("ascii")
    except UnicodeError:
        return False
    return bool(_EMAIL_DOMAIN.match(domain))


def base32(number):
    text = ""
    while True:
        number, digit = divmod(number, 32)
        text = CROCKFORD_BASE32[digit] + text
        if number == 0:
            return text


def utc_now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def safe_file_name(name):
    """Names come from the client: keep them inside the record folder."""
    cleaned = re.sub(r"[^A-Za-z0-9._-]", "_", name or "").lstrip(".")
    return cleaned[:100] or "part"


# ==================================================================================================
# Shared state


class Settings:
    def __init__(self, public_key=DEFAULT_PUBLIC_KEY, project_id=DEFAULT_PROJECT_ID,
                 organization_slug=DEFAULT_ORGANIZATION_SLUG, project_slug=DEFAULT_PROJECT_SLUG,
                 path_prefix=""):
        self.public_key = public_key
        self.project_id = project_id
        self.organization_slug = organization_slug
        self.project_slug = project_slug
        # Stored without leading slash and with a trailing one, as a DSN's path reads.
        prefix = path_prefix.strip("/")
        self.path_prefix = prefix + "/" if prefix else ""


class ServerState:
    """Everything the handler threads share; every access holds `lock`."""

    def __init__(self, settings, record_dir):
        self.settings = settings
        self.record_dir = record_dir
        self.lock = threading.Lock()
        # Set when the server stops; releases slow and silent answers that are still waiting.
        self.stopping = threading.Event()
        self.port = 0
        self._forget()

    def _forget(self):
        self.sequence = 0
        self.records = []
        self.record_folders = []
        self.mode = "normal"
        self.delay_ms = DEFAULT_DELAY_MS
        self.nonjson_body = DEFAULT_NONJSON_BODY
        self.issues_by_event = {}
        self.reports_by_event = {}

    def reset(self):
        with self.lock:
            for folder in self.record_folders:
                shutil.rmtree(folder, ignore_errors=True)
            self._forget()

    def control(self, changes):
        with self.lock:
            if "mode" in changes:
                self.mode = changes["mode"]
            if "delay_ms" in changes:
                self.delay_ms = changes["delay_ms"]
            if "body" in changes:
                self.nonjson_body = changes["body"].encode("utf-8")
            if "body_base64" in changes:
                self.nonjson_body = base64.b64decode(changes["body_base64"], validate=True)
            return self.control_state()

    def control_state(self):
        return {"mode": self.mode, "delay_ms": self.delay_ms,
                "body": self.nonjson_body.decode("utf-8", errors="replace"),
                "body_base64": base64.b64encode(self.nonjson_body).decode("ascii")}

    def received(self):
        with self.lock:
            return list(self.records)

    def register_event(self, event_id, event):
        """Each stored event opens an issue, so that feedback on it can name the issue."""
        with self.lock:
            issue = self.issues_by_event.get(event_id)
            now = utc_now_text()
            if issue is not None:
                issue["count"] = str(int(issue["count"]) + 1)
                issue["lastSeen"] = now
                return issue
            number = len(self.issues_by_event) + 1
            settings = self.settings
            title = event.get("transaction") or event.get("message") or "<unlabeled event>"
            issue = {
                "id": str(number),
                "shortId": "%s-%s" % (settings.project_slug.upper(), base32(number)),
                "title": title if isinstance(title, str) else json.dumps(title),
                "culprit": event.get("culprit") if isinstance(event.get("culprit"), str) else "",
                "permalink": "http://127.0.0.1:%d/organizations/%s/issues/%d/"
                             % (self.port, settings.organization_slug, number),
                "level": event.get("level") if isinstance(event.get("level"), str) else "error",
                "status": "unresolved",
                "count": "1",
                "firstSeen": now,
                "lastSeen": now,
                "project": {"id": settings.project_id, "name": settings.project_slug,
                            "slug": settings.project_slug},
            }
            self.issues_by_event[event_id] = issue
            return issue

    def save_feedback(self, fields):
        """Feedback sent again for the same event replaces the earlier report under its id."""
        event_id = fields["event_id"]
        with self.lock:
            report = self.reports_by_event.get(event_id)
            if report is None:
                report = {"id": str(len(self.reports_by_event) + 1), "dateCreated": utc_now_text()}
                self.reports_by_event[event_id] = report
            report.update({
                "eventID": event_id,
                "name": fields["name"],
                "email": fields["email"],
                "comments": fields["comments"],
                "user": None,
                "event": {"id": event_id, "eventID": event_id},
                "issue": self.issues_by_event.get(event_id),
            })
            return json.loads(json.dumps(report))

    def add_record(self, record, body, parts):
        """Keeps the record in memory and writes it, its body and its file parts to disk.
        request.json is written last and atomically: a reader in another process that sees it
        finds the other files complete."""
        with self.lock:
            self.sequence += 1
            record["seq"] = self.sequence
            folder = os.path.join(self.record_dir, "%04d-%s" % (self.sequence, record["endpoint"]))
            os.makedirs(folder, exist_ok=True)
            self.record_folders.append(folder)
            record["recordPath"] = folder
            record["bodyPath"] = os.path.join(folder, "body.bin")
            with open(record["bodyPath"], "wb") as out:
                out.write(body)
            for index, (entry, part) in enumerate(zip(record["parts"], parts)):
                if part.is_file:
                    entry["path"] = os.path.join(folder, "%d-%s" % (index, safe_file_name(part.filename or part.name)))
                    with open(entry["path"], "wb") as out:
                        out.write(part.data)
            temporary = os.path.join(folder, "request.json.tmp")
            with open(temporary, "w", encoding="utf-8") as out:
                json.dump(record, out, indent=2)
            os.replace(temporary, os.path.join(folder, "request.json"))
            self.records.append(record)


# ==================================================================================================
# Endpoints


class Answer:
    def __init__(self, status, payload, content_type="application/json"):
        self.status = status
        # Text as UTF-8, not as \u escapes, as the real service answers; clients that do not join escaped
        # surrogate pairs (JUCE's JSON parser) then still read characters outside the BMP intact.
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload, ensure_ascii=False)
        self.body = payload if isinstance(payload, bytes) else payload.encode("utf-8")
        self.content_type = content_type


def _part_records(parts):
    entries = []
    for part in parts:
        entry = {"name": part.name, "filename": part.filename, "contentType": part.content_type,
                 "size": len(part.data)}
        if not part.is_file:
            entry["value"] = part.text()
        entries.append(entry)
    return entries


def _read_multipart(request, record):
    """The request's parts, kept with the request for the record's files and listed in the record."""
    parts = parse_multipart(request.body, request.content_params.get("boundary"))
    record["parts"] = _part_records(parts)
    request.parts = parts
    return parts


def _check_key(state, key):
    if not key:
        raise BadRequest(401, "missing authorization information")
    if not HEX32.match(key):
        raise BadRequest(401, "invalid public key")
    if key != state.settings.public_key:
        raise BadRequest(403, "unknown public key")


def _check_project(state, project_id):
    if project_id != state.settings.project_id:
        raise BadRequest(403, "project id does not match the public key")


def _accept_event(state, record, data, error_text):
    """Parses an event, keeps it in the record and opens its issue; returns its id as 32 hex."""
    try:
        event = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        event = None
    if not isinstance(event, dict):
        raise BadRequest(400, error_text)
    record["event"] = event
    if "event_id" not in event:
        event_id = uuid.uuid4().hex
    else:
        event_id = parse_event_id(event["event_id"])
        if event_id is None:
            raise BadRequest(400, "invalid event id")
    state.register_event(event_id, event)
    return event_id


def handle_minidump(state, request, record):
    _check_key(state, request.query.get("sentry_key"))
    _check_project(state, request.match.group("project"))
    if request.media_type != "multipart/form-data":
        raise BadRequest(415, "expected multipart/form-data")
    parts = _read_multipart(request, record)

    minidumps = [part for part in parts if part.name == "upload_file_minidump" and part.is_file]
    if not minidumps:
        raise BadRequest(400, "missing minidump")
    # A minidump starts with its signature; the big-endian spelling is allowed too.
    if not minidumps[0].data.startswith((b"MDMP", b"PMDM")):
        raise BadRequest(400, "invalid minidump")

    fields = [part for part in parts if part.name == "sentry" and not part.is_file]
    if not fields:
        raise BadRequest(400, 'missing event JSON in the "sentry" field')
    event_id = _accept_event(state, record, fields[0].data, 'invalid event JSON in the "sentry" field')
    # Breakpad uploaders expect the bare hyphenated UUID as plain text, not JSON.
    return Answer(200, str(uuid.UUID(event_id)), "text/plain")


def handle_store(state, request, record):
    header = request.headers.get("X-Sentry-Auth")
    if header is not None:
        auth = parse_sentry_auth(header)
        if auth is None:
            raise BadRequest(401, "bad x-sentry-auth header")
    else:
        auth = {"sentry_key": request.query["sentry_key"]} if "sentry_key" in request.query else {}
    record["auth"] = auth
    _check_key(state, auth.get("sentry_key"))
    version = auth.get("sentry_version")
    if version is not None and not (version.isdigit() and 2 <= int(version) <= 7):
        raise BadRequest(400, "unsupported protocol version")
    _check_project(state, request.match.group("project"))

    if request.media_type == "multipart/form-data":
        # Not an event body, but what arrived is still kept for inspection.
        try:
            _read_multipart(request, record)
        except BadRequest:
            pass
    if request.media_type != "application/json":
        raise BadRequest(415, 'unsupported content type "%s"; expected application/json' % request.media_type)
    event_id = _accept_event(state, record, request.body, "invalid event JSON")
    return Answer(200, {"id": event_id})


def _feedback_form(request, record):
    media_type = request.media_type
    if media_type == "application/x-www-form-urlencoded":
        try:
            pairs = urllib.parse.parse_qsl(request.body.decode("utf-8"), keep_blank_values=True)
        except UnicodeDecodeError:
            raise BadRequest(400, "Malformed request.")
        record["parts"] = [{"name": name, "value": value} for name, value in pairs]
    elif media_type == "multipart/form-data":
        parts = _read_multipart(request, record)
        pairs = [(part.name, part.text()) for part in parts if not part.is_file]
    elif media_type == "application/json":
        try:
            data = json.loads(request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise BadRequest(400, "JSON parse error - %s" % error)
        if not isinstance(data, dict):
            raise BadRequest(400, {"non_field_errors": ["Invalid data. Expected a dictionary, but got %s."
                                                        % type(data).__name__]})
        pairs = [(name, value) for name, value in data.items()]
    else:
        raise BadRequest(415, 'Unsupported media type "%s" in request.' % media_type)
    # As with the real service's form parser, a repeated field keeps its last value.
    return dict(pairs)


def validate_feedback(form):
    cleaned, errors = {}, {}
    for name in ("name", "email", "comments", "event_id"):
        field_errors = []
        value = form.get(name)
        if value is None:
            field_errors.append("This field is required.")
        else:
            value = str(value).strip()
            limit = FEEDBACK_MAX_LENGTHS[name]
            if not value:
                field_errors.append("This field may not be blank.")
            else:
                if limit is not None and len(value) > limit:
                    field_errors.append("Ensure this field has no more than %d characters." % limit)
                if name == "email" and not is_valid_email(value):
                    field_errors.append("Enter a valid email address.")
                if name == "event_id" and len(value) <= limit and not HEX32.match(value.lower()):
                    field_errors.append("Enter a valid event id.")
        if field_errors:
            errors[name] = field_errors
        else:
            cleaned[name] = value.lower() if name == "event_id" else value
    return cleaned, errors


def handle_feedback(state, request, record):
    settings = state.settings
    authorizations = request.headers.get_all("Authorization") or []
    dsns = [value[4:] for value in authorizations if value[:4].lower() == "dsn "]
    if not dsns:
        raise BadRequest(401, "Authentication credentials were not provided.")
    record["dsn"] = dsns[0]
    parsed = parse_dsn(dsns[0])
    if parsed is None or parsed[0] != settings.public_key:
        raise BadRequest(401, "Invalid dsn")
    if (request.match.group("organization") != settings.organization_slug
            or request.match.group("project") != settings.project_slug):
        raise BadRequest(404, "The requested resource does not exist")
    if parsed[1] != settings.project_id:
        raise BadRequest(401, "Invalid dsn")

    form = _feedback_form(request, record)
    record["form"] = form
    cleaned, errors = validate_feedback(form)
    if errors:
        raise BadRequest(400, errors)
    return Answer(200, state.save_feedback(cleaned))


# ==================================================================================================
# HTTP


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers
        self.body = body
        self.parts = []
        self.match = None
        self.media_type, self.content_params = parse_header_value(headers.get("Content-Type"))
        # Clients that go through a proxy send the absolute form; the address then names the
        # original host, which may carry user information.
        split = urllib.parse.urlsplit(target)
        self.path = split.path if split.scheme else target.partition("?")[0]
        query = split.query if split.scheme else target.partition("?")[2]
        self.query = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))


class RequestHandler(BaseHTTPRequestHandler):
    # HTTP/1.1 so that clients which send "Expect: 100-continue" get their go-ahead.
    protocol_version = "HTTP/1.1"
    server_version = "KestrixCrashTestServer/1.0"
    # A client that stops sending in the middle of a body is dropped instead of holding a thread.
    timeout = 60

    def routes(self):
        prefix = re.escape(self.server.state.settings.path_prefix)
        return [
            ("minidump", re.compile(r"/%sapi/(?P<project>[^/]+)/minidump/?\Z" % prefix), handle_minidump),
            ("store", re.compile(r"/%sapi/(?P<project>[^/]+)/store/?\Z" % prefix), handle_store),
            ("feedback", re.compile(r"/api/0/projects/(?P<organization>[^/]+)/(?P<project>[^/]+)/user-feedback/\Z"),
             handle_feedback),
        ]

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_GET

    # ----------------------------------------------------------------------------------------------

    def handle_any(self):
        try:
            body = self.read_body()
        except BadRequest as error:
            self.close_connection = True
            self.send_answer(Answer(error.status, error.payload))
            return
        request = Request(self.command, self.path, self.headers, body)
        if request.path.startswith("/__"):
            self.send_answer(self.handle_control(request))
            return
        try:
            self.handle_endpoint(request)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            self.close_connection = True

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self.read_chunked()
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        if not length_text.strip().isdigit():
            raise BadRequest(400, "invalid content length")
        length = int(length_text)
        if length > MAX_BODY_BYTES:
            raise BadRequest(413, "request body too large")
        return self.rfile.read(length)

    def read_chunked(self):
        chunks, total = [], 0
        while True:
            size_line = self.rfile.readline(1024)
            try:
                size = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                raise BadRequest(400, "invalid chunked body")
            total += size
            if total > MAX_BODY_BYTES:
                raise BadRequest(413, "request body too large")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(self.rfile.read(size))
            self.rfile.readline(1024)

    def handle_control(self, request):
        state = self.server.state
        if request.path == "/__received":
            if request.method != "GET":
                return Answer(405, {"detail": 'Method "%s" not allowed.' % request.method})
            return Answer(200, state.received())
        if request.method != "POST":
            if request.path in ("/__reset", "/__control"):
                return Answer(405, {"detail": 'Method "%s" not allowed.' % request.method})
            return Answer(404, {"detail": "Not found."})
        if request.path == "/__reset":
            state.reset()
            return Answer(200, {"reset": True})
        if request.path == "/__control":
            try:
                changes = json.loads(request.body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return Answer(400, {"detail": "control body must be a JSON object"})
            problem = check_control(changes)
            if problem:
                return Answer(400, {"detail": problem})
            return Answer(200, state.control(changes))
        return Answer(404, {"detail": "Not found."})

    def handle_endpoint(self, request):
        state = self.server.state
        record = {
            "seq": None,
            "endpoint": "unknown",
            "method": request.method,
            "target": request.target,
            "path": request.path,
            "query": request.query,
            "headers": {},
            "contentType": request.media_type or None,
            "bodySize": len(request.body),
            "body": None,
            "parts": [],
            "event": None,
            "time": utc_now_text(),
        }
        for name, value in request.headers.items():
            name = name.lower()
            record["headers"][name] = record["headers"][name] + ", " + value if name in record["headers"] else value
        if not record["contentType"] or not record["contentType"].startswith("multipart/"):
            try:
                record["body"] = request.body.decode("utf-8")
            except UnicodeDecodeError:
                pass

        answer = Answer(404, {"detail": "Not found."})
        for endpoint, pattern, handler in self.routes():
            request.match = pattern.match(request.path)
            if request.match:
                record["endpoint"] = endpoint
                try:
                    if request.method != "POST":
                        raise BadRequest(405, 'Method "%s" not allowed.' % request.method)
                    answer = handler(state, request, record)
                except BadRequest as error:
                    answer = Answer(error.status, error.payload)
                break

        with state.lock:
            mode, delay_ms, nonjson_body = state.mode, state.delay_ms, state.nonjson_body
        record["status"] = answer.status
        record["response"] = answer.body.decode("utf-8")
        record["mode"] = mode
        state.add_record(record, request.body, request.parts)

        if mode == "silent":
            self.hold_until_dropped()
        elif mode == "nonjson":
            self.send_answer(Answer(200, nonjson_body, "text/html; charset=utf-8"))
        else:
            if mode == "slow" and state.stopping.wait(delay_ms / 1000.0):
                self.close_connection = True
                return
            self.send_answer(answer)

    def hold_until_dropped(self):
        """Never answers: returns once the client has closed its end or the server stops."""
        self.close_connection = True
        connection = self.connection
        while not self.server.state.stopping.is_set():
            readable, _, _ = select.select([connection], [], [], 0.1)
            if readable:
                try:
                    if not connection.recv(65536):
                        return
                except OSError:
                    return

    def send_answer(self, answer):
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        self.send_header("Content-Length", str(len(answer.body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(answer.body)


def check_control(changes):
    if not isinstance(changes, dict):
        return "control body must be a JSON object"
    unknown = set(changes) - {"mode", "delay_ms", "body", "body_base64"}
    if unknown:
        return "unknown control keys: %s" % ", ".join(sorted(unknown))
    if "mode" in changes and changes["mode"] not in MODES:
        return "mode must be one of: %s" % ", ".join(MODES)
    delay = changes.get("delay_ms", 0)
    if isinstance(delay, bool) or not isinstance(delay, int) or delay < 0:
        return "delay_ms must be a non-negative integer"
    if "body" in changes and not isinstance(changes["body"], str):
        return "body must be a string"
    if "body" in changes and "body_base64" in changes:
        return "give body or body_base64, not both"
    if "body_base64" in changes:
        try:
            base64.b64decode(changes["body_base64"], validate=True)
        except (TypeError, ValueError, binascii.Error):
            return "body_base64 must be base64 text"
    return None


class HttpServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state):
        self.state = state
        super().__init__(("127.0.0.1", port), RequestHandler)


# ==================================================================================================
# In-process use and the command line


class CrashTestServer:
    """The server on a thread of the calling process; also used by main()."""

    def __init__(self, port=0, record_dir=None, **settings):
        self._own_record_dir = record_dir is None
        self.record_dir = record_dir or tempfile.mkdtemp(prefix="kestrix-crash-server-")
        os.makedirs(self.record_dir, exist_ok=True)
        self.state = ServerState(Settings(**settings), self.record_dir)
        self.httpd = HttpServer(port, self.state)
        self.port = self.state.port = self.httpd.server_address[1]
        self.thread = None

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def dsn(self, key=None):
        settings = self.state.settings
        return "http://%s@127.0.0.1:%d/%s%s" % (key or settings.public_key, self.port,
                                                settings.path_prefix, settings.project_id)

    def start(self):
        # A short poll interval keeps stop() quick; tests start and stop many servers.
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), name="crash-test-server",
                                       daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.state.stopping.set()
        if self.thread is not None:
            self.httpd.shutdown()
            self.thread.join()
            self.thread = None
        self.httpd.server_close()
        if self._own_record_dir:
            shutil.rmtree(self.record_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def public_key_argument(text):
    if not HEX32.match(text):
        raise argparse.ArgumentTypeError("a public key is 32 lower-case hexadecimal digits")
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(description="Loopback stand-in for the crash-report server.")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--public-key", type=public_key_argument, default=DEFAULT_PUBLIC_KEY)
    parser.add_argument("--project-id", default=DEFAULT_PROJECT_ID)
    parser.add_argument("--organization-slug", default=DEFAULT_ORGANIZATION_SLUG)
    parser.add_argument("--project-slug", default=DEFAULT_PROJECT_SLUG)
    parser.add_argument("--path-prefix", default="", help="the DSN's path before the project id, e.g. a/b")
    parser.add_argument("--record-dir", help="where received requests are written (default: a temporary folder)")
    options = parser.parse_args(argv)

    server = CrashTestServer(port=options.port, record_dir=options.record_dir, public_key=options.public_key,
                             project_id=options.project_id, organization_slug=options.organization_slug,
                             project_slug=options.project_slug, path_prefix=options.path_prefix).start()
    finished = threading.Event()

    def finish(*_):
        finished.set()

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    print("LISTENING %d" % server.port, flush=True)

    # A test binary that dies cannot stop us; do not outlive the process that started us.
    parent = os.getppid()
    while not finished.wait(0.5):
        if os.getppid() != parent:
            break
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
