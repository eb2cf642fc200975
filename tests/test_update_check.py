"""AccessLog.get_version: the update server's version document, kept once a true answer arrived.

The module's `requests` is replaced by a thin wrapper that records what the
update check asked for and sends the same request to a real HTTP server on
127.0.0.1 (or to a port where nothing listens).
"""
import json
import socket
import threading
import time
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import pytest
import requests as real_requests

import accesslog
from accesslog import AccessLog

USER_AGENT = ("Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/65.0.3325.146 Safari/537.36")


class Server:
    """A local HTTP server whose next replies the test sets."""

    def __init__(self):
        self.status, self.body, self.content_type, self.delay = 200, b"{}", "application/json", 0.0
        self.seen = []  # (path, headers) per request
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.seen.append((self.path, dict(self.headers)))
                if server.delay:
                    time.sleep(server.delay)
                try:
                    self.send_response(server.status)
                    self.send_header("Content-Type", server.content_type)
                    self.send_header("Content-Length", str(len(server.body)))
                    self.end_headers()
                    self.wfile.write(server.body)
                except OSError:
                    pass  # the client gave up waiting

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def reply(self, body, status=200, content_type="application/json"):
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.status, self.content_type = status, content_type

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Wrapper:
    """Stands in for the `requests` module: records each get() and sends it on."""

    def __init__(self, port):
        self.port = port
        self.calls = []  # (url, keyword arguments)
        self.session = real_requests.Session()
        self.session.trust_env = False  # no proxy from the environment for 127.0.0.1

    def get(self, url, **kw):
        self.calls.append((url, kw))
        target = f"http://127.0.0.1:{self.port}{urlsplit(url).path}"
        return self.session.get(target, **kw)


@pytest.fixture(autouse=True)
def no_answer_yet():
    saved = AccessLog.__dict__["new_version"]
    AccessLog.new_version = None
    yield
    AccessLog.new_version = saved


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


@pytest.fixture
def wrapper(server, monkeypatch):
    w = Wrapper(server.port)
    monkeypatch.setattr(accesslog, "requests", w)
    return w


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_document_is_fetched_stored_and_returned(server, wrapper, capfd):
    doc = {"version": "2.4.1", "notes": ["faster"], "min_panel": 7}
    server.reply(doc)
    got = AccessLog.get_version()
    assert got == doc
    assert AccessLog.new_version is got

    [(url, kw)] = wrapper.calls
    parts = urlsplit(url)
    host = parts.hostname
    assert host and parts.scheme == "http" and parts.port is None
    assert url == f"http://{host}/quorrith/version.json"
    assert kw == {"headers": {"Host": host, "User-Agent": USER_AGENT}, "timeout": 3}
    [(path, headers)] = server.seen
    assert path == "/quorrith/version.json"
    assert headers["Host"] == host and headers["User-Agent"] == USER_AGENT
    assert capfd.readouterr() == ("", "")


def test_no_request_once_a_true_answer_is_stored(server, wrapper):
    server.reply({"version": "1.0"})
    first = AccessLog.get_version()
    server.reply({"version": "9.9"})
    for _ in range(3):
        assert AccessLog.get_version() is first
    assert len(wrapper.calls) == 1 and len(server.seen) == 1


def test_stored_true_value_is_returned_without_asking(wrapper):
    AccessLog.new_version = stored = ["any", "true", "value"]
    assert AccessLog.get_version() is stored
    assert wrapper.calls == []


@pytest.mark.parametrize("doc", [{}, [], "", 0, False, None], ids=repr)
def test_false_answer_is_stored_but_asked_again(server, wrapper, doc):
    server.reply(doc)
    assert AccessLog.get_version() == doc
    assert AccessLog.new_version == doc and type(AccessLog.new_version) is type(doc)
    server.reply({"version": "2.0"})
    assert AccessLog.get_version() == {"version": "2.0"}
    assert len(wrapper.calls) == 2


@pytest.mark.parametrize("status", [404, 500, 503])
def test_error_status_with_json_body_is_accepted(server, wrapper, status):
    server.reply({"version": "3.0", "status": "maintenance"}, status=status)
    assert AccessLog.get_version() == {"version": "3.0", "status": "maintenance"}
    assert AccessLog.new_version == {"version": "3.0", "status": "maintenance"}


@pytest.mark.parametrize("old", [None, {}, 0], ids=repr)
def test_html_body_leaves_the_old_value(server, wrapper, capfd, old):
    AccessLog.new_version = old
    server.reply(b"<html><body>502 Bad Gateway</body></html>", status=502, content_type="text/html")
    assert AccessLog.get_version() is old
    assert AccessLog.new_version is old
    assert len(wrapper.calls) == 1
    assert capfd.readouterr() == ("", "")


def test_slow_server_gives_none_without_output(server, wrapper, capfd):
    server.delay = 3.5
    server.reply({"version": "late"})
    assert AccessLog.get_version() is None
    assert AccessLog.new_version is None
    assert wrapper.calls[0][1]["timeout"] == 3
    assert capfd.readouterr() == ("", "")


def test_refused_connection_gives_none_without_output_and_asks_again(monkeypatch, capfd):
    w = Wrapper(free_port())
    monkeypatch.setattr(accesslog, "requests", w)
    assert AccessLog.get_version() is None
    assert AccessLog.get_version() is None
    assert len(w.calls) == 2
    assert capfd.readouterr() == ("", "")


def test_failure_to_build_the_request_is_silent(monkeypatch, capfd):
    monkeypatch.setattr(accesslog, "requests", types.SimpleNamespace())  # no get()
    assert AccessLog.get_version() is None
    monkeypatch.delattr(accesslog, "requests")
    assert AccessLog.get_version() is None
    assert capfd.readouterr() == ("", "")


def test_document_is_stored_on_the_class_called_on(server, wrapper):
    class Plugin(AccessLog):
        pass

    server.reply({"version": "5"})
    assert Plugin.get_version() == {"version": "5"}
    assert Plugin.__dict__["new_version"] == {"version": "5"}
    assert AccessLog.new_version is None


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_interruptions_are_not_swallowed(monkeypatch, interruption):
    def get(url, **kw):
        raise interruption()

    monkeypatch.setattr(accesslog, "requests", types.SimpleNamespace(get=get))
    with pytest.raises(interruption):
        AccessLog.get_version()
    assert AccessLog.new_version is None
