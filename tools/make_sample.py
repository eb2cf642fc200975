#!/usr/bin/env python3
"""Makes sample_access.log with a real nginx.

Starts nginx on 127.0.0.1 and [::1] with a small configuration in a temporary
prefix (combined log format, four server blocks), sends it a fixed, seeded mix
of requests from several client addresses on the loopback network (the client
socket is bound to 127.0.0.x, or to ::1), stops it and keeps the access log it
wrote.

    python3 tools/make_sample.py [--out src/accesslog_report/data/sample_access.log] [--requests 3000] [--seconds 90]

What the mix holds: pages, static files and downloads from browsers and
crawlers; GET, POST, HEAD, PUT and conditional and range requests; answers from
200 to 503 (the error answers come from `return` directives); query strings;
missing, empty, quoted, non-ASCII and very long user agents; clients behind a
trusted proxy whose address nginx takes from X-Forwarded-For (documentation
address ranges); IPv6 clients, on ::1 itself and behind a trusted proxy on ::1
(documentation addresses 2001:db8::/32 and an IPv4-mapped one, taken from
X-Forwarded-For); and a few malformed requests written on raw sockets (a TLS
hello on the plain port, a bare request line, an unknown protocol version, an
oversized request line). Requests are spread over the given number of seconds
so that the visit times differ.

Where the machine has no IPv6 loopback, the IPv6 clients reach the IPv4 proxy
server instead, still with their addresses in X-Forwarded-For (a note says so).

Needs nginx. When it is missing and this runs as root on a system with
apt-get, it runs `apt-get update && apt-get install -y nginx`.
"""
from __future__ import annotations

import argparse
import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

BROWSERS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.43 Mobile Safari/537.36",
]
GOOGLEBOT = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"
BINGBOT = "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)"
BAIDUSPIDER = "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)"
SITE = "http://www.example.test"

PAGES = ["/", "/index.html", "/about.html", "/docs/", "/docs/install.html", "/docs/usage.html",
         "/blog/", "/blog/2026/release-notes.html", "/contact.html", "/new-page"]
ASSETS = ["/static/app.js", "/static/style.css", "/images/logo.png", "/favicon.ico"]
QUERIES = ["/search?q=nginx+logs", "/search?q=caf%C3%A9&page=2", "/index.html?utm_source=news",
           "/blog/?page=3", "/docs/usage.html?lang=en#options", "/search?q=%22quoted%22",
           "/api/items?limit=50&offset=100", "/api/items?sort=-date"]
PROBES = ["/wp-login.php", "/.env", "/phpmyadmin/", "/admin", "/admin/config.php",
          "/cgi-bin/test.cgi", "/.git/config", "/xmlrpc.php", "/server-status", "/backup.zip",
          "/vendor/phpunit/src/Util/PHP/eval-stdin.php", "/old-page", "/gone"]


