#!/usr/bin/env python3
"""Tunnel benchmarks: lumo-vpn's SSH tunnel beside OpenSSH's sshd, measured in
the same run, on the same machine, with the same client and the same bytes.

  python3 bench/tunnel_bench.py [--build build] [--mib 1024] [--close 10] [--idle 1000] [--storm 50]

Needs: PostgreSQL 15 binaries (scripts/pg.sh), openssh-server, openssh-client,
sshpass, nc, argon2. Run as root (sshd wants /run/sshd; pg.sh runs the cluster
as "postgres"). Both servers are reached through `ProxyCommand nc`, so both
paths have the same extra hop; our server gets raw SSH (no payload).

With --tls both are reached through TLS with `ProxyCommand openssl s_client`:
our server on its TLS front end, sshd behind Debian's stunnel4 (installed here
with apt-get when missing), the usual "SSH over SSL" stack; the reference's CPU
is stunnel's and sshd's summed.
"""
import argparse, os, re, secrets, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_util import PeakSampler, free_port, run_threads, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def argon2id_text(password, cost=("-t", "3", "-m", "16", "-p", "2")):
    """The stored form of `password` (bytes) at the server's default cost
    unless `cost` names another (argon2 tool flags)."""
    salt = secrets.token_hex(8)
    return subprocess.run(["argon2", salt, "-id", *cost, "-l", "32", "-e"],
                          input=password, capture_output=True, check=True).stdout.decode().strip()


def ps_rss_kib(pids):
    """Resident memory in KiB, summed over pids, as `ps -o rss` shows it."""
    pids = [str(p) for p in pids]
    if not pids:
        return 0
    out = subprocess.run(["ps", "-o", "rss=", "-p", ",".join(pids)], capture_output=True, text=True).stdout
    return sum(int(x) for x in out.split())


