"""AccessLog.get_version: the update server's version document, kept once a true answer arrived.

The module's `requests` is replaced by a thin wrapper that records what the
update check asked for and sends the same request to a real HTTP server on
127.0.0.1 (or to a port where nothing listens).
"""
import socket
import types
from urllib.parse import urlsplit

import pytest

import accesslog
from accesslog import AccessLog
from conftest import LocalServer, RequestsToLocal

USER_AGENT = ("Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/65.0.3325.146 Safari/537.36")


@pytest.fixture(autouse=True)
def no_answer_yet():
    saved = AccessLog.__dict__["new_version"]
    AccessLog.new_version = None
    yield
    AccessLog.new_version = saved


@pytest.fixture
def server():
    s = LocalServer()
    yield s
    s.close()


@pytest.fixture
def wrapper(server, monkeypatch):
    w = RequestsToLocal(server.port)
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
    w = RequestsToLocal(free_port())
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
