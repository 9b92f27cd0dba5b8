"""Tests of the crash-report test server over real HTTP on loopback.

Run: python3 -m unittest discover -s crash_test_server -v
"""

import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server  # noqa: E402

KEY = "0123456789abcdef0123456789abcdef"
OTHER_KEY = "fedcba9876543210fedcba9876543210"
PROJECT = "26"
MINIDUMP_BYTES = b"MDMP\x93\xa7\x00\x00" + bytes(range(256)) + b"\r\n--not-a-boundary\r\n"
EVENT_ID = "9f0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d"
FEEDBACK_PATH = "/api/0/projects/marvane/kestrix/user-feedback/"
STORE_PATH = "/api/26/store/"
WAIT_LIMIT_S = 10.0

# Never route loopback test traffic through a proxy from the environment.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def request(base_url, path, body=None, headers=None, method="POST", timeout=WAIT_LIMIT_S, raw=False):
    """Returns (status, content type, body text, or bytes when raw); error statuses are answers too."""
    req = urllib.request.Request(base_url + path, data=body, headers=headers or {}, method=method)
    decode = (lambda data: data) if raw else (lambda data: data.decode("utf-8"))
    try:
        with _opener.open(req, timeout=timeout) as response:
            return response.status, response.headers.get("Content-Type"), decode(response.read())
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), decode(error.read())


def juce_multipart(fields, files, boundary="7c1e3a9b5d2f4e60"):
    """The layout juce::URL gives a POST with parameters and uploaded files."""
    body = b"--" + boundary.encode()
    for name, value in fields:
        body += b'\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n--%s' % (
            name.encode(), value.encode(), boundary.encode())
    for name, filename, data in files:
        body += (b'\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                 b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n"
                 % (name.encode(), filename.encode()))
        body += data + b"\r\n--" + boundary.encode()
    body += b"--\r\n"
    return body, "multipart/form-data; boundary=" + boundary


def native_multipart(parts, boundary="0f8e2d4c-6b1a-4e3f-9d2c-5a7b8c9d0e1f-boundary-"):
    """The sentry client's own layout: no blanks, lower-case names, quoted boundary, nothing
    after the closing delimiter."""
    body = b""
    for content_type, name, filename, data in parts:
        body += b"--%s\r\ncontent-type:%s\r\ncontent-disposition:form-data;name=\"%s\";filename=\"%s\"\r\n\r\n" % (
            boundary.encode(), content_type.encode(), name.encode(), filename.encode())
        body += data + b"\r\n"
    body += b"--%s--" % boundary.encode()
    return body, 'multipart/form-data;boundary="%s"' % boundary


def event_json(**overrides):
    event = {"event_id": EVENT_ID, "timestamp": "2026-01-02T03:04:05Z", "level": "fatal",
             "platform": "native", "transaction": "CRASH!"}
    event.update(overrides)
    return json.dumps(event)


def store_headers(key=KEY, version="7"):
    return {"x-sentry-auth": "Sentry sentry_key=%s, sentry_version=%s, sentry_client=sentry-native/0.1.4"
                             % (key, version),
            "content-type": "application/json"}


