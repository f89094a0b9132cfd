#!/usr/bin/env python3
"""Flood of tunnel connections that never log in: N connections to the
payload proxy, each sending "GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n" and then
nothing, from one loopback address or spread over many (127.0.x.y), beside
an open tunnel; our server in the environment of tunnel_bench.py.

  python3 bench/prelogin_flood_bench.py [--build build] [--conns 18000] [--addresses 1,2000]
  python3 bench/prelogin_flood_bench.py --customers silent,kexdone,recycling,wrongpw [--seconds 60]

Prints, per flood: how many connections were answered (admitted) and how
many closed at once (refused), the time a panel request, a new OpenSSH login
and an echo through the open tunnel take before and during the flood, and
the server's descriptors, resident memory and CPU. Run as root.

With --customers, customers log in during each named flood instead, kept up
for --seconds: "silent" (20,000 connections from 1,000 addresses that send
nothing), "kexdone" (OpenSSH clients from 100 addresses that finish the key
exchange and never send a password, 300 at a time), "recycling"
(connections from 1,000 addresses that send the payload and are closed by
the attacker after 4.5 s) and "wrongpw" (OpenSSH clients from 2,000
rotating addresses, each sending one wrong password of its own, 100 at a
time). Printed: of 10 new fast logins (one a second, one
try each, fresh addresses), how many got in on the first try; and the tries
a customer on a 2.5-s round-trip link (tests/support/slow_link.py) and one typing
the password for 12 s needed (3 at most, 3 s apart).
"""
import argparse, os, resource, select, socket, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_bench as tb  # noqa: E402
from bench_util import free_port  # noqa: E402

PAYLOAD = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def timed(fn):
    t = time.time()
    ok = fn()
    return (time.time() - t) * 1000, ok


def panel_get(port):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                        "http://127.0.0.1:%d/" % port], capture_output=True, text=True)
    return r.stdout.strip() == "200"


def new_login(e):
    r = subprocess.run(e.ours("127.0.0.1:%d" % e.echo), input=b"ping\n", capture_output=True, timeout=120)
    return r.stdout == b"ping\n"


