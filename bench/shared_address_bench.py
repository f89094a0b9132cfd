#!/usr/bin/env python3
"""Customers behind one address (carrier NAT) beside apps retrying stale
credentials: N customers log in from one loopback address and keep their
tunnels open, while 3 apps from that address retry every 2 s (a wrong saved
password, the right password of an expired client, the right password of a
deactivated account) for the given time; then a blip drops 20 of the
customers and they reconnect from the shared address, apps still retrying.
The reference, in the same run: 20 customers reconnecting from 20 addresses
of their own. Our server in the environment of tunnel_bench.py.

  python3 bench/shared_address_bench.py [--build build] [--customers 200] [--seconds 300]

Prints whether and when the shared address was locked, how many stale tries
the server checked, and the blip's reconnects (in, last one's time, tries)
next to the reference's. Run as root.
"""
import argparse, os, signal, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_bench as tb  # noqa: E402
from bench_util import run_threads  # noqa: E402

SHARED = "127.0.50.1"


def ssh_cmd(e, source, user, password):
    return ["sshpass", "-p", password, "ssh", *tb.COMMON, "-o", "NumberOfPasswordPrompts=1", "-o",
            "ProxyCommand=nc -s %s 127.0.0.1 %d" % (source, e.port), "-W", "127.0.0.1:%d" % e.echo, user + "@lumo"]


class Customer:
    """One customer's app: logs in (retrying every 2 s, as apps do) and keeps
    its tunnel open until dropped."""

    def __init__(self, e, source, user="bench"):
        self.e, self.source, self.user, self.p, self.tries = e, source, user, None, 0

    def connect(self, limit):
        start = time.time()
        while time.time() - start < limit:
            self.tries += 1
            p = subprocess.Popen(ssh_cmd(self.e, self.source, self.user, "benchpw"), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                p.stdin.write(b"ping\n")
                p.stdin.flush()
                ok = p.stdout.readline() == b"ping\n"
            except OSError:  # refused before the tunnel opened
                ok = False
            if ok:
                self.p = p
                return time.time() - start
            p.kill()
            p.wait()
            time.sleep(2)
        return None

    def drop(self):
        if self.p:
            self.p.kill()
            self.p.wait()
            self.p = None


def stale_app(e, user, password, stop, counts, key):
    while not stop.is_set():
        subprocess.run(ssh_cmd(e, SHARED, user, password), input=b"", stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        counts[key] += 1
        stop.wait(2)


def log_text(e):
    with open(e.work + "/server.log", errors="replace") as f:
        return f.read()


def add_accounts(e):
    h = tb.argon2id_text(b"stalepw")
    sql = ("INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('v','vencido','%s','cliente'),"
           " ('d','desligado','%s','revenda');"
           "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
           "SELECT id, 1, id, 'revenda' FROM usuarios WHERE usuario = 'vencido';"
           "UPDATE usuarios SET ativo = false WHERE usuario = 'desligado';" % (h, h))
    pg = e.pg
    subprocess.run(["psql", "-q", "-h", pg["PGHOST"], "-p", pg["PGPORT"], "-U", pg["PGUSER"], "-d", "postgres",
                    "-c", sql], check=True)


def blip(customers, limit):
    for c in customers:
        c.drop()
    times = [None] * len(customers)
    tries0 = [c.tries for c in customers]

    def one(i):
        times[i] = customers[i].connect(limit)

    run_threads(one, len(customers))
    ok = [t for t in times if t is not None]
    tries = sum(c.tries - t0 for c, t0 in zip(customers, tries0))
    return len(ok), (max(ok) if ok else float("nan")), tries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=tb.ROOT + "/build")
    ap.add_argument("--customers", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=300)
    ap.add_argument("--server-env", action="append", default=[], metavar="K=V")
    args = ap.parse_args()
    for k, v in (("mib", 1), ("tls", False), ("keep_log", None)):
        setattr(args, k, v)
    e = tb.Env(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # clean up on a plain kill too
    customers, own = [], []
    try:
        e.start(with_sshd=False)
        add_accounts(e)
        print("Shared address: %d customers on %s, 3 stale apps retrying every 2 s for %d s; load %.1f"
              % (args.customers, SHARED, args.seconds, os.getloadavg()[0]))
        # The 20 that the blip drops log in at the default cost; the others
        # with a cheap hash (tunnel_bench.py's idle account), so that setting
        # the scene takes seconds, not minutes.
        customers += [Customer(e, SHARED, "bench" if i < 20 else "benchidle") for i in range(args.customers)]
        t0 = time.time()
        times = [None] * len(customers)

        def first(i):
            times[i] = customers[i].connect(300)

        run_threads(first, len(customers))
        ok = [t for t in times if t is not None]
        print("  customers in: %d/%d, last after %.1f s" % (len(ok), len(customers), max(ok) if ok else 0))

        stop = threading.Event()
        counts = {"wrong": 0, "expired": 0, "inactive": 0}
        apps = [threading.Thread(target=stale_app, args=(e, u, p, stop, counts, k)) for u, p, k in (
            ("bench", "old-saved-pw", "wrong"), ("vencido", "stalepw", "expired"), ("desligado", "stalepw", "inactive"))]
        for a in apps:
            a.start()
        start = time.time()
        locked_at = None
        while time.time() - start < args.seconds:
            time.sleep(1)
            if locked_at is None and ("Lockout aplicado para IP %s " % SHARED) in log_text(e):
                locked_at = time.time() - start
        # The blip, apps still retrying.
        n_in, last, tries = blip(customers[:20], 300)
        stop.set()
        for a in apps:
            a.join()
        if locked_at is None and ("Lockout aplicado para IP %s " % SHARED) in log_text(e):
            locked_at = time.time() - start
        log = log_text(e)
        checked = sum(log.count("IP=%s usuario=\"%s\"" % (SHARED, u)) for u in ("vencido", "desligado")) + sum(
            1 for line in log.splitlines() if "Auth falhou (IP=%s usuario=\"bench\")" % SHARED in line)
        print("  stale tries sent: %s; checked by the server: %d" % (
            ", ".join("%s %d" % kv for kv in counts.items()), checked))
        print("  shared address locked: %s" % ("never" if locked_at is None else "after %.1f s" % locked_at))
        print("  blip, 20 customers on the shared address: in %d/20, last after %.1f s, %d tries" % (n_in, last, tries))
        # Reference: 20 customers, each on an address of its own.
        own += [Customer(e, "127.0.51.%d" % (i + 1)) for i in range(20)]
        run_threads(lambda i: own[i].connect(300), 20)
        r_in, r_last, r_tries = blip(own, 300)
        print("  reference, 20 customers on 20 addresses:    in %d/20, last after %.1f s, %d tries" % (
            r_in, r_last, r_tries))
        print("  load at the end %.1f; whole run %.0f s" % (os.getloadavg()[0], time.time() - t0))
    finally:
        for c in customers + own:
            c.drop()
        e.stop()


if __name__ == "__main__":
    main()
