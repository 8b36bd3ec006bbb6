#!/usr/bin/python3
"""Runs a program against the converter simulator: starts `zrccc sim` with the options given
before `--`, sets ZRCCC_COM1 to its pseudo-terminal, runs the program after `--` and exits
with the program's status. The simulator's output is printed when the program fails.

    with_simulator.py ZRCCC_TOOL [SIM_OPTION...] -- PROGRAM [ARG...]

ZRCCC_TOOL is one command line, split as a shell would: a cross build's tool runs under its
emulator ("qemu-arm -L /usr/arm-linux-gnueabihf build/.../zrccc").
"""
import os
import re
import shlex
import subprocess
import sys
import threading
import time


def main() -> int:
    split = sys.argv.index("--")
    tool, sim_options, program = shlex.split(sys.argv[1]), sys.argv[2:split], sys.argv[split + 1:]
    sim = subprocess.Popen([*tool, "sim", "--verbose", "--duration", "300000", *sim_options],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    assert sim.stdin is not None and sim.stdout is not None
    lines: list[str] = []
    started = threading.Event()

    def read() -> None:
        assert sim.stdout is not None
        for line in sim.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("ready"):
                started.set()
        started.set()  # the output ended, ready or not

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if not started.wait(20) or not any(l.startswith("ready") for l in lines):
        sim.kill()
        print("the simulator did not start:", *lines, sep="\n", file=sys.stderr)
        return 1
    device = next(m.group(1) for l in lines if (m := re.match(r"ZRCCC_COM1=(\S+)$", l)))
    begun = time.monotonic()
    status = subprocess.run(program, env=dict(os.environ, ZRCCC_COM1=device),
                            check=False).returncode
    print(f"{os.path.basename(program[0])}: exit {status} after "
          f"{time.monotonic() - begun:.1f} s")
    try:
        sim.stdin.write("quit\n")
        sim.stdin.flush()
        sim_status = sim.wait(timeout=20)
    except (BrokenPipeError, subprocess.TimeoutExpired):
        sim.kill()
        sim_status = sim.wait()
    reader.join(timeout=20)
    if status != 0 or sim_status != 0:
        print(f"simulator: exit {sim_status}; its output:", *lines, sep="\n")
    return status if status != 0 else sim_status


if __name__ == "__main__":
    sys.exit(main())
