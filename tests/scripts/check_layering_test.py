#!/usr/bin/env python3
"""scripts/check-layering passes on the tree and fails, naming what is wrong,
on copies of compile_commands.json whose flags break the layering or would
make its probes meaningless.

Usage: check_layering_test.py CHECK BUILD_DIR/compile_commands.json
"""

import json
import pathlib
import shlex
import subprocess
import sys
import tempfile


def with_flags(commands: list[dict], folder: pathlib.Path, change) -> list[dict]:
    """The compile commands with `change(arguments)` applied to every source of `folder`."""
    changed = []
    for c in commands:
        c = dict(c)
        if pathlib.Path(c["file"]).parent == folder:
            arguments = c.pop("arguments", None) or shlex.split(c.pop("command"))
            c["command"] = shlex.join(change(arguments))
        changed.append(c)
    return changed


def main() -> int:
    check, database = sys.argv[1], pathlib.Path(sys.argv[2])
    commands = json.loads(database.read_text())
    server = pathlib.Path(check).resolve().parent.parent / "src" / "server"
    connections, bridge = server / "connections", str(server / "bridge")

    def added(*flags):
        return lambda arguments: [arguments[0], *flags, *arguments[1:]]

    def without_own_folder(arguments):
        return [a for a in arguments if a != f"-I{connections}"]

    cases = [
        # (what, change to connections' flags, a line the check must print; None: it passes)
        ("the tree as built", lambda arguments: arguments, None),
        ("bridge/ added with -I and its folder apart", added("-I", bridge), "server/connections/ can include server/bridge/"),
        ("bridge/ added with -I joined to its folder", added(f"-I{bridge}"), "server/connections/ can include server/bridge/"),
        ("bridge/ added as a system folder", added("-isystem", bridge), "server/connections/ can include server/bridge/"),
        ("the shell's browser engine added", added(f"-I{server.parent / 'lib' / 'browser'}"),
         "server/connections/ can include lib/browser/"),
        ("every probe fails on a forced include", added("-include", "/nonexistent/Forced.h"),
         "failed for another reason than a missing file"),
        ("its own folder is off the include path", without_own_folder, "server/connections/ cannot include server/connections/"),
    ]
    failed = []
    with tempfile.TemporaryDirectory() as scratch:
        for what, change, expected in cases:
            copy = pathlib.Path(scratch, "compile_commands.json")
            copy.write_text(json.dumps(with_flags(commands, connections, change)))
            result = subprocess.run([sys.executable, check, str(copy)], text=True, capture_output=True)
            if expected is None and result.returncode != 0:
                failed.append(f"{what}: expected to pass, exit {result.returncode}:\n{result.stderr}")
            elif expected is not None and (result.returncode != 1 or expected not in result.stderr):
                failed.append(f"{what}: expected exit 1 naming \"{expected}\", exit {result.returncode}:\n{result.stderr}")
    for failure in failed:
        print(failure, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
