"""Import-time set-up of the module, each case in a fresh interpreter."""
import importlib.util
import os
import shlex
import shutil
import subprocess
import sys
import textwrap

import pytest

DB_PATH = "/www/server/panel/plugin/quorrith/qqwry.dat"
PLUGIN_DIR = "/www/server/panel/plugin/quorrith"

# The module's names in the order in which the import creates them.
CORE_NAMES = [
    "os", "re", "time", "requests", "math", "sys", "json", "traceback", "IP", "basedir", "py",
    "QQwry", "date_regex", "month_regex", "year_regex", "day_time_regex", "ip_regex",
    "time_regex", "method_regex", "request_regex", "status_regex", "body_bytes_regex",
    "refer_regex", "agent_regex", "parse_time", "convertBytes", "ipdicts", "AccessLog",
]
LATER_NAMES = ["readTxt", "int_ip", "ip_int", "readIpTxt", "readIpListTxt", "cIP", "dazevJson",
               "isInBtJson"]

# Hides top-level packages from the import system, as if they were not installed. And the
# host's own files under /www (a panel host has its location database there) are hidden from
# os.path.isfile, through which the import looks for the database: what this host has there
# plays no part (LOAD_DB below shows the database path again, to a fake reader).
HIDE = textwrap.dedent("""
    import os.path
    import sys
    class _Hide:
        def __init__(self, names):
            self.names = set(names)
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in self.names:
                raise ModuleNotFoundError("No module named %r" % name, name=name)
            return None
    def hide(*names):
        sys.meta_path.insert(0, _Hide(names))
    def _not_under_www(isfile):
        return lambda p: not os.fspath(p).startswith(("/www/", b"/www/")) and isfile(p)
    os.path.isfile = _not_under_www(os.path.isfile)
""")


