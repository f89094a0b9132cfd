#!/usr/bin/env python3
"""Store benchmarks: order-status polling against a slow payment provider, and
confirmations by signed EFI-format notifications. Each figure is printed next
to a reference measured in the same run.

  python3 bench/store_bench.py [--build build] [--buyers 500] [--secs 120] [--orders 1000]

Needs PostgreSQL 15 binaries (scripts/pg.sh) and psql. Run as root or as a
user that pg.sh can run the cluster for.

1. Polling: `--buyers` package orders (seeded by SQL) on the Mercado Pago
   gateway, each polled by its own buyer every 5 s for `--secs`, the provider
   stub answering every search in 200 ms, while GET /api/public/pacotes runs
   10 times a second. Prints p50/p99 of both, beside the package list's idle
   p99 (10 s at 10/s before the load).
2. Confirmations: `--orders` plan orders (seeded by SQL) confirmed by 32
   workers posting signed EFI notifications, each worker from its own loopback
   address (the rate limiter counts per address and path). Prints
   confirmations/s and p99, beside the same writes made by 32 direct psql
   connections on another `--orders` orders; then checks that exactly that
   many accounts were created.
"""
import argparse, hashlib, hmac, http.client, http.server, json, os, statistics, subprocess, sys, tempfile, \
    threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_util import free_port, run_threads, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECRET = "bench-secret"


def pct(xs, p):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))]


