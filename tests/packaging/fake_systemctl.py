#!/usr/bin/python3
"""A recording systemctl stand-in that runs one installed unit the way systemd would.

    fake_systemctl.py start|stop|restart|is-active UNIT     (other verbs: recorded only)

Settings come from the environment:
  FAKE_SYSTEMD_ROOT   the install root: the unit is read from
                      ROOT/etc/systemd/system/UNIT.service and every absolute
                      path in it (program, working directory, environment
                      file) is taken under ROOT
  FAKE_SYSTEMD_STATE  a directory for calls.log (one line per call), UNIT.pid,
                      UNIT.journal (the service's standard output and error)
                      and UNIT.status (its exit status, once it has ended)
  FAKE_SYSTEMD_ENV    optional file of KEY=value lines applied after the unit's
                      own environment (tests move ports and paths with it)

The [Service] keys that shape the process are applied: ExecStart,
WorkingDirectory, EnvironmentFile, Environment, LimitNOFILE, KillSignal,
TimeoutStopSec, User (root only). Type, Group, StateDirectory*, Restart*
and SyslogIdentifier are accepted without effect (restarting a failed
service is systemd's own business). Any other [Service] key is an error, so
that the unit cannot grow a setting this stand-in would silently ignore.
"""
import os
import resource
import shlex
import signal
import subprocess
import sys
import time

KNOWN = {"Type", "User", "Group", "EnvironmentFile", "Environment", "StateDirectory",
         "StateDirectoryMode", "WorkingDirectory", "ExecStart", "Restart", "RestartSec",
         "KillSignal", "TimeoutStopSec", "LimitNOFILE", "SyslogIdentifier"}
# What systemd gives a system service before its own settings.
BASE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}

root = os.environ["FAKE_SYSTEMD_ROOT"]
state = os.environ["FAKE_SYSTEMD_STATE"]


def under_root(path):
    return os.path.join(root, path.lstrip("/"))


def parse_unit(name):
    service = {}
    section = None
    with open(under_root(f"/etc/systemd/system/{name}.service")) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            if section == "Service":
                if key not in KNOWN:
                    sys.exit(f"fake systemctl: [Service] key {key} not understood")
                service.setdefault(key, []).append(value)
    return service


def read_env_file(path, env):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;" or "=" not in line:
                continue
            key, _, value = line.partition("=")
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            env[key.strip()] = value


def service_env(unit):
    env = dict(BASE_ENV)
    for path in unit.get("EnvironmentFile", []):
        optional = path.startswith("-")
        path = under_root(path.lstrip("-"))
        if optional and not os.path.exists(path):
            continue
        read_env_file(path, env)
    for assignments in unit.get("Environment", []):
        for item in shlex.split(assignments):
            key, _, value = item.partition("=")
            env[key] = value
    extra = os.environ.get("FAKE_SYSTEMD_ENV")
    if extra:
        read_env_file(extra, env)
    return env


def pid_file(name):
    return os.path.join(state, f"{name}.pid")


def running_pid(name):
    try:
        pid = int(open(pid_file(name)).read())
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return None
        return pid
    except (OSError, ValueError):
        return None


def stop(name, unit):
    pid = running_pid(name)
    if pid is None:
        return
    sig = getattr(signal, unit.get("KillSignal", ["SIGTERM"])[-1])
    os.kill(pid, sig)
    deadline = time.monotonic() + float(unit.get("TimeoutStopSec", ["90"])[-1])
    while running_pid(name) == pid and time.monotonic() < deadline:
        time.sleep(0.05)
    if running_pid(name) == pid:
        os.kill(pid, signal.SIGKILL)


def start(name, unit):
    if running_pid(name) is not None:
        return
    user = unit.get("User", ["root"])[-1]
    if user != "root":
        sys.exit(f"fake systemctl: User={user} not supported")
    argv = shlex.split(unit["ExecStart"][-1])
    argv[0] = under_root(argv[0])
    workdir = under_root(unit.get("WorkingDirectory", ["/"])[-1])
    os.makedirs(workdir, exist_ok=True)  # StateDirectory= makes it under systemd
    limit = unit.get("LimitNOFILE", [None])[-1]

    def limits():
        if limit is not None:
            n = int(limit)
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
            except (ValueError, OSError):
                # Raising the hard limit needs CAP_SYS_RESOURCE, which systemd
                # has and a test run may not: go as high as allowed.
                soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))

    env = service_env(unit)
    status = os.path.join(state, f"{name}.status")
    if os.path.exists(status):
        os.remove(status)
    read_end, write_end = os.pipe()
    if os.fork() == 0:
        # A supervisor outlives this call, as systemd does: it starts the
        # service, reports its pid and writes its exit status when it ends.
        try:
            os.close(read_end)
            os.setsid()
            # Let go of the caller's output, which it may be reading to the end.
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            journal = open(os.path.join(state, f"{name}.journal"), "ab")
            proc = subprocess.Popen(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                    stdout=journal, stderr=journal, preexec_fn=limits)
            with open(pid_file(name) + ".tmp", "w") as f:
                f.write(str(proc.pid))
            os.replace(pid_file(name) + ".tmp", pid_file(name))
            os.close(write_end)
            code = proc.wait()
            with open(status + ".tmp", "w") as f:
                f.write(f"{code}\n" if code >= 0 else f"signal {-code}\n")
            os.replace(status + ".tmp", status)
        finally:
            os._exit(0)
    os.close(write_end)
    os.read(read_end, 1)  # returns when the supervisor has written the pid


def main():
    args = sys.argv[1:]
    with open(os.path.join(state, "calls.log"), "a") as f:
        f.write("systemctl " + " ".join(args) + "\n")
    if len(args) != 2 or args[0] not in ("start", "stop", "restart", "is-active"):
        return 0
    verb, name = args[0], args[1].removesuffix(".service")
    if verb == "is-active":
        active = running_pid(name) is not None
        print("active" if active else "inactive")
        return 0 if active else 3
    unit = parse_unit(name)
    if verb in ("stop", "restart"):
        stop(name, unit)
    if verb in ("start", "restart"):
        start(name, unit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
