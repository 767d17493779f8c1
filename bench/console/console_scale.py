#!/usr/bin/env python3
"""The console over one large account (see run.sh for how to start it).

For each account size it builds a fresh database (the simulator's owner
account, then that many device rows written straight into it, and for the
active mesh link reports from every device about --peers others), starts a
coord with the console on its plain listener over it, signs in as the owner
and asks every page of the side bar and the account menu (and the
fragments a page swaps in: the devices table, the topology body). One line
a page: the answer's bytes, the median time of --rounds requests, and the
coord's peak RSS over that page's requests (the kernel's high-water mark,
reset before each page), then the coord's peak over the whole size.
"""

import argparse
import base64
import http.client
import os
import secrets
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

PASSWORD = "agentsim-password-1"  # the simulator's accounts' password
OWNER = "agent0@sim.test"
PAGES = [
    "/ui/devices", "/ui/devices/table", "/ui/admin/terminals", "/ui/admin/devterm", "/ui/topology",
    "/ui/topology/body", "/ui/admin/routes", "/ui/admin/exit-nodes", "/ui/admin/gateway", "/ui/disconnects",
    "/ui/admin/servers", "/ui/operations", "/ui/shares", "/ui/board", "/ui/account", "/ui/admin/vip-reclaim",
    "/ui/help",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_hwm(pid):
    """Starts the high-water mark again from the current RSS."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def fill(db, devices, peers):
    """devices rows into the owner's account, last seen now; with peers,
    every device reports fresh links about the next `peers` devices."""
    c = sqlite3.connect(db)
    c.execute("PRAGMA foreign_keys = ON")
    acct = c.execute("SELECT id FROM accounts WHERE email = ?", (OWNER,)).fetchone()[0]
    now = time.time()
    seen = rfc3339(now - 5)
    ids = [f"dev_console_{n:08}" for n in range(devices)]
    with c:
        c.executemany(
            "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, "
            "applied_vip, version) VALUES (?, ?, ?, 'linux', ?, ?, '2026-01-01T00:00:00Z', ?, ?, 'v2.20.0')",
            ((ids[n], acct, f"console-host-{n}", base64.b64encode(secrets.token_bytes(32)).decode(),
              f"10.168.{128 + n // 256}.{n % 256}", seen, f"10.168.{128 + n // 256}.{n % 256}")
             for n in range(devices)))
        if peers > 0:
            modes = ("direct", "relay", "direct", "direct")
            states = ("direct_preferred", "relay_only", "direct_degrade", "init")
            c.executemany(
                "INSERT INTO link_status (reporter_device_id, peer_device_id, mode, last_handshake, rx_bytes, "
                "tx_bytes, endpoint, reported_at, direct_rtt_ms, link_state, settled, relay_region_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                ((ids[n], ids[(n + k) % devices], modes[k % 4], seen, 1000 * n + k, 2000 * n + k,
                  f"198.51.100.{n % 250}:{41000 + k}", seen, 3 + k, states[k % 4], "sim1" if k % 4 == 1 else "")
                 for n in range(devices) for k in range(1, min(peers, devices - 1) + 1)))
    c.close()


class Coord:
    def __init__(self, binary, work, cores):
        self.work, self.port = work, free_port()
        with open(os.path.join(work, "role"), "w") as f:
            f.write("primary\n")
        env = dict(os.environ)
        env.pop("COORD_SECRET", None)
        env.update(COORD_DB=os.path.join(work, "coord.db"), COORD_SECRETS_FILE=os.path.join(work, "secrets"),
                   COORD_ADDR=f"127.0.0.1:{self.port}")
        args = [binary, "--role-file", os.path.join(work, "role"), "--webui-plain", "--admin-email", OWNER,
                "--admin-addr", f"127.0.0.1:{free_port()}", "--metrics-addr", f"127.0.0.1:{free_port()}",
                "--gw-auth-addr", f"127.0.0.1:{free_port()}",
                "--derp-regions-file", os.path.join(work, "regions.json")]
        if cores:
            args = ["taskset", "-c", cores] + args
        self.log = open(os.path.join(work, "coord.err"), "wb")
        self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 120
        needle = f"listening on 127.0.0.1:{self.port}".encode()
        while time.monotonic() < deadline:
            with open(os.path.join(work, "coord.err"), "rb") as f:
                if needle in f.read():
                    return
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        with open(os.path.join(work, "coord.err"), "rb") as f:
            raise RuntimeError("coord did not start:\n" + f.read().decode(errors="replace")[-3000:])

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()


def session(port):
    h = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = urllib.parse.urlencode({"email": OWNER, "password": PASSWORD})
    h.request("POST", "/ui/login", body, {"Content-Type": "application/x-www-form-urlencoded"})
    r = h.getresponse()
    r.read()
    if r.status != 302:
        raise RuntimeError(f"sign-in answered {r.status}")
    cookies = {}
    for k, v in r.getheaders():
        if k.lower() == "set-cookie":
            name, _, rest = v.partition("=")
            cookies[name] = rest.split(";")[0]
    return h, "; ".join(f"{k}={v}" for k, v in cookies.items())


def measure(a, devices, peers):
    work = tempfile.mkdtemp(prefix="coord-console-")
    try:
        fd = os.open(os.path.join(work, "secrets"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, f"# console bench\n{secrets.token_hex(32)}\n".encode())
        os.close(fd)
        with open(os.path.join(work, "regions.json"), "w") as f:
            f.write('[{"regionId":"sim1","regionName":"Sim One","hostname":"relay1.sim.test","port":443}]')
        db = os.path.join(work, "coord.db")
        quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([a.coord, "init-db", "--db", db], **quiet)
        subprocess.run([a.agentsim, "--prepare-db", db, "--accounts", "1", "--devices", "1"], **quiet)
        fill(db, devices, peers)
        coord = Coord(a.coord, work, a.cores)
        try:
            h, cookie = session(coord.port)
            pid = coord.p.pid
            start_kib = hwm_kib(pid)
            most = start_kib
            mesh = f"{devices} devices, mesh {peers}" if peers else f"{devices} devices"
            for page in PAGES:
                reset_hwm(pid)
                times, size, status = [], 0, 0
                for _ in range(a.rounds):
                    t0 = time.monotonic()
                    h.request("GET", page, headers={"Cookie": cookie})
                    r = h.getresponse()
                    data = r.read()
                    times.append(time.monotonic() - t0)
                    size, status = len(data), r.status
                    if r.getheader("Connection", "").lower() == "close":
                        h.close()
                peak = hwm_kib(pid)
                most = max(most, peak)
                ms = statistics.median(times) * 1000
                line = f"{mesh:<24} {page:<24} {status:>3} {size / 1e6:>9.2f} MB {ms:>8.0f} ms {peak / 1024:>8.0f} MiB"
                print(line, flush=True)
            line = (f"{mesh:<24} {'(whole run)':<24} {'':>27} {most / 1024:>8.0f} MiB peak, "
                    f"{start_kib / 1024:.0f} MiB after start")
            print(line, flush=True)
        finally:
            coord.stop()
    finally:
        if a.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--coord", required=True)
    p.add_argument("--agentsim", required=True)
    p.add_argument("--sizes", default="100,1000,3000")
    p.add_argument("--peers", type=int, default=20, help="links each device reports in the active mesh (0: none)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cores", default="", help="taskset cores for coord")
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    print(f"{'account':<24} {'page':<24} {'st':>3} {'bytes':>12} {'time':>11} {'peak RSS':>12}")
    for n in (int(x) for x in a.sizes.split(",")):
        measure(a, n, 0)
        if a.peers > 0:
            measure(a, n, a.peers)


if __name__ == "__main__":
    main()
