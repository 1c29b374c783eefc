#!/usr/bin/env python3
"""ncurses as the peer of present_bench: the bytes it sends to an 80 x 25 terminal for a whole
screen of coloured text and for one changed cell, and the time of its refresh (doupdate) per
change. Runs curses in a pseudo-terminal; the counts come from the terminal's master side.

    python3 bench/present_peer.py [changes]      default 2000 one-cell changes
"""
import curses
import os
import pty
import select
import sys
import time

CHANGES = int(sys.argv[1]) if len(sys.argv) > 1 else 2000


def child(sync):
    os.environ["TERM"] = "xterm-256color"
    os.environ["LINES"], os.environ["COLUMNS"] = "25", "80"
    screen = curses.initscr()
    curses.start_color()
    for pair in range(1, 64):
        curses.init_pair(pair, pair % 8, (pair // 8) % 8)
    curses.curs_set(0)

    def done(tag):
        os.write(sync, tag.encode() + b"\n")
        os.read(ack_r, 1)

    for row in range(25):
        for col in range(80 if row < 24 else 79):
            screen.addch(row, col, ord("A") + (row + col) % 26, curses.color_pair(row % 63 + 1))
    screen.refresh()
    done("full")
    spent = {}
    for other in (False, True):
        total = 0.0
        for i in range(CHANGES):
            pair = (i % 2 + 20) if other else (12 % 63 + 1)
            screen.addch(12, 40, ord("a") + i % 26, curses.color_pair(pair))
            t0 = time.perf_counter()
            screen.refresh()
            total += time.perf_counter() - t0
            done("one-other" if other else "one-same")
        spent[other] = total / CHANGES
    curses.endwin()
    os.write(sync, ("time %.0f %.0f\n" % (spent[False] * 1e9, spent[True] * 1e9)).encode())


ack_r, ack_w = os.pipe()
sync_r, sync_w = os.pipe()
pid, master = pty.fork()
if pid == 0:
    os.close(sync_r)
    child(sync_w)
    os._exit(0)
os.close(sync_w)


def drain():
    n = 0
    while select.select([master], [], [], 0)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        n += len(chunk)
    return n


counts = {}
buf = b""
while True:
    data = os.read(sync_r, 4096)
    if not data:
        break
    buf += data
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        tag = line.decode()
        if tag.startswith("time"):
            _, same, other = tag.split()
            counts["time"] = (same, other)
            continue
        counts.setdefault(tag, []).append(drain())
        os.write(ack_w, b"x")
os.waitpid(pid, 0)
same, other = counts["time"]
print("ncurses full screen: %d bytes" % counts["full"][0])
print("ncurses one cell, same colours: %d bytes, refresh %s ns" % (counts["one-same"][-1], same))
print("ncurses one cell, other colours: %d bytes, refresh %s ns" % (counts["one-other"][-1], other))
