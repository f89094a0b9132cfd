#!/usr/bin/env python3
"""Reconnect storms: SSH clients, each on its own loopback address, log in at
once, as customers' apps do after a server restart or a database hiccup (the
environment of tunnel_bench.py).

  python3 bench/reconnect_bench.py [--build build] [--clients 200] [--sshd-password USER:PASS]
  python3 bench/reconnect_bench.py --give-up 45 [--clients 600] [--hash-seconds 20]
  python3 bench/reconnect_bench.py --shared 200

With --shared N (ours only): N customers behind one address (as behind a
carrier NAT) and N on addresses of their own start at once and retry 3 s
after a refusal; printed per group: how many got in, when the last did, the
tries, and how many were told a wrong password or that the server is busy.

Without --give-up, N clients of one account retry every second until each
is in, lumo-vpn beside OpenSSH's sshd in the same run. Printed, per server:
how many got in, when the last one did, the attempts it took in all, the
server's peak resident memory and (ours) the lockouts its log shows. sshd
logs in with a key unless --sshd-password names a local account (sshd is
then reloaded with PasswordAuthentication yes, UsePAM no).

With --give-up S, a quiet storm against our server only: N customers, each
its own client account with a plan and a valid subscription (default-cost
Argon2id hashes, 64 MiB), log in at once; a customer whose first echo has
not come back S seconds after the start gives up (a refused try is retried
after a second until then). Printed: how many got in and when the last did,
the logins per second (logins over the time of the last one), the
machine's raw Argon2id rate with every core (Debian's argon2 tool, the same
cost, one run per pair of cores at once, as many hashing threads as the
server's permits; measured just before and just after the storm, their mean
is the reference), their ratio, and how many logins the server's log shows
on the fallback plan "gratuito" (none while the database answers).
Needs what tunnel_bench.py needs; run as root.
"""
import argparse, os, select, signal, subprocess, sys, threading, time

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


