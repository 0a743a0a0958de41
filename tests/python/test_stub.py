"""The shipped type stub matches the module: every class, method, property
and function with its parameter names, kinds and defaults; and the
examples type-check against it."""

import ast
import inspect
import pathlib
import shutil
import subprocess
import sys

import pytest

import pykestrune as k

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "python" / "pykestrune.pyi"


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


PUBLIC_DUNDERS = ("__call__", "__enter__", "__exit__")  # checked against the stub like methods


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


def test_stub_names_every_public_name():
    stub = stub_module()
    assert set(stub) == set(k.__all__)


@pytest.mark.parametrize("name", k.__all__)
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


def test_stub_and_marker_are_installed_beside_the_module():
    where = pathlib.Path(k.__file__).parent / "pykestrune-stubs"
    assert (where / "__init__.pyi").read_text() == STUB.read_text()
    assert (where / "py.typed").exists()


@pytest.mark.timeout(300)
def test_examples_pass_mypy_strict():
    pytest.importorskip("mypy")
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", str(ROOT / "examples")],
                         capture_output=True, text=True, cwd=ROOT)
    assert out.returncode == 0, out.stdout + out.stderr
