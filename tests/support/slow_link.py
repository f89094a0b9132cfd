#!/usr/bin/env python3
"""ProxyCommand for a slow link: connects to HOST:PORT from SOURCE and relays
stdin/stdout both ways, holding every piece DELAY seconds in each direction
(a link with twice that round trip).

  slow_link.py HOST PORT SOURCE DELAY

As on a real link, the connection reaches the server one DELAY after the
client starts, together with the client's first bytes (they travel with
the TCP handshake's last packet), not ahead of them.
"""
import os, socket, sys, threading, time

host, port, source, delay = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
upstream, connected = {}, threading.Event()


def send_up(data):
    connected.wait()
    upstream["s"].sendall(data)


def end_up():
    connected.wait()
    upstream["s"].shutdown(socket.SHUT_WR)


def pump(read, write, done):
    pending, lock = [], threading.Condition()

    def writer():
        while True:
            with lock:
                while not pending:
                    lock.wait()
                due, data = pending.pop(0)
            if due > time.monotonic():
                time.sleep(due - time.monotonic())
            if data is None:
                done()
                return
            write(data)

    threading.Thread(target=writer, daemon=True).start()
    while True:
        try:
            data = read()
        except OSError:
            data = b""
        with lock:
            pending.append((time.monotonic() + delay, data or None))
            lock.notify()
        if not data:
            return


def out(data):
    v = memoryview(data)
    while v:
        v = v[os.write(1, v):]


threading.Thread(target=pump, args=(lambda: os.read(0, 65536), send_up, end_up), daemon=True).start()
time.sleep(delay)
s = socket.create_connection((host, port), source_address=(source, 0))
upstream["s"] = s
connected.set()
pump(lambda: s.recv(65536), out, lambda: os._exit(0))
time.sleep(3600)
