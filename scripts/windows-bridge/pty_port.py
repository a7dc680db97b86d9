#!/usr/bin/env python3
"""A pty pair that Wine maps as a COM port: the slave's name goes to NAME_FILE,
and every byte written to the port is saved to OUT_FILE. Ends once EXPECTED
bytes have arrived and the line has been quiet for a moment (so extra bytes are
caught too), or after SECONDS.

usage: pty_port.py NAME_FILE OUT_FILE EXPECTED SECONDS
"""
import os
import pty
import select
import sys
import time
import tty

name_file, out_file, expected, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
master, slave = pty.openpty()
# No line discipline between the port and the test: bytes pass as written.
tty.setraw(slave)
with open(name_file + ".tmp", "w") as f:
    f.write(os.ttyname(slave))
os.rename(name_file + ".tmp", name_file)

got = bytearray()
end = time.monotonic() + seconds
quiet_since = None
while time.monotonic() < end:
    ready, _, _ = select.select([master], [], [], 0.1)
    if ready:
        try:
            got += os.read(master, 65536)
        except OSError:
            time.sleep(0.1)
        quiet_since = None
    elif len(got) >= expected:
        quiet_since = quiet_since or time.monotonic()
        if time.monotonic() - quiet_since > 0.5:
            break
with open(out_file, "wb") as f:
    f.write(got)
# The slave stays open until here, so Wine never sees the line hang up mid-test.
os.close(slave)
os.close(master)