def rss_kib(pid, key="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def threads(pid):
    return rss_kib(pid, "Threads")


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, children=False):
    """User + system CPU of a process (all its threads, live or ended); with
    children, also that of its reaped children (and theirs)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            rest = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    ticks = int(rest[11]) + int(rest[12])
    if children:
        ticks += int(rest[13]) + int(rest[14])
    return ticks / TICK


def children_gone(pid, secs=10):
    """Waits until a process has no children left (so their CPU time has been
    added to its own children's total)."""
    end = time.time() + secs
    path = "/proc/%d/task/%d/children" % (pid, pid)
    while time.time() < end:
        try:
            with open(path) as f:
                if not f.read().split():
                    return
        except OSError:
            return
        time.sleep(0.05)


def sshd_pids(master):
    out = subprocess.run(["pgrep", "-f", "sshd: "], capture_output=True, text=True).stdout.split()
    pids = [int(p) for p in out]
    return [master] + [p for p in pids if p != master]


# --- TCP peers: sink (reads to EOF), source (sends N bytes), echo ---------
def serve(kind, nbytes=0):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(4096)

    def conn(c):
        try:
            if kind == "sink":
                while c.recv(1 << 20):
                    pass
            elif kind == "source":
                chunk = b"\0" * (1 << 20)
                left = nbytes
                while left > 0:
                    c.sendall(chunk[: min(left, len(chunk))])
                    left -= min(left, len(chunk))
            else:
                while True:
                    d = c.recv(65536)
                    if not d:
                        break
                    c.sendall(d)
        except OSError:
            pass
        c.close()

    def loop():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=conn, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return ls.getsockname()[1]


class Env:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="lumo-tbench.")
        os.chmod(self.work, 0o755)
        self.procs = []

    def start(self, with_sshd=True):
        w = self.work
        env = dict(l.split("=", 1) for l in subprocess.run(
            [ROOT + "/scripts/pg.sh", "start", w + "/pg"], capture_output=True, text=True, check=True).stdout.split())
        self.pg = env
        for name in ("hostkey", "clientkey"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", w + "/" + name], check=True)
        # Our server.
        self.port = free_port()
        self.tls_port = free_port()
        os.makedirs(w + "/etc")
        with open(w + "/etc/config.json", "w") as f:
            f.write('{"proxy_ports": [%d]}' % self.port)
        senv = dict(os.environ, LUMO_TUNNEL_LOCAL_TARGETS="127.0.0.1:*", LUMO_ETC_DIR=w + "/etc", SSH_HOST_KEY_PATH=w + "/hostkey", DB_HOST=env["PGHOST"],
                    DB_PORT=env["PGPORT"], DB_USER=env["PGUSER"], DB_NAME="postgres",
                    LUMO_PANEL_ADDR="127.0.0.1:%d" % free_port(), LUMO_TLS_PORT=str(self.tls_port))
        senv.update(kv.split("=", 1) for kv in self.args.server_env)
        self.server = subprocess.Popen([self.args.build + "/src/lumo-vpn", "server"], env=senv,
                                       stdout=subprocess.DEVNULL, stderr=open(w + "/server.log", "w"))
        wait_port(self.port)
        wait_port(self.tls_port)
        h = argon2id_text(b"benchpw")
        # The idle tunnels log in with a cheap hash (4 MiB, one pass): a
        # thousand default-cost logins would take minutes behind the hashing
        # permits, and the hash's memory is given back once it is done.
        cheap = argon2id_text(b"benchpw", ("-t", "1", "-m", "12", "-p", "1"))
        sql = ("INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('bench','bench','%s','revenda');"
               "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('idle','benchidle','%s','revenda');"
               "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
               "SELECT id, 1000000, id, 'revenda' FROM usuarios WHERE usuario IN ('bench', 'benchidle');" % (h, cheap))
        subprocess.run(["psql", "-q", "-h", env["PGHOST"], "-p", env["PGPORT"], "-U", env["PGUSER"], "-d", "postgres",
                        "-c", sql], check=True)
        # OpenSSH's sshd.
        if with_sshd:
            self.sport = free_port()
            os.makedirs("/run/sshd", exist_ok=True)
            with open(w + "/sshd_config", "w") as f:
                f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/hostkey\nAuthorizedKeysFile %s/clientkey.pub\n"
                        "PasswordAuthentication no\nPermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                        "AllowTcpForwarding yes\nPidFile %s/sshd.pid\nMaxStartups 2000\nLogLevel ERROR\n"
                        % (self.sport, w, w, w))
            self.sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", w + "/sshd_config", "-E", w + "/sshd.log"])
            wait_port(self.sport)
        if self.args.tls:
            self.start_stunnel()
        self.sink = serve("sink")
        self.source = serve("source", self.args.mib << 20)
        self.echo = serve("echo")

    def start_stunnel(self):
        """Debian's stunnel4 in front of sshd, with a P-256 certificate like
        ours."""
        w = self.work
        if not shutil.which("stunnel4"):
            subprocess.run(["apt-get", "install", "-y", "-q", "stunnel4"], check=True,
                           stdout=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "30", "-subj", "/CN=bench", "-keyout", w + "/stunnel.key",
                        "-out", w + "/stunnel.pem"], check=True, capture_output=True)
        self.stunnel_port = free_port()
        with open(w + "/stunnel.conf", "w") as f:
            f.write("foreground = yes\npid =\nsyslog = no\ndebug = 3\noutput = %s/stunnel.log\n"
                    "[ssh]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s/stunnel.pem\n"
                    "key = %s/stunnel.key\n" % (w, self.stunnel_port, self.sport, w, w))
        self.stunnel = subprocess.Popen(["stunnel4", w + "/stunnel.conf"], stderr=subprocess.DEVNULL)
        wait_port(self.stunnel_port)

    def ours(self, target, extra=(), user="bench"):
        hop = "nc 127.0.0.1 %d" % self.port
        if self.args.tls:  # through the TLS front end (its bridge) instead
            hop = "openssl s_client -quiet -connect 127.0.0.1:%d 2>/dev/null" % self.tls_port
        return ["sshpass", "-p", "benchpw", "ssh", *COMMON, *extra, "-o", "ProxyCommand=" + hop,
                "-W", target, user + "@lumo"]

    def theirs(self, target, extra=()):
        hop = "nc 127.0.0.1 %d" % self.sport
        if self.args.tls:  # through stunnel in front of sshd
            hop = "openssl s_client -quiet -connect 127.0.0.1:%d 2>/dev/null" % self.stunnel_port
        return ["ssh", *COMMON, *extra, "-i", self.work + "/clientkey", "-o",
                "ProxyCommand=" + hop, "-W", target, "root@127.0.0.1"]

    def stop(self):
        for p in (getattr(self, "server", None), getattr(self, "sshd", None), getattr(self, "stunnel", None)):
            if p:
                p.kill()
                p.wait()
        subprocess.run([ROOT + "/scripts/pg.sh", "stop", self.work + "/pg"], capture_output=True)
        if self.args.keep_log:
            shutil.copy(self.work + "/server.log", self.args.keep_log)
        shutil.rmtree(self.work, ignore_errors=True)


