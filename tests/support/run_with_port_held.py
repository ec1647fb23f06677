#!/usr/bin/env python3
"""Runs a command while this program holds a TCP port on 127.0.0.1 (as a user's own program
would), and exits with the command's status.
  run_with_port_held.py <port> <command> [args...]"""
import socket
import subprocess
import sys


def main() -> int:
    port = int(sys.argv[1])
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        held.bind(("127.0.0.1", port))
        held.listen()
    except OSError:
        # Something else holds it already, which is what the command must live with either way.
        held.close()
        held = None
    try:
        return subprocess.run(sys.argv[2:], check=False).returncode
    finally:
        if held:
            held.close()


if __name__ == "__main__":
    sys.exit(main())
