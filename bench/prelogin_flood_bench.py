#!/usr/bin/env python3
"""Flood of tunnel connections that never log in: N connections to the
payload proxy, each sending "GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n" and then
nothing, from one loopback address or spread over many (127.0.x.y), beside
an open tunnel; our server in the environment of tunnel_bench.py.

  python3 bench/prelogin_flood_bench.py [--build build] [--conns 18000] [--addresses 1,2000]

Prints, per flood: how many connections were answered (admitted) and how
many closed at once (refused), the time a panel request, a new OpenSSH login
and an echo through the open tunnel take before and during the flood, and
the server's descriptors, resident memory and CPU. Run as root.
"""
import argparse, os, resource, select, socket, subprocess, sys, time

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=tb.ROOT + "/build")
    ap.add_argument("--conns", type=int, default=18000)
    ap.add_argument("--addresses", default="1,2000", help="comma-separated address counts, one flood each")
    ap.add_argument("--server-env", action="append", default=[], metavar="K=V")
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
        print("Flood of %d connections that send the payload and then nothing" % args.conns)
        for n in (int(x) for x in args.addresses.split(",")):
            base = measure(e, panel, tunnel)
            cpu0, t0 = tb.cpu_seconds(e.server.pid), time.time()
            sources = ["127.0.0.2"] * args.conns if n == 1 else [
                "127.0.%d.%d" % (1 + (i % n) // 250, 1 + (i % n) % 250) for i in range(args.conns)]
            socks, failed = flood(e.port, sources)
            answered, refused, unresolved = resolve(socks)
            # A full total lets a newcomer displace only a connection that
            # has waited 5 s: measure once the flood's first ones have.
            time.sleep(max(0.0, t0 + 6 - time.time()))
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
