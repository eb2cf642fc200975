import copy
import itertools
import json
import pathlib
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import pytest

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"


def pytest_addoption(parser):
    parser.addoption("--long", action="store_true", default=False,
                     help="run the long differential and fuzzing runs")


@pytest.fixture
def long_run(request):
    return request.config.getoption("--long")


def line(ip="1.2.3.4", when="07/Dec/2026:03:51:45 +0000", request="GET / HTTP/1.1",
         status="200", size="612", refer="-", agent="curl/7.1"):
    """One combined-format log line (without line end)."""
    return f'{ip} - - [{when}] "{request}" {status} {size} "{refer}" "{agent}"'


@pytest.fixture
def write_log(tmp_path):
    """Writes lines to a log file and returns its path."""
    def write(lines, name="access.log", newline="\n", encoding="utf-8"):
        p = tmp_path / name
        p.write_bytes(newline.join(lines).encode(encoding) + newline.encode(encoding))
        return str(p)
    return write


def _file_writer(tmp_path, stem, suffix):
    numbers = itertools.count(1)

    def write(content):
        p = tmp_path / f"{stem}{next(numbers)}{suffix}"
        p.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return str(p)
    return write


@pytest.fixture
def list_file(tmp_path):
    """Writes bytes (or text, as UTF-8) to a new list file and returns its path."""
    return _file_writer(tmp_path, "list", ".txt")


@pytest.fixture
def rule_file(tmp_path):
    """Writes bytes (or text, as UTF-8) to a new rule file and returns its path."""
    return _file_writer(tmp_path, "rules", ".json")


def members(s):
    """The four members of an address set (IPv4 addresses, IPv4 ranges, IPv6 addresses, IPv6
    ranges), copied deeply: a value taken before a call compares with one taken after it."""
    d = vars(s)
    return copy.deepcopy((d["_cIP__dict"], d["_cIP__list"], d["_cIP__dict6"], d["_cIP__list6"]))


# The firewall lists that the address ranking reads from fixed paths: the reader of each, its
# path, and the name of the file that stands for it in a test's temporary folder.
FIREWALL_LISTS = [
    ("readIpListTxt", "/www/server/nginx/ostrel/conf/ipwhites.txt", "ipwhites.txt"),
    ("readIpListTxt", "/www/server/nginx/ostrel/conf/ipzhizhu.txt", "ipzhizhu.txt"),
    ("readIpListTxt", "/www/server/nginx/ostrel/conf/ipblacks.txt", "ipblacks.txt"),
    ("dazevJson", "/www/server/dazev/rule/ip_white.json", "ip_white.json"),
    ("dazevJson", "/www/server/dazev/rule/ip_black.json", "ip_black.json"),
]


class Lists:
    """The five firewall list files in a temporary folder, and what the readers were asked for."""

    def __init__(self, root):
        self.root = root
        self.local = {path: str(root / name) for _, path, name in FIREWALL_LISTS}
        self.asked = []  # (reader, fixed path), in the order asked
        self.record = True

    def write(self, name, content):
        """Writes one of the files: text as UTF-8, bytes as they are, anything else as JSON."""
        p = self.root / name
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
        return str(p)


@pytest.fixture
def lists(tmp_path, monkeypatch):
    """The module's list readers, asked for a fixed firewall-list path, read the file that stands
    for it in tmp_path/lists (none is there until written with `lists.write`) and record the
    request: what exists under the fixed paths on this host plays no part."""
    import accesslog
    state = Lists(tmp_path / "lists")
    state.root.mkdir()

    def wrap(name):
        real = getattr(accesslog, name)

        def reader(path, *args, **kw):
            if state.record:
                state.asked.append((name, path))
            return real(state.local[path], *args, **kw)
        return reader

    for name in ("readIpListTxt", "dazevJson"):
        monkeypatch.setattr(accesslog, name, wrap(name))
    return state


class LocalServer:
    """An HTTP server on 127.0.0.1 whose replies the test sets; with `record`, the path and
    headers of each request go to `seen`; with `keep_alive`, one connection serves every
    request of a client that keeps it."""

    def __init__(self, keep_alive=False, record=True):
        self.status, self.body, self.content_type, self.delay = 200, b"{}", "application/json", 0.0
        self.seen = []  # (path, headers) per request
        server = self

        class Handler(BaseHTTPRequestHandler):
            if keep_alive:
                protocol_version = "HTTP/1.1"
                disable_nagle_algorithm = True

            def do_GET(self):
                if record:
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


class RequestsToLocal:
    """Stands in for the `requests` module: sends each get() to the same path on 127.0.0.1:port
    and counts it; with `record`, the URL and keyword arguments of each go to `calls`."""

    def __init__(self, port, record=True):
        import requests
        self.port, self.record = port, record
        self.count, self.calls = 0, []  # calls: (url, keyword arguments)
        self.session = requests.Session()
        self.session.trust_env = False  # no proxy from the environment for 127.0.0.1

    def get(self, url, **kw):
        self.count += 1
        if self.record:
            self.calls.append((url, kw))
        return self.session.get(f"http://127.0.0.1:{self.port}{urlsplit(url).path}", **kw)