class ServerTestCase(unittest.TestCase):
    def setUp(self):
        self.record_dir = tempfile.mkdtemp(prefix="crash-server-test-")
        self.server = server.CrashTestServer(record_dir=self.record_dir, public_key=KEY, project_id=PROJECT).start()
        self.addCleanup(self.server.stop)
        self.addCleanup(shutil.rmtree, self.record_dir, True)
        self.dsn = self.server.dsn()

    def post(self, path, body=None, headers=None, **kwargs):
        return request(self.server.base_url, path, body, headers, **kwargs)

    def received(self):
        status, _, body = request(self.server.base_url, "/__received", method="GET")
        self.assertEqual(status, 200)
        return json.loads(body)

    def control(self, **changes):
        return self.post("/__control", json.dumps(changes).encode(), {"Content-Type": "application/json"})

    def upload_minidump(self, fields=None, files=None, key=KEY, project=PROJECT, **kwargs):
        fields = [("sentry", event_json())] if fields is None else fields
        files = [("upload_file_minidump", "upload_file_minidump", MINIDUMP_BYTES)] if files is None else files
        body, content_type = juce_multipart(fields, files)
        query = "" if key is None else "?sentry_key=" + key
        return self.post("/api/%s/minidump/%s" % (project, query), body, {"Content-Type": content_type}, **kwargs)

    def send_feedback(self, event_id=EVENT_ID.replace("-", ""), name="Ann Example", email="ann@example.com",
                      comments="It crashed when I pressed play.", dsn=None, path=FEEDBACK_PATH):
        form = urllib.parse.urlencode([("event_id", event_id), ("name", name), ("email", email),
                                       ("comments", comments)]).encode()
        return self.post(path, form, {"Authorization": "DSN " + (dsn or self.dsn),
                                      "Content-Type": "application/x-www-form-urlencoded"})

    def assertJsonAnswer(self, answer, status, payload):
        self.assertEqual((answer[0], json.loads(answer[2])), (status, payload))
        self.assertEqual(answer[1], "application/json")


# ==================================================================================================