def run(code, *, path=None, pythonpath=None, check=True, executable=sys.executable, cwd=None,
        env_extra=None):
    """Runs `code` in a new interpreter; returns the completed process."""
    env = dict(os.environ, **(env_extra or {}))
    if path is not None:
        env["PATH"] = path
    if pythonpath is not None:
        env["PYTHONPATH"] = os.pathsep.join([pythonpath] + [p for p in [env.get("PYTHONPATH")] if p])
    proc = subprocess.run([executable, "-c", HIDE + textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def marker_lines(stdout, marker):
    return [l for l in stdout.splitlines() if marker in l]


@pytest.fixture
def fake_qqwry3(tmp_path):
    """A directory holding a `qqwry3` module whose reader records what is done with it."""
    d = tmp_path / "fakemods"
    d.mkdir()
    (d / "qqwry3.py").write_text(textwrap.dedent("""
        calls = []
        class QQwry:
            fail = None
            def __init__(self, *args, **kw):
                calls.append(("init", args, kw))
            def load_file(self, *args, **kw):
                import accesslog
                calls.append(("load_file", args, kw, accesslog.AccessLog._qqwry is self))
                if QQwry.fail:
                    raise QQwry.fail
            def lookup(self, ip):
                return ("fake", ip)
    """))
    return str(d)


def test_attributes_come_in_import_order():
    proc = run("""
        import accesslog
        print(repr([k for k in vars(accesslog) if not k.startswith("_")]))
    """)
    names = eval(proc.stdout.strip().splitlines()[-1])
    assert names[:len(CORE_NAMES)] == CORE_NAMES
    rest = names[len(CORE_NAMES):]
    # Names that are not built yet may be missing; those present keep their order,
    # and nothing else is public.
    assert rest == [n for n in LATER_NAMES if n in rest]


def test_values_set_at_import():
    proc = run("""
        import sys, accesslog
        assert accesslog.py == list(sys.version_info), accesslog.py
        assert type(accesslog.py) is list
        assert accesslog.basedir == "/www/server/panel/plugin/quorrith"
        assert type(accesslog.ipdicts) is dict and accesslog.ipdicts == {}
        import os, re, time, requests, math, json, traceback
        for m in (os, re, time, requests, math, sys, json, traceback):
            assert getattr(accesslog, m.__name__) is m, m
        from IPy import IP
        assert accesslog.IP is IP
        assert accesslog.AccessLog._qqwry is None
        assert accesslog.AccessLog.new_version is None
        assert accesslog.AccessLog.__bases__ == (object,)
        print("ok")
    """)
    assert proc.stdout.splitlines()[-1] == "ok"


def test_missing_ipy_runs_the_interpreters_own_pip_not_one_found_on_path(tmp_path):
    # A `pip` that must never run: first on PATH, and in the current directory,
    # which an empty PATH entry stands for.
    fake = textwrap.dedent("""\
        #!/bin/sh
        echo "FAKE-PIP-RAN $*"
        touch "%s"
    """) % (tmp_path / "fake-pip-ran")
    bindir, cwd = tmp_path / "bin", tmp_path / "cwd"
    for d in (bindir, cwd):
        d.mkdir()
        (d / "pip").write_text(fake)
        (d / "pip").chmod(0o755)
    # The interpreter started through a path that the shell must have quoted.
    odd = tmp_path / "dir with space" / "it's $(python)"
    odd.parent.mkdir()
    odd.symlink_to(os.path.realpath(sys.executable))
    # The module and its dependencies as this interpreter finds them (a symlinked
    # interpreter does not see the virtual environment it came from).
    site = os.path.dirname(importlib.util.find_spec("accesslog").origin)
    proc = run("""
        import sys
        print("EXECUTABLE", sys.executable)
        hide("IPy")
        import accesslog
        print("IP" in vars(accesslog), "basedir" in vars(accesslog), "AccessLog" in vars(accesslog))
    """, executable=str(odd), cwd=str(cwd), pythonpath=site,
        path=os.pathsep.join(["", str(bindir), os.environ.get("PATH", "")]),
        # The installer answers from what is installed, without asking an index.
        env_extra={"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    out = proc.stdout.splitlines()
    assert out[0] == f"EXECUTABLE {odd}"
    assert "FAKE-PIP-RAN" not in proc.stdout + proc.stderr
    assert not (tmp_path / "fake-pip-ran").exists()
    # The interpreter's own installer ran (it finds IPy, which is only hidden
    # from the importing interpreter); its whole output is printed.
    said = [l for l in out if l.startswith("Requirement already satisfied: IPy")]
    assert len(said) == 1, proc.stdout
    assert out[-1] == "False True True"


@pytest.mark.parametrize("executable", [
    "/usr/bin/python3",
    "/opt/my python/bin/python3",
    "/opt/it's/python3; touch /tmp/owned",
    "/opt/$(reboot)/`id`/python3",
])
def test_missing_ipy_runs_the_install_command_through_os_popen(executable):
    proc = run("""
        import io, os, sys
        commands = []
        def popen(cmd, *args, **kw):
            commands.append((cmd, args, kw))
            return io.StringIO("installer said: no network")
        os.popen = popen
        sys.executable = %r
        hide("IPy")
        import accesslog
        print(commands)
    """ % executable)
    out = proc.stdout.splitlines()
    assert eval(out[-1]) == [(shlex.quote(executable) + " -m pip install IPy", (), {})]
    # One word for the shell: the quoted path comes back whole.
    assert shlex.split(eval(out[-1])[0][0])[:2] == [executable, "-m"]
    # Printed with one newline added: no blank line follows.
    i = out.index("installer said: no network")
    assert out[i + 1] != ""


@pytest.mark.parametrize("executable", ["", None])
def test_missing_ipy_with_no_known_interpreter_runs_nothing(executable):
    proc = run("""
        import os, sys
        def popen(cmd, *args, **kw):
            raise AssertionError("ran " + cmd)
        os.popen = popen
        sys.executable = %r
        hide("IPy")
        import accesslog
        print("IP" in vars(accesslog), "AccessLog" in vars(accesslog))
    """ % executable)
    out = proc.stdout.splitlines()
    assert out[-1] == "False True"
    assert [l for l in out if l.startswith("IPy is not installed")] == [
        "IPy is not installed and cannot be installed: the running interpreter's path is "
        "unknown (sys.executable is empty)"]


def test_missing_requests_fails_the_import():
    proc = run("""
        hide("requests")
        try:
            import accesslog
        except ImportError as e:
            print("ImportError", e.name)
    """)
    assert proc.stdout.splitlines() == ["ImportError requests"]


def test_qqwry_fallback_prints_its_message_once():
    proc = run("""
        hide("qqwry3")
        import accesslog, qqwry
        assert accesslog.QQwry is qqwry.QQwry
        import accesslog
        print("done")
    """)
    assert proc.stdout.splitlines() == ["import qqwry error", "done"]


def test_qqwry3_is_preferred_and_nothing_is_printed(fake_qqwry3):
    proc = run("""
        import accesslog, qqwry3
        assert accesslog.QQwry is qqwry3.QQwry
        print("done")
    """, pythonpath=fake_qqwry3)
    assert proc.stdout.splitlines() == ["done"]


def test_no_reader_module_fails_the_import():
    proc = run("""
        hide("qqwry3", "qqwry")
        try:
            import accesslog
        except ImportError as e:
            print("ImportError", e.name)
        import sys
        print("accesslog" in sys.modules)
    """)
    assert proc.stdout.splitlines() == ["ImportError qqwry", "False"]


def test_import_again_after_a_failed_import():
    proc = run("""
        import sys
        hidden = _Hide(["qqwry3", "qqwry"])
        sys.meta_path.insert(0, hidden)
        try:
            import accesslog
        except ImportError:
            print("failed")
        hidden.names = set()
        import accesslog
        print(accesslog.AccessLog(files=[
            '1.2.3.4 - - [07/Dec/2026:03:51:45 +0000] "GET / HTTP/1.1" 200 5 "-" "x"']).ngx())
    """)
    out = proc.stdout.splitlines()
    assert out[0] == "failed"
    assert eval(out[-1]) == {"1.2.3.4": {"3xx": 0, "4xx": 0, "5xx": 0, "qts": 1, "post": 0,
                                         "body_bytes": 5, "ua": "x",
                                         "lasttime": "2026-12-07 03:51:45"}}


LOAD_DB = """
    import os.path
    asked = []
    _isfile = os.path.isfile
    def isfile(p):
        asked.append(p)
        return p == %r or _isfile(p)
    os.path.isfile = isfile
""" % DB_PATH


def test_database_is_loaded_from_the_plugin_directory(fake_qqwry3):
    www_before = os.path.exists("/www")
    proc = run(textwrap.dedent(LOAD_DB) + textwrap.dedent("""
        # What the import does under /www beyond asking whether the database is a file.
        touched = []
        def audit(event, args):
            if event in ("open", "os.mkdir", "os.rename", "os.remove", "os.rmdir", "os.chmod",
                         "os.symlink", "os.link", "os.truncate", "os.utime") and any(
                    isinstance(a, (str, bytes)) and a[:5] in ("/www/", b"/www/") for a in args):
                touched.append((event, args))
        sys.addaudithook(audit)
        import accesslog, qqwry3
        assert %r in asked, asked
        print(qqwry3.calls)
        assert isinstance(accesslog.AccessLog._qqwry, qqwry3.QQwry)
        assert touched == [], touched
        print("ok")
    """ % DB_PATH), pythonpath=fake_qqwry3)
    out = proc.stdout.splitlines()
    # Built with no arguments, stored on the class, then loaded from the fixed path, by the
    # reader alone: the import opens, makes or changes nothing there itself.
    assert eval(out[-2]) == [("init", (), {}), ("load_file", (DB_PATH,), {}, True)]
    assert out[-1] == "ok"
    if not www_before:
        assert not os.path.exists("/www")


def test_no_database_file_leaves_no_reader(fake_qqwry3):
    proc = run("""
        import os.path
        os.path.isfile = lambda p: False
        import accesslog, qqwry3
        print(qqwry3.calls, accesslog.AccessLog._qqwry)
    """, pythonpath=fake_qqwry3)
    assert proc.stdout.splitlines()[-1] == "[] None"


@pytest.mark.parametrize("where", ["load_file", "init"])
def test_database_error_ends_the_import(fake_qqwry3, where):
    setup = ("qqwry3.QQwry.fail = OSError('broken database')" if where == "load_file" else
             "def init(self): raise OSError('broken database')\nqqwry3.QQwry.__init__ = init")
    proc = run(textwrap.dedent(LOAD_DB) + textwrap.dedent("""
        import sys, qqwry3
        %s
        try:
            import accesslog
        except OSError as e:
            print("OSError", e)
        else:
            print("imported")
    """ % setup.replace("\n", "\n        ")), pythonpath=fake_qqwry3)
    assert proc.stdout.splitlines()[-1] == "OSError broken database"


def test_import_again_gives_the_same_module():
    proc = run("""
        import sys, importlib
        import accesslog as first
        first.date_regex = "changed"
        del sys.modules["accesslog"]
        import accesslog as second
        assert second is first
        assert importlib.reload(second) is first
        # The import-time steps did not run again.
        assert first.date_regex == "changed"
        assert first.ipdicts == {}
        print("ok")
    """)
    assert proc.stdout.splitlines().count("import qqwry error") <= 1
    assert proc.stdout.splitlines()[-1] == "ok"


def test_second_interpreter_is_refused():
    pytest.importorskip("_xxsubinterpreters")
    proc = run("""
        import accesslog, _xxsubinterpreters as si
        iid = si.create()
        try:
            si.run_string(iid, "import accesslog")
        except si.RunFailedError as e:
            print(str(e))
        else:
            print("no error")
        # The first interpreter's module is unaffected.
        print(accesslog.convertBytes(1536))
    """)
    out = proc.stdout.splitlines()
    assert out[-2] == ("<class 'ImportError'>: Interpreter change detected - this module can only "
                       "be loaded into one interpreter per process.")
    assert out[-1] == "1.50 KB"


def test_steps_on_another_module_object_are_refused():
    proc = run("""
        import ctypes, types, accesslog
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        mdef = api.PyModule_GetDef(accesslog)
        assert mdef
        other = types.ModuleType("accesslog")
        try:
            api.PyModule_ExecDef(other, mdef)
        except RuntimeError as e:
            print(type(e).__name__, e)
        print(sorted(k for k in vars(other) if not k.startswith("__")))
        # Running them again on the module itself returns at once.
        print(api.PyModule_ExecDef(accesslog, mdef))
    """)
    assert proc.stdout.splitlines()[-3:] == [
        "RuntimeError Module 'accesslog' has already been imported. "
        "Re-initialisation is not supported.",
        "[]",
        "0",
    ]


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    proc = run("import accesslog; print(accesslog.__file__)")
    so = proc.stdout.splitlines()[-1]
    out = subprocess.run([nm, "-D", "--defined-only", so], capture_output=True, text=True,
                         check=True).stdout
    functions = [l.split()[-1] for l in out.splitlines()
                 if len(l.split()) == 3 and l.split()[1] in "TWi"]
    assert functions == ["PyInit_accesslog"]
