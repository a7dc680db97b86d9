#!/usr/bin/env python3
"""scripts/check-linking passes on a build whose pure libraries link no device
library, and fails, naming the library, when one links it through another, or
when the device libraries cannot be recognised at all.

Usage: check_linking_test.py CHECK
"""

import pathlib
import subprocess
import sys
import tempfile

# A project with the libraries' names and shapes, and stand-ins for the
# device libraries (imported targets, as pkg-config and FindCups give them).
PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(shape LANGUAGES CXX)
foreach(name PkgConfig::LIBUSB PkgConfig::LIBSERIALPORT Cups::Cups PkgConfig::VIPS)
    add_library(${{name}} INTERFACE IMPORTED)
endforeach()
add_library(pexolin_base INTERFACE)
add_library(pexolin_connections INTERFACE)
target_link_libraries(pexolin_connections INTERFACE pexolin_base {connections})
add_library(pexolin_devices INTERFACE)
target_link_libraries(pexolin_devices INTERFACE pexolin_connections)
add_library(pexolin_ticket INTERFACE)
target_link_libraries(pexolin_ticket INTERFACE {ticket})
add_library(pexolin_preview INTERFACE)
target_link_libraries(pexolin_preview INTERFACE pexolin_ticket)
add_library(pexolin_json INTERFACE)
target_link_libraries(pexolin_json INTERFACE pexolin_ticket {json})
"""

DEVICES = "PkgConfig::LIBUSB PkgConfig::LIBSERIALPORT Cups::Cups"


def main() -> int:
    check = sys.argv[1]
    cases = [
        # (what, connections' links, ticket's, json's, a line the check must print; None: it passes)
        ("the intended shape", DEVICES, "pexolin_base PkgConfig::VIPS", "", None),
        ("tickets through connections", DEVICES, "pexolin_connections", "", "pexolin_ticket links libusb"),
        ("previews through tickets", DEVICES, "pexolin_connections", "", "pexolin_preview links CUPS"),
        ("the codec through devices", DEVICES, "pexolin_base", "pexolin_devices", "pexolin_json links libserialport"),
        ("CUPS linked directly", DEVICES, "Cups::Cups", "", "pexolin_ticket links CUPS"),
        ("no device library to recognise", "", "pexolin_base", "", "the check proves nothing"),
    ]
    failed = []
    for what, connections, ticket, json, expected in cases:
        with tempfile.TemporaryDirectory() as scratch:
            source, build = pathlib.Path(scratch, "src"), pathlib.Path(scratch, "build")
            source.mkdir()
            (source / "CMakeLists.txt").write_text(PROJECT.format(connections=connections, ticket=ticket, json=json))
            subprocess.run(["cmake", "-S", source, "-B", build], check=True, capture_output=True)
            result = subprocess.run([sys.executable, check, str(build)], text=True, capture_output=True)
        if expected is None and result.returncode != 0:
            failed.append(f"{what}: expected to pass, exit {result.returncode}:\n{result.stderr}")
        elif expected is not None and (result.returncode != 1 or expected not in result.stderr):
            failed.append(f"{what}: expected exit 1 naming \"{expected}\", exit {result.returncode}:\n{result.stderr}")
    for failure in failed:
        print(failure, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
