"""What every example shares: where its files go."""
import pathlib
import sys
import tempfile
from collections.abc import Callable


def run_in_out_dir(run: Callable[[pathlib.Path], None], prefix: str) -> None:
    """Calls `run` with the directory given as the first argument (created
    and kept), or with a temporary one that is removed afterwards."""
    if len(sys.argv) > 1:
        out = pathlib.Path(sys.argv[1])
        out.mkdir(parents=True, exist_ok=True)
        run(out)
        print(f"files kept in {out}")
    else:
        with tempfile.TemporaryDirectory(prefix=prefix) as d:
            run(pathlib.Path(d))
