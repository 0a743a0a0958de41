"""The shipped type stub matches the module: every class, method, property
and function with its parameter names, kinds and defaults (and mypy's
stubtest agrees); every public name carries a docstring; the examples and a
user script type-check against it with mypy --strict and pyright, and a
wrong option string planted in the script is caught by both."""

import ast
import builtins
import inspect
import pathlib
import shutil
import subprocess
import sys

import pytest

import pykestrune as k

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "python" / "pykestrune" / "__init__.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def is_protocol(cls):
    return any(isinstance(b, ast.Name) and b.id == "Protocol" for b in cls.bases)


def default_of(node):
    """The default as a value; `...` stays Ellipsis."""
    return ast.literal_eval(node)


def stub_params(fn, drop_self):
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = [(p.arg, default_of(d) if d is not None else inspect.Parameter.empty) for p, d in zip(positional, defaults)]
    out += [(p.arg, default_of(d) if d is not None else inspect.Parameter.empty)
            for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out[1:] if drop_self else out


def runtime_params(obj, drop_self):
    params = list(inspect.signature(obj).parameters.values())
    if drop_self:
        params = params[1:]
    return [(p.name, p.default) for p in params]


def decorators(fn):
    return {d.id for d in fn.decorator_list if isinstance(d, ast.Name)}


def stub_module():
    """name -> ("function", node) or ("class", {member: (kind, node)}, init node or None)."""
    out = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = ("function", node)
        elif isinstance(node, ast.ClassDef) and not is_protocol(node):
            members, init = {}, None
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    if item.name == "__init__":
                        init = item
                    elif "property" in decorators(item):
                        members[item.name] = ("property", item)
                    elif "staticmethod" in decorators(item):
                        members[item.name] = ("static", item)
                    else:
                        members[item.name] = ("method", item)
                elif isinstance(item, ast.AnnAssign):
                    members[item.target.id] = ("attribute", item)
            out[node.name] = ("class", members, init)
    return out


PUBLIC_DUNDERS = ("__call__", "__enter__", "__exit__", "__iter__", "__next__")  # checked against the stub like methods


def runtime_members(cls):
    out = {}
    for name, v in vars(cls).items():
        if name.startswith("_") and name not in PUBLIC_DUNDERS:
            continue
        if isinstance(v, property):
            out[name] = "property" if v.fset is None else "attribute"
        elif isinstance(v, staticmethod):
            out[name] = "static"
        else:
            out[name] = "method"
    return out


# The one-call file API, beside the streaming API that __all__ lists.
BESIDE_ALL = ["AudioInfo", "read", "info", "write"]
PUBLIC = k.__all__ + BESIDE_ALL
# The exception classes, beside both (plain exception classes: checked here).
ERROR_CLASSES = {"Error", "IoError", "FormatError", "CodecError", "InvalidDataError", "InvalidStateError",
                 "UnsupportedError", "FileNotFoundIoError", "IsADirectoryIoError", "PermissionIoError"}


def test_stub_names_every_public_name():
    stub = stub_module()
    assert set(stub) == set(PUBLIC) | ERROR_CLASSES
    assert not set(BESIDE_ALL) & set(k.__all__)
    for name in ERROR_CLASSES:  # the stub's bases are the classes' own
        bases = next(n.bases for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name)
        assert [getattr(k, b.id, None) or getattr(builtins, b.id) for b in bases] == list(getattr(k, name).__bases__)


def test_every_public_name_has_a_docstring():
    def documented(node):
        return isinstance(node.body[0], ast.Expr) and isinstance(node.body[0].value, ast.Constant)

    missing = []
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and not is_protocol(node):
            if not documented(node):
                missing.append(node.name)
            missing += [f"{node.name}.{m.name}" for m in node.body
                        if isinstance(m, ast.FunctionDef) and m.name != "__init__" and m.name != "__enter__"
                        and not documented(m)]
        elif isinstance(node, ast.FunctionDef) and node.name in PUBLIC and not documented(node):
            missing.append(node.name)
    assert sorted(set(missing)) == []


@pytest.mark.parametrize("name", PUBLIC)
def test_stub_matches_the_module(name):
    entry = stub_module()[name]
    obj = getattr(k, name)
    if entry[0] == "function":
        assert runtime_params(obj, False) == stub_params(entry[1], False)
        return
    _, members, init = entry
    assert {m: kind for m, (kind, _) in members.items()} == runtime_members(obj)
    if init is None:
        with pytest.raises(TypeError):
            obj()
    else:
        assert runtime_params(obj, False) == stub_params(init, True)
    for member, (kind, node) in members.items():
        if kind in ("method", "static"):
            assert runtime_params(getattr(obj, member), kind == "method") == stub_params(node, kind == "method"), member


def test_stub_and_marker_are_installed_in_the_package():
    where = pathlib.Path(k.__file__).parent
    assert (where / "__init__.pyi").read_text() == STUB.read_text()
    assert (where / "py.typed").exists()


def run_tool(*args, cwd=ROOT):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, timeout=280)


@pytest.mark.timeout(300)
def test_stubtest_agrees_with_the_module():
    allow = ROOT / "tests" / "python" / "stubtest_allowlist.txt"
    out = run_tool("mypy.stubtest", "pykestrune", "--concise", "--allowlist", str(allow))
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.timeout(300)
def test_examples_pass_mypy_strict():
    out = run_tool("mypy", "--strict", "--no-error-summary", str(ROOT / "examples"))
    assert out.returncode == 0, out.stdout + out.stderr


USER_SCRIPT = ROOT / "tests" / "python" / "typecheck" / "user_script.py"


def check_with_both(script):
    mypy = run_tool("mypy", "--strict", "--no-error-summary", str(script))
    pyright = run_tool("pyright", "--pythonpath", sys.executable, str(script))
    return mypy, pyright


@pytest.mark.timeout(600)
def test_user_script_type_checks_clean_and_a_planted_mistake_is_caught(tmp_path):
    mypy, pyright = check_with_both(USER_SCRIPT)
    assert mypy.returncode == 0, mypy.stdout + mypy.stderr
    assert pyright.returncode == 0, pyright.stdout + pyright.stderr

    planted = tmp_path / "planted.py"
    text = USER_SCRIPT.read_text()
    assert text.count('"mp3", input_format=fmt') == 1
    planted.write_text(text.replace('"mp3", input_format=fmt', '"mp4", input_format=fmt'))
    line = next(i for i, s in enumerate(planted.read_text().splitlines(), 1) if '"mp4"' in s)
    mypy, pyright = check_with_both(planted)
    assert mypy.returncode != 0 and f"planted.py:{line}:" in mypy.stdout, mypy.stdout
    assert pyright.returncode != 0 and f"planted.py:{line}:" in pyright.stdout, pyright.stdout