COMMON = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
          "-o", "Compression=no"]


def bulk(e, mib, repeat):
    best = {}
    for _ in range(repeat):  # alternate the servers; keep each one's best run
        for row in bulk_once(e, mib):
            old = best.get(row[0])
            best[row[0]] = row if not old else tuple([row[0]] + [min(a, b) for a, b in zip(old[1:], row[1:])])
    rows = [best["lumo-vpn"], best["sshd"]]
    gib = mib / 1024
    ref = "stunnel+sshd" if e.args.tls else "sshd"
    print("Bulk relay%s, %d MiB each way, best of %d (seconds; MiB/s; server CPU seconds per GiB relayed)" % (
        " through TLS" if e.args.tls else "", mib, repeat))
    for name, up, down, cpu_up, cpu_down in rows:
        print("  %-12s upload %6.2f s (%7.1f MiB/s) %5.2f CPU-s/GiB   download %6.2f s (%7.1f MiB/s) %5.2f CPU-s/GiB" % (
            ref if name == "sshd" else name, up, mib / up, cpu_up / gib, down, mib / down, cpu_down / gib))
    print("  ratio ours/%s: wall upload %.2f, download %.2f; CPU upload %.2f, download %.2f" % (
        ref, rows[0][1] / rows[1][1], rows[0][2] / rows[1][2], rows[0][3] / rows[1][3], rows[0][4] / rows[1][4]))


def server_cpu(e, name):
    """CPU seconds the server has used so far. sshd forks per connection: its
    master's own time plus that of every connection process it has reaped,
    once the last one is gone."""
    if name == "lumo-vpn":
        return cpu_seconds(e.server.pid)
    children_gone(e.sshd.pid)
    total = cpu_seconds(e.sshd.pid, children=True)
    if e.args.tls:
        total += cpu_seconds(e.stunnel.pid, children=True)
    return total


