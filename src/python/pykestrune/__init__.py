# The package over the native module: every public name of pykestrune._native
# (classes and functions already name this package as their module), the same
# __all__, and Python-level parts beside it as submodules (pykestrune.batch).
# No docstring: the module's __doc__ stays empty.
from pykestrune import _native

globals().update({name: value for name, value in vars(_native).items() if not name.startswith("_")})
__all__ = list(_native.__all__)
