"""The type stubs installed beside the module describe what it really has."""
import ast
import contextlib
import inspect
import io
from pathlib import Path

import pytest

with contextlib.redirect_stdout(io.StringIO()):
    import accesslog

STUB = Path(accesslog.__file__).with_name("accesslog.pyi")


@pytest.fixture(scope="module")
def stub():
    assert STUB.is_file(), f"no stubs installed beside {accesslog.__file__}"
    return ast.parse(STUB.read_text(encoding="utf-8"))


def top_level_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            # In stubs only "import x as x" and "from m import x as x" export x.
            names.update(a.asname for a in node.names if a.asname == a.name)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
    return {n for n in names if not n.startswith("_")}


def stub_params(fn, drop_first=False):
    """(name, kind, default) per parameter; default is the literal, ... or None."""
    a = fn.args
    plain = a.posonlyargs + a.args
    defaults = [None] * (len(plain) - len(a.defaults)) + list(a.defaults)
    out = []
    for i, (arg, default) in enumerate(zip(plain, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(a.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        value = None if default is None else (
            ... if isinstance(default, ast.Constant) and default.value is ... else
            ("literal", ast.literal_eval(default)))
        out.append((arg.arg, kind, value))
    return out[1:] if drop_first else out


def real_params(obj, drop_first=False):
    out = []
    for p in inspect.signature(obj).parameters.values():
        default = None if p.default is p.empty else ("literal", p.default)
        out.append((p.name, p.kind.name, default))
    return out[1:] if drop_first else out


def same(stub_list, real_list):
    """A stub default written as ... stands for any default."""
    if len(stub_list) != len(real_list):
        return False
    for (sn, sk, sd), (rn, rk, rd) in zip(stub_list, real_list):
        if (sn, sk) != (rn, rk) or (sd is None) != (rd is None):
            return False
        if sd is not ... and sd != rd:
            return False
    return True


def test_stub_names_are_the_module_public_names(stub):
    public = {n for n in dir(accesslog) if not n.startswith("_")}
    assert top_level_names(stub) == public


def test_function_signatures(stub):
    functions = [n for n in stub.body if isinstance(n, ast.FunctionDef)]
    assert {f.name for f in functions} >= {"parse_time", "convertBytes", "readTxt", "int_ip",
                                           "ip_int", "readIpTxt", "readIpListTxt", "dazevJson",
                                           "isInBtJson"}
    for fn in functions:
        real = getattr(accesslog, fn.name)
        assert same(stub_params(fn), real_params(real)), fn.name


@pytest.mark.parametrize("name, arg", [("int_ip", 1), ("ip_int", "1.2.3.4"),
                                       ("readTxt", "/nonexistent/list.txt"),
                                       ("dazevJson", "/nonexistent/rules.json")])
def test_positional_only_in_stub_and_module(stub, name, arg):
    fn = next(n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == name)
    assert len(fn.args.posonlyargs) == 1 and not fn.args.args
    getattr(accesslog, name)(arg)
    with pytest.raises(TypeError):
        getattr(accesslog, name)(**{fn.args.posonlyargs[0].arg: arg})


@pytest.mark.parametrize("cls_name", ["AccessLog", "cIP"])
def test_class_members(stub, cls_name):
    cls = getattr(accesslog, cls_name)
    node = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == cls_name)
    methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    attrs = {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
    real_members = {n for n in vars(cls) if not n.startswith("__")}
    assert real_members <= set(methods) | attrs
    for name, fn in methods.items():
        if name == "__init__":
            real = real_params(cls)
            assert same(stub_params(fn, drop_first=True), real), name
            continue
        assert hasattr(cls, name), name
        decorated = {d.id for d in fn.decorator_list if isinstance(d, ast.Name)}
        is_class_method = type(vars(cls)[name]).__name__ in ("classmethod_descriptor",
                                                             "classmethod")
        assert ("classmethod" in decorated) == is_class_method, name
        # Reached through the class, a class method is already bound; other methods are not.
        real = real_params(getattr(cls, name), not is_class_method)
        assert same(stub_params(fn, drop_first=True), real), name


def test_access_log_class_attributes(stub):
    node = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "AccessLog")
    declared = {n.target.id: ast.unparse(n.annotation) for n in node.body
                if isinstance(n, ast.AnnAssign)}
    assert declared["new_version"].startswith("ClassVar")
    assert declared["_qqwry"].startswith("ClassVar")
    assert {"path", "file", "records", "p"} <= set(declared)
    assert hasattr(accesslog.AccessLog, "new_version") and hasattr(accesslog.AccessLog, "_qqwry")
