#!/usr/bin/python3
"""A local SMTP sink for tests.

Writes every accepted message to OUTDIR/mail-N.json with the envelope, the
raw data, the login that authenticated and whether the session was under
TLS. Prints "ready PORT" on standard output once it listens.

  smtp_sink.py OUTDIR PORT [--starttls] [--no-auth] [--silent]
               [--user U --password P]

--starttls  offer STARTTLS with a self-signed certificate for localhost and
            127.0.0.1 (written to OUTDIR/cert.pem, usable as a CA file)
--no-auth   offer no AUTH at all (not to be combined with --starttls)
--silent    accept connections and never answer (a hung server)
"""
import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
import time


def make_cert(outdir):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
            ),
            critical=False,
        )
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(outdir, "cert.pem")
    key_path = os.path.join(outdir, "key.pem")
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path + ".tmp", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    os.rename(cert_path + ".tmp", cert_path)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


def silent(port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    print("ready", port, flush=True)
    held = []
    while True:
        conn, _ = srv.accept()
        held.append(conn)  # never answered, never closed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("port", type=int)
    ap.add_argument("--starttls", action="store_true")
    ap.add_argument("--no-auth", action="store_true")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    args = ap.parse_args()
    if args.silent:
        silent(args.port)
        return

    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    counter = {"n": 0}
    lock = threading.Lock()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                counter["n"] += 1
                n = counter["n"]
            login = ""
            if session.auth_data is not None:
                login = getattr(session.auth_data, "login", b"") or b""
                login = login.decode("utf-8", "replace") if isinstance(login, bytes) else str(login)
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.original_content.decode("utf-8", "replace"),
                "login": login,
                "tls": session.ssl is not None,
            }
            path = os.path.join(args.outdir, "mail-%d.json" % n)
            with open(path + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(path + ".tmp", path)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    # Without TLS, "auth_require_tls" keeps AUTH out of the EHLO answer.
    params = {"auth_require_tls": args.no_auth, "authenticator": authenticator}
    if args.starttls:
        params["tls_context"] = make_cert(args.outdir)
    controller = Controller(Handler(), hostname="127.0.0.1", port=args.port, **params)
    controller.start()
    print("ready", args.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