def nginx_binary() -> str:
    found = shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx", "/usr/local/sbin/nginx") if os.access(p, os.X_OK)), None)
    if found:
        return found
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print("nginx is missing; installing it with apt-get", file=sys.stderr)
        subprocess.run("apt-get update && apt-get install -y nginx", shell=True, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        found = shutil.which("nginx") or "/usr/sbin/nginx"
        if os.access(found, os.X_OK):
            return found
    sys.exit("make_sample: nginx is not installed (apt-get install nginx)")


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def has_ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# The address each server listens on.
HOSTS = {"site": "127.0.0.1", "proxied": "127.0.0.1", "drop": "127.0.0.1", "v6": "::1"}


def write(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_site(root: str, rng: random.Random) -> None:
    def page(title: str, size: int) -> bytes:
        text = f"<!doctype html><title>{title}</title><h1>{title}</h1>\n"
        filler = "<p>" + "lorem ipsum dolor sit amet " * 8 + "</p>\n"
        return (text + filler * max(size // len(filler), 1)).encode()

    for p, size in [("index.html", 2400), ("about.html", 5200), ("contact.html", 1300),
                    ("docs/index.html", 3100), ("docs/install.html", 9800),
                    ("docs/usage.html", 14500), ("blog/index.html", 7300),
                    ("blog/2026/release-notes.html", 11200), ("404.html", 600)]:
        write(os.path.join(root, p), page(p, size))
    write(os.path.join(root, "robots.txt"), b"User-agent: *\nDisallow: /admin\n")
    write(os.path.join(root, "static/app.js"), b"/* app */\n" + b"var x = 1;\n" * 5600)
    write(os.path.join(root, "static/style.css"), b"body { margin: 0 }\n" * 420)
    write(os.path.join(root, "images/logo.png"), rng.randbytes(128 * 1024))
    write(os.path.join(root, "favicon.ico"), rng.randbytes(1150))
    write(os.path.join(root, "downloads/release-1.4.2.tar.gz"), rng.randbytes(3 * 1024 * 1024 + 17))


def config(prefix: str, ports: dict) -> str:
    v6 = f"""
    # The site over IPv6 on [::1]: clients on ::1 itself, and clients behind a
    # trusted proxy on ::1 whose address comes from X-Forwarded-For.
    server {{
        listen [::1]:{ports['v6']};
        server_name v6.example.test;
        root {os.path.join(prefix, "html")};
        index index.html;
        set_real_ip_from ::1;
        real_ip_header X-Forwarded-For;
        location / {{ try_files $uri $uri/ =404; }}
        location = /login {{
            if ($request_method = POST) {{ return 302 /account; }}
            return 200 "login form\\n";
        }}
        location = /account {{ return 200 "your account\\n"; }}
        location /admin {{ return 403; }}
    }}
""" if "v6" in ports else ""
    root = os.path.join(prefix, "html")
    temp = "\n".join(f"    {d}_temp_path {prefix}/tmp/{d};"
                     for d in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    types {{
        text/html html; text/css css; text/plain txt; application/javascript js;
        image/png png; image/x-icon ico; application/gzip gz;
    }}
    default_type application/octet-stream;
{temp}
    access_log {prefix}/logs/access.log combined;
    server_tokens off;
    if_modified_since before;
    large_client_header_buffers 2 1k;

    # The site, reached directly by its clients.
    server {{
        listen 127.0.0.1:{ports['site']};
        server_name www.example.test;
        root {root};
        index index.html;
        error_page 404 /404.html;
        location / {{ try_files $uri $uri/ =404; }}
        location = /login {{
            if ($request_method = POST) {{ return 302 /account; }}
            return 200 "login form\\n";
        }}
        location = /account {{ return 200 "your account\\n"; }}
        location /api/ {{ return 200 '{{"ok":true,"items":[]}}\\n'; }}
        location = /api/upload {{ client_max_body_size 1k; return 201 "created\\n"; }}
        location /admin {{ return 403; }}
        location = /old-page {{ return 301 /new-page; }}
        location = /new-page {{ return 200 "this page moved here\\n"; }}
        location = /go {{ return 302 https://www.example.org/; }}
        location = /search {{ return 200 "search results\\n"; }}
        location /cgi-bin/ {{ return 500; }}
        location = /report {{ return 502; }}
        location = /maintenance {{ return 503; }}
        location = /gone {{ return 410; }}
    }}

    # The same site behind a trusted proxy: the client address comes from
    # X-Forwarded-For.
    server {{
        listen 127.0.0.1:{ports['proxied']};
        server_name shop.example.test;
        root {root};
        set_real_ip_from 127.0.0.0/8;
        real_ip_header X-Forwarded-For;
        location / {{ try_files $uri $uri/ =404; }}
        location /api/ {{ return 200 '{{"ok":true}}\\n'; }}
        location = /checkout {{
            if ($request_method = POST) {{ return 303 /thanks; }}
            return 200 "checkout\\n";
        }}
        location = /thanks {{ return 200 "thanks\\n"; }}
        location /admin {{ return 403; }}
    }}

    # Requests for unknown host names: the connection is closed, no answer.
    server {{
        listen 127.0.0.1:{ports['drop']};
        server_name _;
        return 444;
    }}
{v6}}}
"""


class Driver:
    """Sends requests to the running nginx."""

    def __init__(self, ports: dict):
        self.ports = ports
        self.sent = 0

    def request(self, src: str, method: str, path: str, agent=None, headers=(), body=b"",
                server: str = "site") -> None:
        conn = http.client.HTTPConnection(HOSTS[server], self.ports[server], timeout=10,
                                          source_address=(src, 0))
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            if agent is not None:
                conn.putheader("User-Agent", agent.encode("utf-8") if isinstance(agent, str)
                               else agent)
            for name, value in headers:
                conn.putheader(name, value)
            if body or method in ("POST", "PUT"):
                conn.putheader("Content-Type", "application/x-www-form-urlencoded")
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body if body else None)
            resp = conn.getresponse()
            resp.read()
        except (http.client.HTTPException, OSError):
            pass  # 444 and refused bodies close the connection
        finally:
            conn.close()
        self.sent += 1

    def raw(self, src: str, data: bytes, server: str = "site") -> None:
        try:
            with socket.create_connection((HOSTS[server], self.ports[server]), timeout=10,
                                          source_address=(src, 0)) as s:
                s.sendall(data)
                try:
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
        except OSError:
            pass
        self.sent += 1


def plan(rng: random.Random, total: int, ipv6: bool = True) -> list:
    """The requests, as (weight, callable-args) drawn from client profiles.
    Without `ipv6` the IPv6 clients go through the IPv4 proxy server."""
    jobs = []

    def browser(src: str, agent: str, visits: int, proxied: str = "", server: str = ""):
        server = server or ("proxied" if proxied else "site")
        fwd = [("X-Forwarded-For", proxied)] if proxied else []
        for _ in range(visits):
            page = rng.choice(PAGES + QUERIES[:6])
            ref = rng.choice(["-", "https://www.google.com/", SITE + "/", SITE + "/docs/"])
            hdr = fwd + ([("Referer", ref)] if ref != "-" else [])
            jobs.append(("request", src, "GET", page, agent, hdr, b"", server))
            for asset in rng.sample(ASSETS, rng.randint(0, len(ASSETS))):
                cond = [("If-Modified-Since", "Sat, 01 Jan 2050 00:00:00 GMT")] \
                    if rng.random() < 0.4 else []
                jobs.append(("request", src, "GET", asset, agent,
                             fwd + [("Referer", SITE + page)] + cond, b"", server))

    # Regular visitors on the loopback network.
    for n in range(2, 10):
        browser(f"127.0.0.{n}", BROWSERS[n % len(BROWSERS)], rng.randint(25, 70))
    # Visitors behind the proxy, with addresses of the documentation ranges.
    for ip in ["203.0.113.7", "203.0.113.45", "198.51.100.23", "192.0.2.130", "198.51.100.200"]:
        browser("127.0.0.1", rng.choice(BROWSERS), rng.randint(8, 30), proxied=ip)
        for _ in range(rng.randint(1, 4)):
            jobs.append(("request", "127.0.0.1", "POST", "/checkout", rng.choice(BROWSERS),
                         [("X-Forwarded-For", ip)], b"item=42&qty=1", "proxied"))
    # IPv6 clients: the loopback address itself, and addresses behind the proxy
    # on ::1 (or behind the IPv4 proxy where there is no IPv6 loopback).
    v6 = "v6" if ipv6 else "proxied"
    proxy = "::1" if ipv6 else "127.0.0.1"
    if ipv6:
        browser("::1", BROWSERS[3], rng.randint(20, 40), server=v6)
        for _ in range(rng.randint(5, 10)):
            jobs.append(("request", "::1", "POST", "/login", BROWSERS[3], [], b"user=me", v6))
    for ip in ["2001:db8::bdb7", "2001:db8::8df7", "2001:db8::7", "2001:db8:85a3::8a2e:370:7334",
               "::ffff:192.0.2.7"]:
        browser(proxy, rng.choice(BROWSERS), rng.randint(10, 30), proxied=ip, server=v6)
        jobs.append(("request", proxy, "GET", "/admin", rng.choice(BROWSERS),
                     [("X-Forwarded-For", ip)], b"", v6))
    # Crawlers.
    for src, agent, n in [("127.0.0.10", GOOGLEBOT, 260), ("127.0.0.11", BINGBOT, 140),
                          ("127.0.0.19", BAIDUSPIDER, 90)]:
        jobs.append(("request", src, "GET", "/robots.txt", agent, [], b"", "site"))
        for _ in range(n):
            path = rng.choice(PAGES + ["/old-page", "/blog/2019/old-post.html", "/gone",
                                       "/docs/v1/", "/go"] + QUERIES)
            jobs.append(("request", src, "GET", path, agent, [], b"", "site"))
    # A scanner probing for well-known weak spots.
    for _ in range(230):
        path = rng.choice(PROBES) + rng.choice(["", "", "?id=1%27%20OR%201=1", "?cmd=ls"])
        method = rng.choice(["GET", "GET", "GET", "POST", "HEAD"])
        jobs.append(("request", "127.0.0.12", method, path,
                     rng.choice(["python-requests/2.31.0", "Go-http-client/1.1", "zgrab/0.x"]),
                     [], b"a=1" if method == "POST" else b"", "site"))
    # Password guessing on the login form.
    for i in range(180):
        jobs.append(("request", "127.0.0.13", "POST", "/login", BROWSERS[0], [],
                     f"user=admin&password=guess{i}".encode(), "site"))
    # An API client: reads, writes, an oversized upload, a few server errors.
    for _ in range(220):
        kind = rng.random()
        if kind < 0.55:
            jobs.append(("request", "127.0.0.14", "GET", rng.choice(QUERIES[6:] + ["/api/status"]),
                         "okhttp/4.12.0", [], b"", "site"))
        elif kind < 0.8:
            jobs.append(("request", "127.0.0.14", rng.choice(["POST", "PUT"]), "/api/items",
                         "okhttp/4.12.0", [], b'{"name":"x"}', "site"))
        elif kind < 0.9:
            jobs.append(("request", "127.0.0.14", "POST", "/api/upload", "okhttp/4.12.0", [],
                         b"x" * rng.choice([200, 4000]), "site"))
        else:
            jobs.append(("request", "127.0.0.14", "GET", rng.choice(["/report", "/cgi-bin/job"]),
                         "okhttp/4.12.0", [], b"", "site"))
    # Monitoring: HEAD checks and a health page that is down for a while.
    for _ in range(160):
        path = rng.choice(["/", "/", "/maintenance", "/index.html"])
        jobs.append(("request", "127.0.0.15", "HEAD", path, "curl/8.5.0", [], b"", "site"))
    # Odd user agents: none, empty, a hyphen, quotes, non-ASCII, control
    # characters, very long.
    odd = [None, "", "-", 'Mozilla/5.0 "quoted" agent', "Bot with  two  spaces",
           "Navigateur/1.0 (français; 中文)", "agent\twith\ttabs",
           "Mozilla/5.0 " + "(very long; " * 40 + ")", "' OR 1=1 --", "${jndi:ldap://x.test/a}"]
    for _ in range(120):
        jobs.append(("request", "127.0.0.16", rng.choice(["GET", "GET", "HEAD"]),
                     rng.choice(PAGES + QUERIES), rng.choice(odd),
                     [("Referer", "")] if rng.random() < 0.05 else [], b"", "site"))
    # Downloads, whole and in ranges.
    for _ in range(40):
        rng_hdr = [("Range", "bytes=0-1048575")] if rng.random() < 0.4 else []
        jobs.append(("request", "127.0.0.17", rng.choice(["GET", "GET", "HEAD"]),
                     "/downloads/release-1.4.2.tar.gz", "Wget/1.21.4", rng_hdr, b"", "site"))
    # The administrator, mostly refused.
    for _ in range(60):
        jobs.append(("request", "127.0.0.1", rng.choice(["GET", "POST"]),
                     rng.choice(["/admin", "/admin/users", "/login", "/account"]),
                     BROWSERS[2], [], b"", "site"))
    # Requests for unknown host names (no answer, status 444).
    for _ in range(25):
        jobs.append(("request", "127.0.0.18", "GET", rng.choice(["/", "/wp-admin/"]),
                     "Mozilla/5.0 zgrab/0.x", [], b"", "drop"))
    # Malformed requests on raw sockets.
    raw = [
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(32)) + b"\r\n\r\n",
        b"GET /\r\n",
        b"HELLO\r\n\r\n",
        b"GET /index.html HTTP/9.9\r\nHost: x\r\n\r\n",
        b"GET /" + b"a" * 1500 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /index.html HTTP/1.1\r\nHost x\r\n\r\n",
        b"\r\n\r\n",
    ]
    for _ in range(3):
        for data in raw:
            jobs.append(("raw", rng.choice(["127.0.0.12", "127.0.0.20"]), data, "site"))
    rng.shuffle(jobs)
    return jobs[:total]


def wait_for(host: str, port: int, deadline: float) -> None:
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nginx did not start listening on port {port}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(HERE, "..", "src", "accesslog_report", "data",
                                                  "sample_access.log"))
    ap.add_argument("--requests", type=int, default=3000, help="most requests to send")
    ap.add_argument("--seconds", type=float, default=90.0, help="spread the requests over this")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--keep", action="store_true", help="keep the temporary nginx prefix")
    a = ap.parse_args()

    nginx = nginx_binary()
    rng = random.Random(a.seed)
    prefix = tempfile.mkdtemp(prefix="accesslog-sample-")
    os.chmod(prefix, 0o755)  # workers run as an unprivileged user when started as root
    for d in ("conf", "logs", "tmp"):
        os.makedirs(os.path.join(prefix, d))
    make_site(os.path.join(prefix, "html"), rng)
    ports = {"site": free_port(), "proxied": free_port(), "drop": free_port()}
    ipv6 = has_ipv6_loopback()
    if ipv6:
        ports["v6"] = free_port("::1")
    else:
        print("make_sample: no IPv6 loopback here; IPv6 clients reach the IPv4 proxy server "
              "(addresses from X-Forwarded-For)", file=sys.stderr)
    conf = os.path.join(prefix, "conf", "nginx.conf")
    with open(conf, "w") as f:
        f.write(config(prefix, ports))

    env = dict(os.environ, TZ="UTC")
    proc = subprocess.Popen([nginx, "-p", prefix, "-c", conf, "-g", "daemon off;"], env=env)
    try:
        deadline = time.monotonic() + 10
        for server, port in ports.items():
            wait_for(HOSTS[server], port, deadline)
        driver = Driver(ports)
        jobs = plan(rng, a.requests, ipv6)
        pause = a.seconds / max(len(jobs), 1)
        start = time.monotonic()
        for i, job in enumerate(jobs):
            if job[0] == "request":
                _, src, method, path, agent, headers, body, server = job
                driver.request(src, method, path, agent, headers, body, server)
            else:
                _, src, data, server = job
                driver.raw(src, data, server)
            lag = start + (i + 1) * pause - time.monotonic()
            if lag > 0:
                time.sleep(lag)
    finally:
        proc.send_signal(signal.SIGQUIT)  # graceful stop: the log is flushed
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    log = os.path.join(prefix, "logs", "access.log")
    shutil.copyfile(log, a.out)
    with open(a.out, "rb") as f:
        lines = f.read().count(b"\n")
    print(f"{driver.sent} requests sent, {lines} log lines written to {a.out}")
    if a.keep:
        print(f"nginx prefix kept in {prefix}")
    else:
        shutil.rmtree(prefix, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
