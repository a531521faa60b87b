#!/usr/bin/env python3
"""Stand-in for a database server across a network link: forwards TCP to a Unix socket.

    silent_proxy.py ADDRESS PORT UNIX_SOCKET LIFETIME_SECONDS

Prints "ready" once it listens. The tests run it inside a network namespace of their own and
silence the link from outside; the proxy itself never stops on its own before LIFETIME_SECONDS.
"""
import os
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    address, port, target, lifetime = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    # A bounded life: a test that dies without cleaning up leaves no proxy behind for long.
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(16)
    print("ready", flush=True)
    while True:
        client, _ = server.accept()
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        upstream.connect(target)
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


if __name__ == "__main__":
    main()