def ping_through(cmd, limit=None, opened=None):
    """Runs one client (`cmd`, an ssh -W to the echo target) and sends a
    line; True when the line came back (within `limit` seconds when given,
    a number or a function giving it, counted from when the event `opened`
    is set when one is given)."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        p.stdin.write(b"ping\n")
        p.stdin.flush()
        if opened is not None:
            opened.wait()
        if limit is not None:
            left = limit() if callable(limit) else limit
            poller = select.poll()  # select() cannot take descriptors past 1024
            poller.register(p.stdout, select.POLLIN)
            if not poller.poll(max(0.0, left) * 1000):
                return False
        return p.stdout.readline() == b"ping\n"
    finally:
        p.kill()
        p.wait()


class StartingGate:
    """Holds n clients' connections until all of them have started: each
    client's ProxyCommand says it is ready and waits on a FIFO, and run()
    opens the FIFO once every client is waiting, so that the storm measures
    the server, not the starting of 3n client processes on the same machine.
    A hop that reaches the FIFO later (a retry) passes within 50 ms."""

    def __init__(self, work, n):
        self.n, self.ready, self.fifo = n, work + "/gate-ready", work + "/gate"
        os.makedirs(self.ready, exist_ok=True)
        if not os.path.exists(self.fifo):
            os.mkfifo(self.fifo)
        self.start, self.opened, self.closing = None, threading.Event(), False

    def hop(self, i, command):
        return "sh -c ': > %s/%d; read x < %s; exec %s'" % (self.ready, i, self.fifo, command)

    def _keep_open(self):
        while not self.closing:
            try:
                fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # nobody waiting
                time.sleep(0.05)
                continue
            try:
                os.write(fd, b"\n" * self.n)
            except OSError:
                pass
            os.close(fd)
            time.sleep(0.05)

    def run(self, clients):
        t = threading.Thread(target=clients)
        t.start()
        limit = time.time() + 300
        while len(os.listdir(self.ready)) < self.n and time.time() < limit:
            time.sleep(0.1)
        time.sleep(0.5)  # the last ones from their mark to the FIFO
        self.start = time.time()
        self.opened.set()
        opener = threading.Thread(target=self._keep_open)
        opener.start()
        t.join()
        self.closing = True
        opener.join()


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
                if ping_through(cmd):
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


PLAN = "BenchStorm"


def storm_accounts(e, n):
    """n client accounts storm1..stormN with the bench password at the
    default cost, each with a valid subscription to one plan."""
    h = tb.argon2id_text(b"benchpw")
    sql = ("INSERT INTO planos (nome, download_mbps, upload_mbps, maximo_conexoes, limite_udp) "
           "VALUES ('%s', 100, 50, 2, 4);"
           "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) "
           "SELECT 'storm' || g, 'storm' || g, '%s', 'cliente' FROM generate_series(1, %d) g;"
           "INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo) "
           "SELECT u.id, p.id, 2, r.id, 'revenda' FROM usuarios u, planos p, usuarios r "
           "WHERE u.usuario LIKE 'storm%%' AND p.nome = '%s' AND r.usuario = 'bench';"
           "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) "
           "SELECT c.id, c.plano_id, now() - interval '1 day', now() + interval '30 days' "
           "FROM clientes c JOIN usuarios u ON u.id = c.id WHERE u.usuario LIKE 'storm%%';" % (PLAN, h, n, PLAN))
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", "-h", e.pg["PGHOST"], "-p", e.pg["PGPORT"], "-U",
                    e.pg["PGUSER"], "-d", "postgres", "-c", sql], check=True)


def raw_hash_rate(seconds, workers):
    """Argon2id runs per second of the bench cost by `workers` tool runs at
    once (two lanes each), for `seconds`."""
    count = [0] * workers
    end = time.time() + seconds

    def loop(i):
        while time.time() < end:
            subprocess.run(["argon2", "saltsaltsaltsalt", "-id", "-t", "3", "-m", "16", "-p", "2", "-l", "32", "-r"],
                           input=b"benchpw", stdout=subprocess.DEVNULL, check=True)
            count[i] += 1

    start = time.time()
    run_threads(loop, workers)
    return sum(count) / (time.time() - start)


def own_hash_rate(e, seconds, workers):
    """The server's own hash, bare (bench/hash_rate_bench): `workers` at
    once for `seconds`; None when that bench is not built."""
    path = e.args.build + "/bench/hash_rate_bench"
    if not os.path.exists(path):
        return None
    out = subprocess.run([path, str(workers), str(seconds)], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("server's hash"):
            return float(line.rsplit(":", 1)[1].strip().rstrip("/s"))
    return None


def give_up_storm(e, n, give_up, hash_seconds):
    print("Quiet storm: %d customers on distinct addresses, own accounts, giving up after %d s" % (n, give_up))
    storm_accounts(e, n)
    sources = ["127.0.%d.%d" % (1 + (i + 10) // 250, 1 + (i + 10) % 250) for i in range(n)]
    # The reference: one run per pair of cores (two lanes each), every core
    # busy with as many hashing threads as the server's permits allow.
    pairs = max(1, (os.cpu_count() or 2) // 2)
    load_before = os.getloadavg()[0]
    before = raw_hash_rate(hash_seconds, pairs)
    gate = StartingGate(e.work, n)
    done_at = [None] * n
    tries = [0] * n

    def one(i):
        hop = gate.hop(i, "nc -s %s 127.0.0.1 %d" % (sources[i], e.port))
        # The client's own timeout covers its wait at the gate; the bench
        # gives up for it, `give_up` seconds after the gate opens.
        cmd = ["sshpass", "-p", "benchpw", "ssh", *tb.COMMON, "-o", "ConnectTimeout=%d" % (give_up + 300),
               "-o", "ProxyCommand=" + hop, "-W", "127.0.0.1:%d" % e.echo, "storm%d@lumo" % (i + 1)]
        while gate.start is None or time.time() - gate.start < give_up:
            tries[i] += 1
            if ping_through(cmd, lambda: give_up - (time.time() - gate.start), gate.opened):
                done_at[i] = time.time() - gate.start
                return
            time.sleep(1)

    cpu_before = tb.cpu_seconds(e.server.pid)
    with PeakSampler(lambda: tb.rss_kib(e.server.pid)) as sampler:
        gate.run(lambda: run_threads(one, n))
    server_cpu = tb.cpu_seconds(e.server.pid) - cpu_before
    load_after = os.getloadavg()[0]
    after = raw_hash_rate(hash_seconds, pairs)
    own = own_hash_rate(e, hash_seconds, pairs)
    ok = sorted(x for x in done_at if x is not None)
    with open(e.work + "/server.log", errors="replace") as f:
        auth_ok = [line for line in f if "[SSH] Auth OK" in line and 'usuario="storm' in line]
    fallback = sum(1 for line in auth_ok if "plano=gratuito" in line)
    # The server's own rate: its accepted passwords over the seconds from the
    # storm's start to the last one (the log's stamps are whole seconds).
    stamps = [time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S")) for line in auth_ok]
    server_rate = len(stamps) / max(1.0, max(stamps) + 1 - gate.start) if stamps else 0.0
    rate = len(ok) / ok[-1] if ok else 0.0
    reference = (before + after) / 2
    print("  in %d/%d within %d s   last in after %.1f s   tries %d   peak server memory %.1f MiB" % (
        len(ok), n, give_up, ok[-1] if ok else float("nan"), sum(tries), sampler.peak / 1024))
    print("  logins/s %.2f (server's log %.2f)   raw Argon2id/s with all cores (%d runs at once) %.2f before, "
          "%.2f after   ratio %.2f (%.2f)" % (rate, server_rate, pairs, before, after,
                                            rate / reference if reference else float("nan"),
                                            server_rate / reference if reference else float("nan")))
    if own:
        print("  the server's own hash alone, %d at once: %.2f/s   ratio %.2f (%.2f)" % (
            pairs, own, rate / own, server_rate / own))
    print("  logins in the log %d, on the fallback plan \"gratuito\" %d   server CPU %.1f s   "
          "load average %.1f before, %.1f after" % (len(auth_ok), fallback, server_cpu, load_before, load_after))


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
    ap.add_argument("--clients", type=int, default=None, help="default 200, or 600 with --give-up")
    ap.add_argument("--sshd-password", default="")
    ap.add_argument("--give-up", type=int, default=0, help="the quiet storm whose customers give up after this many s")
    ap.add_argument("--hash-seconds", type=int, default=20, help="--give-up: length of each raw hash-rate run")
    ap.add_argument("--shared", type=int, default=0, help="the shared-address storm with this many customers per group")
    ap.add_argument("--keep-log", help="copy our server's log here at the end")
    args = ap.parse_args()
    clients = args.clients or (600 if args.give_up else 200)
    env_args = argparse.Namespace(build=args.build, mib=1, server_env=[], tls=False, keep_log=args.keep_log)
    e = tb.Env(env_args)
    try:
        e.start(with_sshd=not (args.give_up or args.shared))
        if args.shared:
            shared_storm(e, args.shared)
        elif args.give_up:
            give_up_storm(e, clients, args.give_up, args.hash_seconds)
        else:
            reconnect(e, clients, args.sshd_password)
    finally:
        e.stop()


if __name__ == "__main__":
    main()
