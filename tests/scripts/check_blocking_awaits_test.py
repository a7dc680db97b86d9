#!/usr/bin/env python3
"""scripts/check-blocking-awaits passes on the tree and on the allowed forms, and
fails on each form that awaits a blocking call in one expression, naming its
file and line.

Usage: check_blocking_awaits_test.py CHECK
"""

import pathlib
import subprocess
import sys
import tempfile

# (what, source; its line 3 holds the co_await when it is wrong)
BAD = [
    ("awaited inline", "Task f(Context& c)\n{\n    auto r = co_await runBlocking(c.pool, [] { return 1; });\n}\n"),
    ("split over lines", "Task f(Context& c)\n{\n    auto r = co_await\n        runBlocking(c.pool,\n            job);\n}\n"),
    ("qualified and bracketed", "Task f(Context& c)\n{\n    co_return (co_await (pexolin::runBlocking(c.pool, job)));\n}\n"),
    ("the detail helper", "Task f(Context& c)\n{\n    co_await detail::runBlockingShared(c.pool, std::make_shared<Job>(job));\n}\n"),
    ("inside an argument", "Task f(Context& c)\n{\n    use(co_await runBlocking(c.pool, job), 2);\n}\n"),
]
GOOD = [
    ("a statement of its own", "Task f(Context& c)\n{\n    auto pending = runBlocking(c.pool, job);\n"
     "    auto r = co_await std::move(pending);\n}\n"),
    ("named in a comment and a string", "// never `co_await runBlocking(…)`\n/* co_await runBlocking(pool, job) */\n"
     "char const* text = \"co_await runBlocking(\";\nauto r = co_await other(runs);\n"),
    ("a helper of a longer name", "Task f()\n{\n    co_await runBlockingLater(job);\n}\n"),
]


def run(check: str, root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, check, str(root)], text=True, capture_output=True)


def main() -> int:
    check = sys.argv[1]
    failed = []
    tree = run(check, pathlib.Path(check).resolve().parent.parent / "src")
    if tree.returncode != 0:
        failed.append(f"the tree: expected to pass, exit {tree.returncode}:\n{tree.stderr}")
    with tempfile.TemporaryDirectory() as scratch:
        for cases, expect_failure in ((BAD, True), (GOOD, False)):
            for what, source in cases:
                root = pathlib.Path(scratch, what.replace(" ", "-"))
                root.mkdir()
                (root / "Handler.cpp").write_text(source)
                result = run(check, root)
                if expect_failure and (result.returncode != 1 or f"{root / 'Handler.cpp'}:3:" not in result.stderr):
                    failed.append(f"{what}: expected exit 1 naming Handler.cpp:3, exit {result.returncode}:\n{result.stderr}")
                elif not expect_failure and result.returncode != 0:
                    failed.append(f"{what}: expected to pass, exit {result.returncode}:\n{result.stderr}")
    for failure in failed:
        print(failure, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