class MinidumpEndpointTest(ServerTestCase):
    def test_upload_with_attachment_answers_the_event_id_and_keeps_every_part(self):
        log = "first line\r\nAttaching: /tmp/kestrix.log\r\n".encode()
        status, content_type, body = self.upload_minidump(
            files=[("upload_file_minidump", "upload_file_minidump", MINIDUMP_BYTES),
                   ("Kestrix_2026-01-02.log", "Kestrix_2026-01-02.log", log)])

        self.assertEqual((status, content_type, body), (200, "text/plain", EVENT_ID))
        [record] = self.received()
        self.assertEqual(record["endpoint"], "minidump")
        self.assertEqual(record["query"], {"sentry_key": KEY})
        self.assertEqual([(p["name"], p["filename"]) for p in record["parts"]],
                         [("sentry", None), ("upload_file_minidump", "upload_file_minidump"),
                          ("Kestrix_2026-01-02.log", "Kestrix_2026-01-02.log")])
        self.assertEqual(record["event"]["transaction"], "CRASH!")
        for part, expected in zip(record["parts"][1:], (MINIDUMP_BYTES, log)):
            self.assertEqual(part["size"], len(expected))
            self.assertEqual(part["contentType"], "application/octet-stream")
            with open(part["path"], "rb") as saved:
                self.assertEqual(saved.read(), expected)
        with open(os.path.join(record["recordPath"], "request.json"), encoding="utf-8") as saved:
            self.assertEqual(json.load(saved), record)

    def test_event_without_an_id_gets_a_new_one(self):
        status, _, body = self.upload_minidump(fields=[("sentry", json.dumps({"level": "fatal"}))])
        self.assertEqual(status, 200)
        self.assertEqual(str(uuid.UUID(body)), body)

    def test_rejections(self):
        good_event = ("sentry", event_json())
        cases = [
            ("no key", dict(key=None), 401, "missing authorization information"),
            ("malformed key", dict(key="ABC"), 401, "invalid public key"),
            ("other key", dict(key=OTHER_KEY), 403, "unknown public key"),
            ("other project", dict(project="27"), 403, "project id does not match the public key"),
            ("no minidump", dict(files=[]), 400, "missing minidump"),
            ("minidump as a text field", dict(fields=[good_event, ("upload_file_minidump", "MDMP")], files=[]),
             400, "missing minidump"),
            ("not a minidump", dict(files=[("upload_file_minidump", "upload_file_minidump", b"hello")]),
             400, "invalid minidump"),
            ("no event", dict(fields=[]), 400, 'missing event JSON in the "sentry" field'),
            ("event not JSON", dict(fields=[("sentry", "{level: fatal")]), 400,
             'invalid event JSON in the "sentry" field'),
            ("event not an object", dict(fields=[("sentry", "[1, 2]")]), 400,
             'invalid event JSON in the "sentry" field'),
            ("event id not a UUID", dict(fields=[("sentry", event_json(event_id="crash-1"))]), 400,
             "invalid event id"),
        ]
        for name, arguments, status, detail in cases:
            with self.subTest(name):
                self.assertJsonAnswer(self.upload_minidump(**arguments), status, {"detail": detail})
        self.assertEqual(len(self.received()), len(cases))

    def test_wrong_method_and_content_type(self):
        path = "/api/26/minidump/?sentry_key=" + KEY
        self.assertJsonAnswer(self.post(path, method="GET"), 405, {"detail": 'Method "GET" not allowed.'})
        self.assertJsonAnswer(self.post(path, b"{}", {"Content-Type": "application/json"}), 415,
                              {"detail": "expected multipart/form-data"})
        body, content_type = juce_multipart([("sentry", event_json())], [])
        self.assertJsonAnswer(self.post(path, body[:-8], {"Content-Type": content_type}), 400,
                              {"detail": "invalid multipart data"})

    def test_path_prefix_of_the_dsn(self):
        prefixed = server.CrashTestServer(public_key=KEY, project_id=PROJECT, path_prefix="a/b").start()
        self.addCleanup(prefixed.stop)
        self.assertTrue(prefixed.dsn().endswith("/a/b/26"))
        body, content_type = juce_multipart([("sentry", event_json())],
                                            [("upload_file_minidump", "upload_file_minidump", MINIDUMP_BYTES)])
        for path, status in (("/a/b/api/26/minidump/?sentry_key=" + KEY, 200),
                             ("/api/26/minidump/?sentry_key=" + KEY, 404)):
            with self.subTest(path):
                self.assertEqual(request(prefixed.base_url, path, body, {"Content-Type": content_type})[0], status)

    def test_chunked_upload(self):
        body, content_type = juce_multipart([("sentry", event_json())],
                                            [("upload_file_minidump", "upload_file_minidump", MINIDUMP_BYTES)])
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT_LIMIT_S)
        self.addCleanup(connection.close)
        connection.request("POST", "/api/26/minidump/?sentry_key=" + KEY, body=iter([body[:100], body[100:]]),
                           headers={"Content-Type": content_type}, encode_chunked=True)
        response = connection.getresponse()
        self.assertEqual((response.status, response.read().decode()), (200, EVENT_ID))

    def test_client_waiting_for_continue_gets_it(self):
        # curl asks before it sends a large body; an unanswered "Expect" stalls its upload.
        body, content_type = juce_multipart([("sentry", event_json())],
                                            [("upload_file_minidump", "upload_file_minidump", MINIDUMP_BYTES)])
        head = ("POST /api/26/minidump/?sentry_key=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\n"
                "Content-Length: %d\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"
                % (KEY, content_type, len(body)))
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_LIMIT_S) as connection:
            connection.sendall(head.encode())
            interim = b""
            while b"\r\n\r\n" not in interim:
                interim += connection.recv(1)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 "), interim)
            connection.sendall(body)
            reply = b""
            while True:
                data = connection.recv(4096)
                if not data:
                    break
                reply += data
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply)
        self.assertTrue(reply.endswith(EVENT_ID.encode()), reply)


# ==================================================================================================