def login_cpu(e, name, cmd):
    """Server CPU of one tunnel that relays nothing (login, key exchange,
    set-up and close; our login includes its Argon2id hash): taken off each
    bulk run so that the per-GiB figures count the relay alone."""
    runs = []
    for _ in range(3):
        c0 = server_cpu(e, name)
        subprocess.run(cmd("127.0.0.1:%d" % e.sink), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        runs.append(server_cpu(e, name) - c0)
    return min(runs)


def bulk_once(e, mib):
    rows = []
    for name, cmd in (("lumo-vpn", e.ours), ("sshd", e.theirs)):
        login = login_cpu(e, name, cmd)
        perf = None
        if e.args.perf and name == "lumo-vpn":  # profile our server's upload and download
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", e.args.perf, "-p", str(e.server.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        c0 = server_cpu(e, name)
        t = time.time()
        with subprocess.Popen(cmd("127.0.0.1:%d" % e.sink), stdin=subprocess.PIPE) as p:
            chunk = b"\0" * (1 << 20)
            for _ in range(mib):
                p.stdin.write(chunk)
            p.stdin.close()
            p.wait()
        up = time.time() - t
        c1 = server_cpu(e, name)
        t = time.time()
        n = 0
        with subprocess.Popen(cmd("127.0.0.1:%d" % e.source), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) as p:
            while True:
                d = p.stdout.read(1 << 20)
                if not d:
                    break
                n += len(d)
            p.wait()
        down = time.time() - t
        c2 = server_cpu(e, name)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        if n != mib << 20:
            print("  %s: download got %d bytes" % (name, n))
        rows.append((name, up, down, max(0.0, c1 - c0 - login), max(0.0, c2 - c1 - login)))
    return rows


def idle_libssh(e, n):
    """n tunnels from one libssh client process (idle_tunnels_bench), for
    sizes where one OpenSSH client per tunnel would not fit the machine."""
    base = ps_rss_kib([e.server.pid])
    p = subprocess.Popen([e.args.build + "/bench/idle_tunnels_bench", "127.0.0.1", str(e.port), "benchidle",
                          "benchpw", str(e.echo), str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().split()
    up = int(line[1]) if len(line) == 2 else 0
    time.sleep(2)
    mem, thr = ps_rss_kib([e.server.pid]), threads(e.server.pid)
    print("  %-9s up %d   resident %8.1f MiB (%.0f KiB per tunnel over the %.1f MiB before)   threads %d   "
          "(libssh clients)" % ("lumo-vpn", up, mem / 1024, (mem - base) / max(1, n), base / 1024, thr))
    p.stdin.close()
    p.wait()
    time.sleep(3)


def idle(e, n):
    print("Idle tunnels: %d each (opened in batches of 20, each answering once)" % n)
    if e.args.idle_client == "libssh":
        return idle_libssh(e, n)
    servers = (("lumo-vpn", lambda t: e.ours(t, user="benchidle")), ("sshd", e.theirs))
    if e.args.no_ref:
        servers = servers[:1]
    for name, cmd in servers:
        procs, up = [], 0
        if name == "lumo-vpn":
            base = ps_rss_kib([e.server.pid])
        else:
            base = ps_rss_kib(sshd_pids(e.sshd.pid))
        while len(procs) < n:
            batch = []
            for _ in range(min(20, n - len(procs))):
                batch.append(subprocess.Popen(cmd("127.0.0.1:%d" % e.echo), stdin=subprocess.PIPE,
                                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
            for p in batch:
                try:
                    p.stdin.write(b"x\n")
                    p.stdin.flush()
                    up += p.stdout.readline() == b"x\n"
                except OSError:
                    pass
            procs += batch
        time.sleep(2)
        if name == "lumo-vpn":
            mem, thr = ps_rss_kib([e.server.pid]), threads(e.server.pid)
        else:
            pids = sshd_pids(e.sshd.pid)
            mem, thr = ps_rss_kib(pids), len(pids)
        print("  %-9s up %d   resident %8.1f MiB (%.0f KiB per tunnel over the %.1f MiB before)   "
              "threads/processes %d" % (name, up, mem / 1024, (mem - base) / max(1, n), base / 1024, thr))
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
        time.sleep(3)


def storm(e, n):
    print("Login storm: %d concurrent connect-to-first-echo" % n)
    for name, cmd in (("lumo-vpn", e.ours), ("sshd", e.theirs)):
        def memory():
            if name == "lumo-vpn":
                return rss_kib(e.server.pid)
            return sum(rss_kib(p) for p in sshd_pids(e.sshd.pid))

        lat = [None] * n

        def one(i):
            t = time.time()
            p = subprocess.Popen(cmd("127.0.0.1:%d" % e.echo), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            p.stdin.write(b"ping\n")
            p.stdin.flush()
            if p.stdout.readline() == b"ping\n":
                lat[i] = time.time() - t
            p.kill()
            p.wait()

        with PeakSampler(memory) as sampler:
            run_threads(one, n)
        ok = sorted(x for x in lat if x is not None)
        if not ok:
            print("  %-9s no successful login" % name)
            continue
        p50 = ok[len(ok) // 2]
        p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))]
        print("  %-9s ok %d/%d   p50 %.3f s   p99 %.3f s   peak server memory %.1f MiB" % (
            name, len(ok), n, p50, p99, sampler.peak / 1024))
        time.sleep(2)


def descendants(pid):
    out = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(k) for k in f.read().split()]
    except OSError:
        return out
    for k in kids:
        out.append(k)
        out += descendants(k)
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def psql(e, sql):
    return subprocess.run(["psql", "-qAt", "-h", e.pg["PGHOST"], "-p", e.pg["PGPORT"], "-U", e.pg["PGUSER"], "-d",
                           "postgres", "-c", sql], capture_output=True, text=True).stdout.strip()


def close(e, runs):
    """A client that goes away: how long until its session row is finished.
    The ProxyCommand (nc) holds the client's socket; it is killed, and the
    row's finalizado_em (the database's clock, the same machine's) is
    compared with the moment of the kill."""
    print("Close: client killed -> session row finished, %d runs each (ms)" % runs)
    for label, port in (("idle", e.echo), ("download in flight", e.source)):
        took = []
        for _ in range(runs):
            p = subprocess.Popen(e.ours("127.0.0.1:%d" % port), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            p.stdin.write(b"x\n")
            p.stdin.flush()
            p.stdout.read(1)  # the tunnel carries bytes
            if port == e.source:
                p.stdout.read(8 << 20)
            nc = [k for k in descendants(p.pid) if comm(k) == "nc"]
            before = psql(e, "SELECT count(*) FROM sessoes WHERE finalizado_em IS NOT NULL")
            t = time.time()
            for k in nc:
                os.kill(k, signal.SIGKILL)
            end = time.time() + 10
            while time.time() < end:
                if psql(e, "SELECT count(*) FROM sessoes WHERE finalizado_em IS NOT NULL") != before:
                    break
                time.sleep(0.05)
            fin = psql(e, "SELECT extract(epoch FROM max(finalizado_em)::timestamptz) FROM sessoes")
            took.append((float(fin) - t) * 1000)
            p.kill()
            p.wait()
        took.sort()
        print("  %-19s median %6.1f   max %6.1f" % (label, took[len(took) // 2], took[-1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=ROOT + "/build")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--storm", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--close", type=int, default=10)
    ap.add_argument("--tls", action="store_true", help="reach our server through its TLS front end")
    ap.add_argument("--only", default="bulk,close,idle,storm")
    ap.add_argument("--server-env", action="append", default=[], metavar="K=V",
                    help="extra environment of our server (e.g. GLIBC_TUNABLES=glibc.malloc.arena_max=2)")
    ap.add_argument("--keep-log", help="copy our server's log here at the end")
    ap.add_argument("--perf", help="bulk: perf record of our server into this file")
    ap.add_argument("--idle-client", default="openssh", choices=("openssh", "libssh"),
                    help="idle: one OpenSSH client per tunnel, or all from one libssh process")
    ap.add_argument("--no-ref", action="store_true", help="idle: our server only (sshd costs ~10 MiB a tunnel)")
    args = ap.parse_args()
    e = Env(args)
    try:
        e.start()
        if "bulk" in args.only:
            bulk(e, args.mib, args.repeat)
        if "close" in args.only:
            close(e, args.close)
        if "idle" in args.only:
            idle(e, args.idle)
        if "storm" in args.only:
            storm(e, args.storm)
    finally:
        e.stop()


if __name__ == "__main__":
    main()
