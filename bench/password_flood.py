#!/usr/bin/env python3
"""Password flood on loopback: does login traffic slow the answers that need no password?

Starts a real coord on 127.0.0.1 with a fresh database, signs up one account,
enrols two devices, then measures, idle and again while N clients send wrong-
password logins back to back (each retrying at once, whatever the answer):
  report  the round trip of an endpoint report of device B,
  wake    from that report's answer to the answer of device A's parked long
          poll, which the report wakes,
  get     a trivial GET (/v1/derp/regions).
Bounded: --samples wake-ups per phase, a flood of --flood clients for as long
as the samples take.

Wrong passwords are limited per account and per client address (five a
minute each), so a flood for the known e-mail from one address is answered
429 at once and costs no bcrypt. To keep every login a bcrypt the flood by
default names e-mails without an account, each request from a source address
of its own (X-Forwarded-For, which coord honours from a loopback peer);
--one-source floods the known e-mail from the one address instead, and shows
the 429s.

  bench/password_flood.py build/release/cmd/coord/coord --flood 200
"""
import argparse
import base64
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class API:
    def __init__(self, port, token=None, timeout=180):
        self.port = port
        self.token = token
        self.timeout = timeout
        self.conn = None

    def call(self, method, path, body=None, headers=None):
        h = {"Content-Type": "application/json"}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        h.update(headers or {})
        data = None if body is None else json.dumps(body).encode()
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(HOST, self.port, timeout=self.timeout)
            try:
                self.conn.request(method, path, body=data, headers=h)
                r = self.conn.getresponse()
                raw = r.read()
                return r.status, raw
            except (ConnectionError, http.client.HTTPException, socket.timeout):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        raise RuntimeError("unreachable")


def start_coord(binary, workdir, port):
    role = os.path.join(workdir, "role")
    secrets = os.path.join(workdir, "secrets")
    db = os.path.join(workdir, "coord.db")
    with open(role, "w") as f:
        f.write("primary\n")
    with open(secrets, "w") as f:
        f.write(os.urandom(32).hex() + "\n")
    os.chmod(secrets, 0o600)
    subprocess.run([binary, "init-db", "--db", db], check=True, capture_output=True)
    env = dict(os.environ, COORD_DB=db, COORD_SECRETS_FILE=secrets, COORD_ADDR=f"{HOST}:{port}")
    env.pop("COORD_SECRET", None)
    log = open(os.path.join(workdir, "coord.log"), "w")
    proc = subprocess.Popen([binary, "--role-file", role], env=env, stdout=log, stderr=log)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("coord did not start; see " + log.name)


def pubkey():
    return base64.b64encode(os.urandom(32)).decode()


def ms(xs):
    return f"median {statistics.median(xs) * 1000:7.1f} ms  max {max(xs) * 1000:7.1f} ms"


class Flood:
    def __init__(self, port, email, clients, one_source):
        self.port, self.email, self.n, self.one_source = port, email, clients, one_source
        self.stop = threading.Event()
        self.statuses = {}
        self.lock = threading.Lock()
        self.threads = []
        self.sent = 0

    def next_source(self):
        with self.lock:
            self.sent += 1
            n = self.sent
        return f"flood-{n}@example.com", {"X-Forwarded-For": f"198.18.{n // 250 % 250}.{n % 250 + 1}"}

    def run_one(self):
        api = API(self.port)
        seen = {}
        while not self.stop.is_set():
            email, headers = (self.email, {}) if self.one_source else self.next_source()
            try:
                st, _ = api.call("POST", "/v1/auth/login", {"email": email, "password": "wrong-password-x"},
                                 headers=headers)
            except Exception:
                st = "error"
            seen[st] = seen.get(st, 0) + 1
        with self.lock:
            for k, v in seen.items():
                self.statuses[k] = self.statuses.get(k, 0) + v

    def __enter__(self):
        for _ in range(self.n):
            t = threading.Thread(target=self.run_one, daemon=True)
            t.start()
            self.threads.append(t)
        time.sleep(2)  # let the flood fill every queue
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


def measure(port, token, dev_a, dev_b, samples, counter):
    reporter = API(port, token)
    getter = API(port, token)
    poller = API(port, token)
    st, raw = poller.call("GET", "/v1/peers", headers={"X-Device-Id": dev_a})
    assert st == 200, (st, raw)
    version = json.loads(raw)["version"]
    reports, wakes, gets = [], [], []
    for _ in range(samples):
        box = {}

        def poll():
            box["status"], box["raw"] = poller.call("GET", f"/v1/peers?since={version}", headers={"X-Device-Id": dev_a})
            box["t"] = time.perf_counter()

        t = threading.Thread(target=poll)
        t.start()
        time.sleep(0.3)  # the poll parks
        counter[0] += 1
        t0 = time.perf_counter()
        st, raw = reporter.call("POST", f"/v1/devices/{dev_b}/endpoint",
                                {"endpoints": [f"198.51.100.{counter[0] % 250 + 1}:{40000 + counter[0]}"]})
        t1 = time.perf_counter()
        assert st == 204, (st, raw)
        t.join()
        assert box["status"] == 200, (box["status"], box["raw"])
        version = json.loads(box["raw"])["version"]
        reports.append(t1 - t0)
        wakes.append(box["t"] - t1)
        g0 = time.perf_counter()
        st, _ = getter.call("GET", "/v1/derp/regions")
        gets.append(time.perf_counter() - g0)
    return reports, wakes, gets


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("coord")
    ap.add_argument("--flood", type=int, default=200, help="concurrent wrong-password login clients")
    ap.add_argument("--samples", type=int, default=10, help="wake-ups measured per phase")
    ap.add_argument("--one-source", action="store_true",
                    help="flood the known e-mail from one address (answered 429 past the limit)")
    a = ap.parse_args()

    port = free_port()
    with tempfile.TemporaryDirectory(prefix="pwflood-") as d:
        proc = start_coord(os.path.abspath(a.coord), d, port)
        try:
            email, password = "victim@example.com", "the-right-password"
            st, raw = API(port).call("POST", "/v1/auth/register", {"email": email, "password": password})
            assert st == 201, (st, raw)
            token = json.loads(raw)["token"]
            api = API(port, token)
            devs = []
            for name in ("dev-a", "dev-b"):
                st, raw = api.call("POST", "/v1/devices", {"publicKey": pubkey(), "hostname": name, "os": "linux"})
                assert st in (200, 201), (st, raw)
                devs.append(json.loads(raw)["id"])
            counter = [0]
            idle = measure(port, token, devs[0], devs[1], a.samples, counter)
            with Flood(port, email, a.flood, a.one_source) as flood:
                busy = measure(port, token, devs[0], devs[1], a.samples, counter)
            print(f"flood: {a.flood} clients, login answers by status: {dict(sorted(flood.statuses.items(), key=str))}")
            for name, i in (("report", 0), ("wake", 1), ("get", 2)):
                print(f"{name:7s} idle  {ms(idle[i])}")
                print(f"{name:7s} flood {ms(busy[i])}")
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