class Tunnel:
    """One OpenSSH tunnel to the echo target, kept open."""

    def __init__(self, e):
        self.p = subprocess.Popen(e.ours("127.0.0.1:%d" % e.echo), stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def echo(self):
        self.p.stdin.write(b"x" * 63 + b"\n")
        self.p.stdin.flush()
        return self.p.stdout.readline() == b"x" * 63 + b"\n"


def flood(port, sources):
    socks, failed = [], 0
    for src in sources:
        s = socket.socket()
        try:
            s.bind((src, 0))
            s.connect(("127.0.0.1", port))
            s.send(PAYLOAD)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            failed += 1
            s.close()
    return socks, failed


def resolve(socks, secs=120):
    """Answered (admitted) or closed with nothing said (refused)."""
    pending, answered, refused = {s.fileno(): s for s in socks}, 0, 0
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    end = time.time() + secs
    while pending and time.time() < end:
        for fd, _ in poller.poll(500):
            s = pending.pop(fd, None)
            if s is None:
                continue
            poller.unregister(fd)
            try:
                got = s.recv(512)
            except OSError:
                got = b""
            if got:
                answered += 1
            else:
                refused += 1
    return answered, refused, len(pending)


def measure(e, panel, tunnel):
    return {"panel": timed(lambda: panel_get(panel)), "login": timed(lambda: new_login(e)),
            "echo": timed(tunnel.echo), "fds": fds(e.server.pid), "rss": tb.rss_kib(e.server.pid) / 1024}


HERE = os.path.dirname(os.path.abspath(__file__))


class Flood:
    """One flood kind kept up on its own threads until stopped or its budget
    of connections is spent."""

    def __init__(self, e, kind):
        self.e, self.kind, self.stop, self.opened, self.procs = e, kind, False, 0, []
        self.threads = [threading.Thread(target=getattr(self, kind), daemon=True)]
        for t in self.threads:
            t.start()

    def silent(self):
        socks, budget = [], 20000
        while not self.stop and self.opened < budget:
            if self.opened % 500 == 0:
                socks = [s for s in socks if self.still_open(s)]  # the server's refusals free descriptors here
            try:
                s = socket.socket()
            except OSError:  # out of descriptors here: what is open stays
                break
            try:
                s.bind(("127.1.%d.%d" % (self.opened % 1000 // 250, 1 + self.opened % 250), 0))
                s.connect(("127.0.0.1", self.e.port))
                socks.append(s)
            except OSError:
                s.close()
            self.opened += 1
            time.sleep(0.0005)
        while not self.stop:
            time.sleep(0.2)
        for s in socks:
            s.close()

    @staticmethod
    def still_open(s):
        try:
            return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) != b"" or s.close()
        except BlockingIOError:
            return True
        except OSError:
            s.close()
            return False

    def recycling(self):
        live = []
        while not self.stop:
            s = socket.socket()
            try:
                s.bind(("127.3.%d.%d" % (self.opened % 1000 // 250, 1 + self.opened % 250), 0))
                s.connect(("127.0.0.1", self.e.port))
                s.send(PAYLOAD)
                live.append((time.time() + 4.5, s))
            except OSError:
                s.close()
            self.opened += 1
            while live and live[0][0] <= time.time():
                live.pop(0)[1].close()
            time.sleep(0.01)
        for _, s in live:
            s.close()

    def kexdone(self):
        never = self.e.work + "/never.sh"
        with open(never, "w") as f:
            f.write("#!/bin/sh\nsleep 600\n")
        os.chmod(never, 0o755)
        env = dict(os.environ, SSH_ASKPASS=never, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
        while not self.stop:
            self.procs = [p for p in self.procs if p.poll() is None]
            while len(self.procs) < 300 and not self.stop:
                src = "127.4.0.%d" % (1 + self.opened % 100)
                cmd = ["ssh", *tb.COMMON, "-o", "ProxyCommand=nc -s %s 127.0.0.1 %d" % (src, self.e.port),
                       "-W", "127.0.0.1:9", "bench@lumo"]
                self.procs.append(subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
                self.opened += 1
            time.sleep(0.2)

    def wrongpw(self):
        while not self.stop:
            self.procs = [p for p in self.procs if p.poll() is None]
            while len(self.procs) < 100 and not self.stop:
                n = self.opened
                src = "127.10.%d.%d" % (n % 2000 // 250, 1 + n % 250)
                cmd = ["sshpass", "-p", "wrong%d" % n, "ssh", *tb.COMMON, "-o", "NumberOfPasswordPrompts=1",
                       "-o", "PreferredAuthentications=password",
                       "-o", "ProxyCommand=nc -s %s 127.0.0.1 %d" % (src, self.e.port),
                       "-W", "127.0.0.1:9", "bench@lumo"]
                self.procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
                self.opened += 1
            time.sleep(0.05)

    def end(self):
        self.stop = True
        for t in self.threads:
            t.join()
        for p in self.procs:
            p.kill()
            p.wait()


def customer_login(e, source, proxy=None, typist=False, limit=180):
    """One try: True when a line came back through the tunnel."""
    hop = proxy or "nc -s %s 127.0.0.1 %d" % (source, e.port)
    cmd = ["ssh", *tb.COMMON, "-o", "NumberOfPasswordPrompts=1", "-o", "PreferredAuthentications=password",
           "-o", "ProxyCommand=" + hop,
           "-W", "127.0.0.1:%d" % e.echo, "bench@lumo"]
    env = None
    if typist:
        env = dict(os.environ, SSH_ASKPASS=e.work + "/typist.sh", SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    else:
        cmd = ["sshpass", "-p", "benchpw"] + cmd
    try:
        r = subprocess.run(cmd, input=b"ping\n", capture_output=True, timeout=limit, env=env)
        return r.stdout == b"ping\n"
    except subprocess.TimeoutExpired:
        return False


def tries_until_in(fn, most=3):
    for n in range(1, most + 1):
        if fn():
            return n
        time.sleep(3)
    return None


def customers(e, kinds, seconds):
    with open(e.work + "/typist.sh", "w") as f:
        f.write("#!/bin/sh\nsleep 12\necho benchpw\n")
    os.chmod(e.work + "/typist.sh", 0o755)
    slow = "/usr/bin/python3 %s/../tests/support/slow_link.py 127.0.0.1 %d %%s 1.25" % (HERE, e.port)
    for round_, kind in enumerate(kinds):
        flood = Flood(e, kind)
        time.sleep(min(10, seconds / 3))  # the flood builds up first
        fast_ok = [False] * 10
        res = {}

        def fast(i):
            fast_ok[i] = customer_login(e, "127.5.%d.%d" % (round_, 1 + i))

        def slow_link():
            res["slow"] = tries_until_in(lambda: customer_login(e, None, proxy=slow % ("127.6.%d.1" % round_)))

        def typist():
            res["typist"] = tries_until_in(lambda: customer_login(e, "127.7.%d.1" % round_, typist=True))

        threads = [threading.Thread(target=slow_link), threading.Thread(target=typist)]
        for t in threads:
            t.start()
        for i in range(10):
            t = threading.Thread(target=fast, args=(i,))
            t.start()
            threads.append(t)
            time.sleep(1)
        for t in threads:
            t.join()
        flood.end()
        print("  %-9s flood (%d connections): fast logins in on the first try %d/10; 2.5-s round trip in on try %s;"
              " 12-s typist in on try %s" % (kind, flood.opened, sum(fast_ok), res.get("slow") or "never",
                                            res.get("typist") or "never"))
        time.sleep(15)  # the flood's leftovers close


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=tb.ROOT + "/build")
    ap.add_argument("--conns", type=int, default=18000)
    ap.add_argument("--addresses", default="1,2000", help="comma-separated address counts, one flood each")
    ap.add_argument("--server-env", action="append", default=[], metavar="K=V")
    ap.add_argument("--customers", default="", help="flood kinds to log customers in during (see above)")
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    panel = free_port()
    args.server_env.append("LUMO_PANEL_ADDR=127.0.0.1:%d" % panel)
    for k, v in (("mib", 1), ("tls", False), ("keep_log", None)):
        setattr(args, k, v)
    e = tb.Env(args)
    try:
        e.start(with_sshd=False)
        tb.wait_port(panel)
        tunnel = Tunnel(e)
        assert tunnel.echo(), "the tunnel does not relay"
        if args.customers:
            print("Customers logging in during floods")
            customers(e, args.customers.split(","), args.seconds)
            return
        print("Flood of %d connections that send the payload and then nothing" % args.conns)
        for n in (int(x) for x in args.addresses.split(",")):
            base = measure(e, panel, tunnel)
            cpu0, t0 = tb.cpu_seconds(e.server.pid), time.time()
            sources = ["127.0.0.2"] * args.conns if n == 1 else [
                "127.0.%d.%d" % (1 + (i % n) // 250, 1 + (i % n) % 250) for i in range(args.conns)]
            socks, failed = flood(e.port, sources)
            answered, refused, unresolved = resolve(socks)
            # A full total lets a newcomer displace only a stalled
            # connection: measure once the flood's first ones have stalled.
            time.sleep(max(0.0, t0 + 2 - time.time()))
            during = measure(e, panel, tunnel)
            cpu = (tb.cpu_seconds(e.server.pid) - cpu0) / (time.time() - t0) * 100
            print("  %d address(es): answered %d, refused %d, unresolved %d, connect failed %d; server CPU %.0f%%"
                  % (n, answered, refused, unresolved, failed, cpu))
            for key, label in (("panel", "panel GET /"), ("login", "new OpenSSH login + echo"),
                               ("echo", "echo through the open tunnel")):
                (b, bok), (d, dok) = base[key], during[key]
                print("    %-30s %8.1f ms %s -> %8.1f ms %s" % (label, b, "ok" if bok else "FAILED", d,
                                                                  "ok" if dok else "FAILED"))
            print("    descriptors %d -> %d, resident memory %.1f -> %.1f MiB"
                  % (base["fds"], during["fds"], base["rss"], during["rss"]))
            for s in socks:
                s.close()
            time.sleep(5)  # the server sees the closes and gives the places back
    finally:
        e.stop()


if __name__ == "__main__":
    main()
