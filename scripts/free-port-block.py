#!/usr/bin/env python3
"""Prints the first block of three free loopback ports (scan, worker and control queue): the
preferred base when it is given and free, else the first free block from START in steps of three."""
import socket
import sys


def free(base):
    for port in range(base, base + 3):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def main():
    args = [int(a) for a in sys.argv[1:]]
    if len(args) not in (1, 2):
        sys.exit("usage: free-port-block.py [PREFERRED] START")
    start = args[-1]
    candidates = ([args[0]] if len(args) == 2 else []) + list(range(start, 65533, 3))
    base = next(p for p in candidates if free(p))
    print(base, base + 1, base + 2)


main()
