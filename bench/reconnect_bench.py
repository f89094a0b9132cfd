#!/usr/bin/env python3
"""Reconnect storm: N SSH clients, each on its own loopback address, log in
at once and retry every second until each is in, as customers' apps do after
a server restart or a database hiccup; lumo-vpn beside OpenSSH's sshd in the
same run (the environment of tunnel_bench.py).

  python3 bench/reconnect_bench.py [--build build] [--clients 200] [--sshd-password USER:PASS]
  python3 bench/reconnect_bench.py --shared 200

With --shared N (ours only): N customers behind one address (as behind a
carrier NAT) and N on addresses of their own start at once and retry 3 s
after a refusal; printed per group: how many got in, when the last did, the
tries, and how many were told a wrong password or that the server is busy.

Prints, per server: how many got in, when the last one did, the attempts it
took in all, the server's peak resident memory and (ours) the lockouts its
log shows. sshd logs in with a key unless --sshd-password names a local
account (sshd is then reloaded with PasswordAuthentication yes, UsePAM no).
Needs what tunnel_bench.py needs; run as root.
"""
import argparse, os, signal, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_bench as tb  # noqa: E402
from bench_util import PeakSampler, run_threads  # noqa: E402


def allow_passwords(e):
    path = e.work + "/sshd_config"
    with open(path) as f:
        text = f.read().replace("PasswordAuthentication no", "PasswordAuthentication yes")
    with open(path, "w") as f:
        f.write(text)
    # sshd re-executes itself with the new configuration on SIGHUP.
    os.kill(e.sshd.pid, signal.SIGHUP)
    time.sleep(1)
    tb.wait_port(e.sport)


def reconnect(e, n, sshd_password):
    """n clients on distinct loopback addresses log in at once and retry every
    second until each is in (a reconnect storm after a restart)."""
    print("Reconnect storm: %d clients on distinct addresses, retrying every second" % n)
    sources = ["127.0.%d.%d" % (1 + (i + 10) // 250, 1 + (i + 10) % 250) for i in range(n)]
    servers = [("lumo-vpn", e.port, ["sshpass", "-p", "benchpw"], "bench@lumo")]
    if sshd_password:
        user, pw = sshd_password.split(":", 1)
        allow_passwords(e)
        servers.append(("sshd", e.sport, ["sshpass", "-p", pw], user + "@127.0.0.1"))
    else:
        servers.append(("sshd", e.sport, [], "root@127.0.0.1"))
    for name, port, prefix, login in servers:
        extra = [] if prefix else ["-i", e.work + "/clientkey"]
        def memory():
            if name == "lumo-vpn":
                return tb.rss_kib(e.server.pid)
            return sum(tb.rss_kib(p) for p in tb.sshd_pids(e.sshd.pid))

        start = time.time()
        done_at = [None] * n
        tries = [0] * n

        def one(i):
            cmd = prefix + ["ssh", *tb.COMMON, *extra, "-o", "ProxyCommand=nc -s %s 127.0.0.1 %d" % (sources[i], port),
                            "-W", "127.0.0.1:%d" % e.echo, login]
            while time.time() - start < 600:
                tries[i] += 1
                p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                p.stdin.write(b"ping\n")
                p.stdin.flush()
                ok = p.stdout.readline() == b"ping\n"
                p.kill()
                p.wait()
                if ok:
                    done_at[i] = time.time() - start
                    return
                time.sleep(1)

        with PeakSampler(memory) as sampler:
            run_threads(one, n)
        ok = [x for x in done_at if x is not None]
        locked = 0
        if name == "lumo-vpn":
            with open(e.work + "/server.log", errors="replace") as f:
                locked = sum(1 for line in f if "Lockout aplicado" in line)
        print("  %-9s in %d/%d   all in after %.1f s   tries %d   peak server memory %.1f MiB%s" % (
            name, len(ok), n, max(ok) if ok else float("nan"), sum(tries), sampler.peak / 1024,
            ("   lockouts %d" % locked) if name == "lumo-vpn" else ""))
        time.sleep(2)


def shared_storm(e, n):
    print("Shared-address storm: %d customers on one address + %d on their own, retrying 3 s after a refusal"
          % (n, n))
    sources = ["127.8.0.1"] * n + ["127.9.%d.%d" % (i // 250, 1 + i % 250) for i in range(n)]
    start = time.time()
    done_at, tries, denied, busy = [None] * (2 * n), [0] * (2 * n), [0], [0]

    def one(i):
        cmd = ["sshpass", "-p", "benchpw", "ssh", *tb.COMMON, "-o", "NumberOfPasswordPrompts=1",
               "-o", "ProxyCommand=nc -s %s 127.0.0.1 %d" % (sources[i], e.port), "-W", "127.0.0.1:%d" % e.echo,
               "bench@lumo"]
        while time.time() - start < 900:
            tries[i] += 1
            r = subprocess.run(cmd, input=b"ping\n", capture_output=True)
            if r.stdout == b"ping\n":
                done_at[i] = time.time() - start
                return
            if b"Permission denied" in r.stderr:
                denied[0] += 1
            if "servidor ocupado".encode() in r.stderr:
                busy[0] += 1
            time.sleep(3)

    run_threads(one, 2 * n)
    for name, part in (("shared", slice(0, n)), ("own", slice(n, 2 * n))):
        ok = [x for x in done_at[part] if x is not None]
        print("  %-7s in %d/%d   last in after %.1f s   tries %d" % (
            name, len(ok), n, max(ok) if ok else float("nan"), sum(tries[part])))
    print("  told a wrong password %d, told busy %d" % (denied[0], busy[0]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=tb.ROOT + "/build")
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--sshd-password", default="")
    ap.add_argument("--shared", type=int, default=0)
    args = ap.parse_args()
    env_args = argparse.Namespace(build=args.build, mib=1, server_env=[], tls=False, keep_log=None)
    e = tb.Env(env_args)
    try:
        if args.shared:
            e.start(with_sshd=False)
            shared_storm(e, args.shared)
            return
        e.start()
        reconnect(e, args.clients, args.sshd_password)
    finally:
        e.stop()


if __name__ == "__main__":
    main()