class FeedbackEndpointTest(ServerTestCase):
    def test_answers_carry_text_as_utf8(self):
        comments = "Pl\u00e4y \U0001f3b9"
        status, _, body = self.send_feedback(comments=comments)
        self.assertEqual(status, 200)
        self.assertIn(comments, body)
        self.assertEqual(json.loads(body)["comments"], comments)

    def test_feedback_on_an_uploaded_event_names_its_issue(self):
        self.assertEqual(self.upload_minidump()[0], 200)
        status, _, body = self.send_feedback()

        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(answer["issue"]["shortId"], "KESTRIX-1")
        self.assertEqual(answer["issue"]["title"], "CRASH!")
        self.assertEqual(answer["issue"]["level"], "fatal")
        self.assertEqual((answer["eventID"], answer["name"], answer["email"], answer["comments"]),
                         (EVENT_ID.replace("-", ""), "Ann Example", "ann@example.com",
                          "It crashed when I pressed play."))
        record = self.received()[-1]
        self.assertEqual(record["endpoint"], "feedback")
        self.assertEqual([p["name"] for p in record["parts"]], ["event_id", "name", "email", "comments"])
        self.assertEqual(record["dsn"], self.dsn)

    def test_issues_are_numbered_per_event(self):
        other_event = str(uuid.uuid4())
        self.upload_minidump()
        self.upload_minidump(fields=[("sentry", event_json(event_id=other_event))])
        short_ids = [json.loads(self.send_feedback(event_id=event.replace("-", ""))[2])["issue"]["shortId"]
                     for event in (other_event, EVENT_ID)]
        self.assertEqual(short_ids, ["KESTRIX-2", "KESTRIX-1"])

    def test_feedback_on_an_unknown_event_is_kept_without_an_issue(self):
        status, _, body = self.send_feedback(event_id=uuid.uuid4().hex)
        self.assertEqual(status, 200)
        self.assertIsNone(json.loads(body)["issue"])

    def test_sending_again_updates_the_same_report(self):
        first = json.loads(self.send_feedback(comments="first")[2])
        second = json.loads(self.send_feedback(comments="second")[2])
        self.assertEqual((first["id"], second["id"], second["comments"]), ("1", "1", "second"))

    def test_field_errors(self):
        hyphenated = EVENT_ID
        cases = [
            ("empty name", dict(name=""), {"name": ["This field may not be blank."]}),
            ("blank name", dict(name="  \t"), {"name": ["This field may not be blank."]}),
            ("long name", dict(name="n" * 129), {"name": ["Ensure this field has no more than 128 characters."]}),
            ("empty e-mail", dict(email=""), {"email": ["This field may not be blank."]}),
            ("empty comments", dict(comments=""), {"comments": ["This field may not be blank."]}),
            ("all empty", dict(name="", email="", comments=""),
             {field: ["This field may not be blank."] for field in ("name", "email", "comments")}),
            ("empty event id", dict(event_id=""), {"event_id": ["This field may not be blank."]}),
            ("hyphenated event id", dict(event_id=hyphenated),
             {"event_id": ["Ensure this field has no more than 32 characters."]}),
            ("event id not hex", dict(event_id="z" * 32), {"event_id": ["Enter a valid event id."]}),
            ("JSON error as event id", dict(event_id='{"detail":"x"}'), {"event_id": ["Enter a valid event id."]}),
        ]
        for malformed in ("ann", "ann@", "@example.com", "ann@example", "ann example@example.com",
                          "ann@@example.com", "ann@exa mple.com", "ann.@example.com", "ann@-example.com"):
            cases.append(("e-mail " + malformed, dict(email=malformed), {"email": ["Enter a valid email address."]}))
        for name, fields, errors in cases:
            with self.subTest(name):
                self.assertJsonAnswer(self.send_feedback(**fields), 400, errors)

    def test_well_formed_addresses_are_accepted(self):
        for address in ("ann@example.com", "a.b+tag@sub.example.co.uk", "ann@localhost", "ann@[127.0.0.1]",
                        "ann@b\u00fccher.example", '"ann@home"@example.com'):
            with self.subTest(address):
                self.assertEqual(self.send_feedback(email=address)[0], 200)

    def test_missing_field(self):
        form = urllib.parse.urlencode([("event_id", uuid.uuid4().hex), ("name", "Ann"), ("comments", "x")]).encode()
        answer = self.post(FEEDBACK_PATH, form, {"Authorization": "DSN " + self.dsn,
                                                 "Content-Type": "application/x-www-form-urlencoded"})
        self.assertJsonAnswer(answer, 400, {"email": ["This field is required."]})

    def test_authorization_and_address(self):
        good = "DSN " + self.dsn
        cases = [
            ("no header", None, FEEDBACK_PATH, 401, "Authentication credentials were not provided."),
            ("basic credentials", "Basic " + KEY, FEEDBACK_PATH, 401, "Authentication credentials were not provided."),
            ("other key", "DSN " + self.server.dsn(OTHER_KEY), FEEDBACK_PATH, 401, "Invalid dsn"),
            ("other project", good[:-2] + "27", FEEDBACK_PATH, 401, "Invalid dsn"),
            ("not a DSN", "DSN hello", FEEDBACK_PATH, 401, "Invalid dsn"),
            ("other organisation", good, "/api/0/projects/acme/kestrix/user-feedback/", 404,
             "The requested resource does not exist"),
            ("other project slug", good, "/api/0/projects/marvane/other/user-feedback/", 404,
             "The requested resource does not exist"),
        ]
        form = urllib.parse.urlencode([("event_id", uuid.uuid4().hex), ("name", "Ann"),
                                       ("email", "ann@example.com"), ("comments", "x")]).encode()
        for name, authorization, path, status, detail in cases:
            with self.subTest(name):
                headers = {"Content-Type": "application/x-www-form-urlencoded"}
                if authorization:
                    headers["Authorization"] = authorization
                self.assertJsonAnswer(self.post(path, form, headers), status, {"detail": detail})

    def test_content_types(self):
        headers = {"Authorization": "DSN " + self.dsn}
        fields = {"event_id": uuid.uuid4().hex, "name": "Ann", "email": "ann@example.com", "comments": "x"}
        self.assertEqual(self.post(FEEDBACK_PATH, json.dumps(fields).encode(),
                                   dict(headers, **{"Content-Type": "application/json"}))[0], 200)
        self.assertJsonAnswer(self.post(FEEDBACK_PATH, b"x", dict(headers, **{"Content-Type": "text/plain"})),
                              415, {"detail": 'Unsupported media type "text/plain" in request.'})

    def test_request_through_a_proxy_setting_reaches_the_endpoint(self):
        # The feedback address carries the DSN's key as user information and no port; a client
        # pointed at this server as its HTTP proxy sends it in absolute form.
        form = urllib.parse.urlencode([("event_id", uuid.uuid4().hex), ("name", "Ann"),
                                       ("email", "ann@example.com"), ("comments", "x")])
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT_LIMIT_S)
        self.addCleanup(connection.close)
        connection.request("POST", "http://%s@127.0.0.1%s" % (KEY, FEEDBACK_PATH), body=form,
                           headers={"Authorization": "DSN " + self.dsn,
                                    "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(connection.getresponse().status, 200)
        self.assertEqual(self.received()[-1]["path"], FEEDBACK_PATH)


# ==================================================================================================


class StoreEndpointTest(ServerTestCase):
    def test_event_is_stored_and_answered_with_its_id(self):
        payload = event_json().encode()
        answer = self.post(STORE_PATH, payload, store_headers())
        self.assertJsonAnswer(answer, 200, {"id": EVENT_ID.replace("-", "")})
        [record] = self.received()
        self.assertEqual(record["auth"], {"sentry_key": KEY, "sentry_version": "7",
                                          "sentry_client": "sentry-native/0.1.4"})
        self.assertEqual((record["body"], record["bodySize"], record["headers"]["content-length"]),
                         (payload.decode(), len(payload), str(len(payload))))
        # An event that arrived through the store opens an issue like an uploaded crash.
        self.assertEqual(json.loads(self.send_feedback()[2])["issue"]["shortId"], "KESTRIX-1")

    def test_rejections(self):
        cases = [
            ("no auth", {"content-type": "application/json"}, event_json(), 401,
             "missing authorization information"),
            ("auth not sentry", dict(store_headers(), **{"x-sentry-auth": "Bearer " + KEY}), event_json(), 401,
             "bad x-sentry-auth header"),
            ("auth without key", dict(store_headers(), **{"x-sentry-auth": "Sentry sentry_version=7"}),
             event_json(), 401, "missing authorization information"),
            ("other key", store_headers(key=OTHER_KEY), event_json(), 403, "unknown public key"),
            ("future protocol", store_headers(version="8"), event_json(), 400, "unsupported protocol version"),
            ("text body", dict(store_headers(), **{"content-type": "text/plain"}), event_json(), 415,
             'unsupported content type "text/plain"; expected application/json'),
            ("not JSON", store_headers(), "{event", 400, "invalid event JSON"),
            ("JSON string", store_headers(), '"event"', 400, "invalid event JSON"),
            ("bad event id", store_headers(), event_json(event_id=42), 400, "invalid event id"),
        ]
        for name, headers, body, status, detail in cases:
            with self.subTest(name):
                self.assertJsonAnswer(self.post(STORE_PATH, body.encode(), headers), status, {"detail": detail})

    def test_multipart_from_the_client_is_refused_but_recorded(self):
        body, content_type = native_multipart([
            ("text/plain", "", "attachment.bin", b"first attachment"),
            ("application/x-minidump", "uploaded_file_minidump", "minidump.dmp", MINIDUMP_BYTES)])
        headers = dict(store_headers(), **{"content-type": content_type})
        self.assertEqual(self.post(STORE_PATH, body, headers)[0], 415)
        [record] = self.received()
        self.assertEqual([(p["name"], p["filename"], p["contentType"], p["size"]) for p in record["parts"]],
                         [("", "attachment.bin", "text/plain", 16),
                          ("uploaded_file_minidump", "minidump.dmp", "application/x-minidump",
                           len(MINIDUMP_BYTES))])
        with open(record["parts"][1]["path"], "rb") as saved:
            self.assertEqual(saved.read(), MINIDUMP_BYTES)


class UnknownPathTest(ServerTestCase):
    def test_unknown_paths_answer_404_and_are_recorded(self):
        for path in ("/", "/api/26/envelope/", "/api/0/projects/marvane/kestrix/user-feedback", "/__nothing"):
            with self.subTest(path):
                self.assertJsonAnswer(self.post(path, b"{}"), 404, {"detail": "Not found."})
        self.assertEqual([r["path"] for r in self.received()],
                         ["/", "/api/26/envelope/", "/api/0/projects/marvane/kestrix/user-feedback"])


# ==================================================================================================


class ControlTest(ServerTestCase):
    def wait_for_records(self, count):
        deadline = time.monotonic() + WAIT_LIMIT_S
        while time.monotonic() < deadline:
            records = self.received()
            if len(records) >= count:
                return records
            time.sleep(0.02)
        self.fail("server did not record %d requests" % count)

    def test_slow_answers_after_the_delay(self):
        self.control(mode="slow", delay_ms=400)
        started = time.monotonic()
        status, _, body = self.upload_minidump()
        self.assertGreaterEqual(time.monotonic() - started, 0.35)
        self.assertEqual((status, body), (200, EVENT_ID))

    def test_nonjson_answers_200_with_html_on_every_endpoint(self):
        self.assertEqual(self.control(mode="nonjson")[0], 200)
        answers = [self.upload_minidump(key=OTHER_KEY), self.send_feedback(name=""),
                   self.post(STORE_PATH, event_json().encode(), store_headers())]
        for status, content_type, body in answers:
            self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
            self.assertRaises(ValueError, json.loads, body)
        # The requests are still judged as usual.
        self.assertEqual([(r["status"], r["mode"]) for r in self.received()],
                         [(403, "nonjson"), (400, "nonjson"), (200, "nonjson")])
        self.control(body="Bad Gateway")
        self.assertEqual(self.upload_minidump()[2], "Bad Gateway")

    def test_nonjson_body_may_be_any_bytes(self):
        body = bytes(range(256)) * 3
        self.control(mode="nonjson", body_base64=base64.b64encode(body).decode())
        status, _, answer = self.post(FEEDBACK_PATH, b"", raw=True)
        self.assertEqual((status, answer), (200, body))

    def test_silent_never_answers(self):
        self.control(mode="silent")
        with self.assertRaises((socket.timeout, TimeoutError, urllib.error.URLError)):
            self.upload_minidump(timeout=0.5)
        [record] = self.wait_for_records(1)
        self.assertEqual((record["endpoint"], record["status"], record["mode"]), ("minidump", 200, "silent"))
        # Control requests are answered whatever the mode.
        self.assertEqual(self.control(mode="normal")[0], 200)
        self.assertEqual(self.upload_minidump()[0], 200)

    def test_silent_connection_ends_when_the_server_stops(self):
        self.control(mode="silent")
        outcome = []

        def client():
            try:
                outcome.append(self.send_feedback())
            except Exception as error:  # the connection is closed without an answer
                outcome.append(error)

        thread = threading.Thread(target=client)
        thread.start()
        self.wait_for_records(1)
        self.server.stop()
        thread.join(WAIT_LIMIT_S)
        self.assertFalse(thread.is_alive())
        self.assertIsInstance(outcome[0], (http.client.RemoteDisconnected, ConnectionError, urllib.error.URLError))

    def test_reset_forgets_everything(self):
        self.upload_minidump()
        self.control(mode="silent")
        folder = self.received()[0]["recordPath"]
        self.assertJsonAnswer(self.post("/__reset"), 200, {"reset": True})
        self.assertEqual(self.received(), [])
        self.assertFalse(os.path.exists(folder))
        # Mode is back to normal and the uploaded event is no longer known.
        self.assertIsNone(json.loads(self.send_feedback()[2])["issue"])
        self.assertEqual(self.received()[0]["seq"], 1)

    def test_bad_control_requests(self):
        cases = [
            ("unknown mode", b'{"mode": "fast"}', "mode must be one of: normal, slow, nonjson, silent"),
            ("negative delay", b'{"mode": "slow", "delay_ms": -1}', "delay_ms must be a non-negative integer"),
            ("delay as text", b'{"delay_ms": "100"}', "delay_ms must be a non-negative integer"),
            ("unknown key", b'{"mode": "slow", "speed": 1}', "unknown control keys: speed"),
            ("not JSON", b"slow", "control body must be a JSON object"),
            ("JSON list", b'["slow"]', "control body must be a JSON object"),
            ("base64 and text", b'{"body": "a", "body_base64": "YQ=="}', "give body or body_base64, not both"),
            ("not base64", b'{"body_base64": "a?"}', "body_base64 must be base64 text"),
            ("base64 as number", b'{"body_base64": 1}', "body_base64 must be base64 text"),
        ]
        for name, body, detail in cases:
            with self.subTest(name):
                self.assertJsonAnswer(self.post("/__control", body), 400, {"detail": detail})
        self.assertJsonAnswer(self.control(mode="slow", delay_ms=5), 200,
                              {"mode": "slow", "delay_ms": 5, "body": server.DEFAULT_NONJSON_BODY.decode(),
                               "body_base64": base64.b64encode(server.DEFAULT_NONJSON_BODY).decode()})


# ==================================================================================================


class CommandLineTest(unittest.TestCase):
    def test_child_process_announces_its_port_and_writes_records(self):
        record_dir = tempfile.mkdtemp(prefix="crash-server-cli-")
        self.addCleanup(shutil.rmtree, record_dir, True)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
        process = subprocess.Popen([sys.executable, script, "--port", "0", "--public-key", KEY,
                                    "--project-id", PROJECT, "--record-dir", record_dir],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.wait, WAIT_LIMIT_S)
        self.addCleanup(process.stdout.close)
        try:
            line = process.stdout.readline()
            self.assertRegex(line, r"^LISTENING [1-9][0-9]*\n$")
            base_url = "http://127.0.0.1:" + line.split()[1]
            self.assertEqual(request(base_url, STORE_PATH, event_json().encode(), store_headers())[0], 200)
            [folder] = os.listdir(record_dir)
            self.assertEqual(folder, "0001-store")
            with open(os.path.join(record_dir, folder, "request.json"), encoding="utf-8") as saved:
                self.assertEqual(json.load(saved)["auth"]["sentry_key"], KEY)
        finally:
            process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(WAIT_LIMIT_S), 0)
        self.assertTrue(os.path.isdir(record_dir))

    def test_rejects_a_malformed_public_key(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
        result = subprocess.run([sys.executable, script, "--public-key", "ABC"], capture_output=True, text=True,
                                timeout=WAIT_LIMIT_S)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
