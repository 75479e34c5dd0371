# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs a command (an example) against a private bus and the simulator: run_with_simulator.py
SIMULATOR COMMAND...; passes on the command's exit code and checks that it printed where the
head stopped."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import velmora_fixture  # noqa: E402

system = velmora_fixture.PrivateSystem(sys.argv[1])
try:
    system.start_simulator("--time-scale=10")
    done = subprocess.run(sys.argv[2:], stdout=subprocess.PIPE, text=True, timeout=60)
    sys.stdout.write(done.stdout)
    if done.returncode == 0 and "stopped at pan" not in done.stdout:
        print("the example did not say where the head stopped", file=sys.stderr)
        sys.exit(1)
    sys.exit(done.returncode)
finally:
    system.close()