class Stub(http.server.BaseHTTPRequestHandler):
    latency = 0.2

    def do_GET(self):
        time.sleep(Stub.latency)
        body = b'{"results":[]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="lumo-sbench.")
        os.chmod(self.work, 0o755)

    def psql(self, sql, db="postgres"):
        e = self.pg
        return subprocess.run(["psql", "-qAt", "-v", "ON_ERROR_STOP=1", "-h", e["PGHOST"], "-p", e["PGPORT"], "-U",
                               e["PGUSER"], "-d", db, "-c", sql], check=True, capture_output=True, text=True).stdout

    def start(self):
        w = self.work
        self.pg = dict(l.split("=", 1) for l in subprocess.run(
            [ROOT + "/scripts/pg.sh", "start", w + "/pg"], capture_output=True, text=True, check=True).stdout.split())
        self.stub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
        self.stub.daemon_threads = True
        threading.Thread(target=self.stub.serve_forever, daemon=True).start()
        self.port = free_port()
        os.makedirs(w + "/etc")
        with open(w + "/etc/config.json", "w") as f:
            f.write('{"proxy_ports": [%d], "udpgw_ports": [%d]}' % (free_port(), free_port()))
        env = dict(os.environ, LUMO_ETC_DIR=w + "/etc", DB_HOST=self.pg["PGHOST"], DB_PORT=self.pg["PGPORT"],
                   DB_USER=self.pg["PGUSER"], DB_NAME="postgres", LUMO_PANEL_ADDR="127.0.0.1:%d" % self.port,
                   LUMO_TLS_PORT=str(free_port()), LUMO_TRUSTED_PROXIES="127.0.0.1",
                   LUMO_PAYMENT_BASE_URL="http://127.0.0.1:%d" % self.stub.server_address[1])
        self.server = subprocess.Popen([self.args.build + "/src/lumo-vpn", "server"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=open(w + "/server.log", "w"))
        wait_port(self.port)
        self.psql("UPDATE gateway_configs SET gateway = 'mercadopago', mp_access_token = 'tok', webhook_secret = '%s' "
                  "WHERE dono_id IS NULL;"
                  "INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias) VALUES "
                  "('bbbbbbbb-0000-4000-8000-000000000001', 'Bench', 1, 30);"
                  "INSERT INTO pacotes_credito (id, nome, creditos, preco_brl) VALUES "
                  "('cccccccc-0000-4000-8000-000000000001', 'Bench', 10, 9.90);" % SECRET)

    def stop(self):
        self.server.terminate()
        self.server.wait(20)
        self.stub.shutdown()
        subprocess.run([ROOT + "/scripts/pg.sh", "stop", self.work + "/pg"], capture_output=True)

    def get(self, conn, path, ip):
        t = time.perf_counter()
        conn.request("GET", path, headers={"X-Real-IP": ip})
        r = conn.getresponse()
        r.read()
        return r.status, time.perf_counter() - t

    def list_loop(self, secs, out, ip_base):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        end, n = time.time() + secs, 0
        while time.time() < end:
            t0 = time.time()
            n += 1
            st, d = self.get(conn, "/api/public/pacotes", "10.%d.%d.%d" % (ip_base, n // 250 % 250, n % 250 + 1))
            if st == 200:
                out.append(d)
            time.sleep(max(0, 0.1 - (time.time() - t0)))

    def polling(self):
        a = self.args
        self.psql("INSERT INTO pedidos_publicos (contato_email, pacote_id, valor_brl, pix_txid) "
                  "SELECT 'b' || g || '@x', 'cccccccc-0000-4000-8000-000000000001', 9.90, "
                  "'B' || lpad(g::text, 31, '0') FROM generate_series(1, %d) g" % a.buyers)
        ids = self.psql("SELECT id FROM pedidos_publicos ORDER BY pix_txid").split()
        idle = []
        self.list_loop(10, idle, 1)
        statuses, lists, errors = [], [], [0]
        stop = time.time() + a.secs

        def buyer(i, oid):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            time.sleep(5.0 * i / len(ids))
            n = 0
            while time.time() < stop:
                t0 = time.time()
                n += 1
                try:
                    st, d = self.get(conn, "/api/public/pedidos/%s/status" % oid, "10.200.%d.%d" % (i // 250, i % 250 + 1))
                    (statuses.append(d) if st == 200 else errors.__setitem__(0, errors[0] + 1))
                except Exception:
                    errors[0] += 1
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                time.sleep(max(0, 5 - (time.time() - t0)))

        ts = [threading.Thread(target=buyer, args=(i, oid)) for i, oid in enumerate(ids)]
        for t in ts:
            t.start()
        self.list_loop(a.secs, lists, 2)
        for t in ts:
            t.join()
        ms = lambda x: "%.0f ms" % (x * 1000)
        print("polling: %d buyers every 5 s for %d s, provider 200 ms" % (len(ids), a.secs))
        print("  status   n=%d p50=%s p99=%s errors=%d" % (len(statuses), ms(pct(statuses, 50)), ms(pct(statuses, 99)),
                                                          errors[0]))
        print("  pacotes  n=%d p50=%s p99=%s   idle p99=%s" % (len(lists), ms(pct(lists, 50)), ms(pct(lists, 99)),
                                                               ms(pct(idle, 99))))

    def seed_plan_orders(self, prefix, n):
        self.psql("INSERT INTO pedidos_planos_publicos (contato_email, plano_id, valor_brl, pix_txid, nome, usuario, "
                  "senha_hash) SELECT '%s' || g || '@x', 'bbbbbbbb-0000-4000-8000-000000000001', 19.90, "
                  "'%s' || lpad(g::text, 31, '0'), 'Bench Buyer', 'bench_%s_' || g, 'x' "
                  "FROM generate_series(1, %d) g" % (prefix, prefix, prefix.lower(), n))
        return ["%s%031d" % (prefix, g) for g in range(1, n + 1)]

    def confirmations(self):
        n = self.args.orders
        txids = self.seed_plan_orders("E", n)
        lat, bad = [], [0]

        def worker(w):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60,
                                              source_address=("127.0.0.%d" % (w + 2), 0))
            for tx in txids[w::32]:
                body = json.dumps({"pix": [{"endToEndId": "E2E" + tx, "txid": tx, "valor": "19.90"}]}).encode()
                sig = hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
                t = time.perf_counter()
                conn.request("POST", "/api/financeiro/webhook/efi", body=body,
                             headers={"Content-Type": "application/json", "x-signature-hmac-sha256": sig})
                r = conn.getresponse()
                r.read()
                lat.append(time.perf_counter() - t)
                if r.status != 200:
                    bad[0] += 1

        t0 = time.perf_counter()
        run_threads(worker, 32)
        served = time.perf_counter() - t0
        made = int(self.psql("SELECT count(*) FROM usuarios WHERE usuario LIKE 'bench\\_e\\_%'"))

        # Reference: the same writes from 32 direct connections.
        ref = self.seed_plan_orders("R", n)
        admin = self.psql("SELECT id FROM usuarios WHERE perfil = 'admin' ORDER BY criado_em, id LIMIT 1").strip()
        scripts = []
        for w in range(32):
            path = "%s/ref%d.sql" % (self.work, w)
            with open(path, "w") as f:
                for tx in ref[w::32]:
                    f.write(
                        "BEGIN;\n"
                        "SELECT id FROM pedidos_planos_publicos WHERE pix_txid = '{tx}' AND status = 'pendente' "
                        "FOR UPDATE SKIP LOCKED;\n"
                        "WITH p AS (SELECT * FROM pedidos_planos_publicos WHERE pix_txid = '{tx}'), "
                        "u AS (INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, criado_por, ativo) "
                        "SELECT gen_random_uuid(), p.nome, p.usuario, p.contato_email, p.senha_hash, 'cliente', "
                        "'{admin}', true FROM p RETURNING id), "
                        "s AS (INSERT INTO snapshots_planos (id, plano_id, nome, maximo_conexoes, maximo_dias) "
                        "SELECT gen_random_uuid(), id, nome, maximo_conexoes, maximo_dias FROM planos "
                        "WHERE id = 'bbbbbbbb-0000-4000-8000-000000000001' RETURNING id), "
                        "c AS (INSERT INTO clientes (id, plano_id, snapshot_plano_id, limite_conexoes, criado_por_id, "
                        "criado_por_tipo) SELECT u.id, 'bbbbbbbb-0000-4000-8000-000000000001', s.id, 1, '{admin}', "
                        "'admin' FROM u, s RETURNING id), "
                        "a AS (INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) "
                        "SELECT c.id, 'bbbbbbbb-0000-4000-8000-000000000001', now(), now() + interval '30 days' "
                        "FROM c RETURNING cliente_id) "
                        "UPDATE pedidos_planos_publicos SET status = 'pago', usuario_criado_id = (SELECT cliente_id "
                        "FROM a), atualizado_em = now() WHERE pix_txid = '{tx}';\n"
                        "COMMIT;\n".format(tx=tx, admin=admin))
            scripts.append(path)
        e = self.pg
        t0 = time.perf_counter()
        procs = [subprocess.Popen(["psql", "-qAt", "-v", "ON_ERROR_STOP=1", "-h", e["PGHOST"], "-p", e["PGPORT"],
                                   "-U", e["PGUSER"], "-d", "postgres", "-f", s], stdout=subprocess.DEVNULL)
                 for s in scripts]
        for p in procs:
            p.wait()
        direct = time.perf_counter() - t0
        print("confirmations: %d plan orders, 32 workers" % n)
        print("  EFI notifications  %.0f/s p99=%.0f ms non-200=%d accounts=%d (want %d)" %
              (n / served, pct(lat, 99) * 1000, bad[0], made, n))
        print("  direct psql (ref)  %.0f/s   ratio %.2f" % (n / direct, (n / served) / (n / direct)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=ROOT + "/build")
    ap.add_argument("--buyers", type=int, default=500)
    ap.add_argument("--secs", type=int, default=120)
    ap.add_argument("--orders", type=int, default=1000)
    ap.add_argument("--only", choices=["polling", "confirmations"])
    b = Bench(ap.parse_args())
    b.start()
    try:
        if b.args.only != "confirmations":
            b.polling()
        if b.args.only != "polling":
            b.confirmations()
    finally:
        b.stop()


if __name__ == "__main__":
    main()
