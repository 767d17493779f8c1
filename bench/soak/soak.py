#!/usr/bin/env python3
"""The soak behind bench/soak/run.sh (see there for what it runs and prints).

One process that starts and watches everything on loopback: a primary coord
over a fresh database, the agent simulator attached to it (10,000 agents
re-polling, a registration trickle, agent reports), console users signing
in, browsing every page of the route table and writing, a probe timing a
peer-list answer, kill -9 of the coord and its restart at set times, and a
standby over a replica refreshed from the primary's database. It ends by
itself and stops every process it started.
"""

import argparse
import glob
import http.client
import os
import re
import resource
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ACCOUNTS = 10
DEVICES = 1000
WRITE_ACCOUNTS = 5  # accounts 0-4 take the writes; 5-9 stay still for the standby's comparison
PASSWORD = "agentsim-password-1"  # the simulator's accounts' password
RESTART_GRACE_S = 15  # a restart's window lasts until the coord answers again, and this long after
PROBE_EVERY_S = 1.0
CONSOLE_PAUSE_S = 0.5  # between two console requests of one user


def now_ms():
    return int(time.time() * 1000)


def log(msg):
    print(f"soak: {time.strftime('%H:%M:%S')} {msg}", file=sys.stderr, flush=True)


def local_port_range(text=None):
    """The kernel's range of ports for outgoing connections (low, high)."""
    if text is None:
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                text = f.read()
        except OSError:
            text = "32768 60999"
    low, high = (int(x) for x in text.split()[:2])
    return low, high


def listener_ports(n, taken=(), rng=None, text=None):
    """n free loopback ports below the range of outgoing ports. The coord is
    restarted on the same ports, and while it is down the agents' 10,000
    reconnecting sockets take ports of that range: a listener there may
    find its port in use by one of them."""
    import random
    rng = rng or random.Random()
    low, _ = local_port_range(text)
    out = []
    for _ in range(10000):
        if len(out) == n:
            break
        port = rng.randrange(10000, max(10001, low))
        if port in out or port in taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        out.append(port)
    if len(out) < n:
        raise RuntimeError("no free listener ports below the outgoing range")
    return out


def quantile(xs, q):
    """The q-quantile by the nearest-rank rule (as agentsim's); 0 for none."""
    if not xs:
        return 0.0
    v = sorted(xs)
    k = max(0, min(len(v) - 1, int(-(-q * len(v) // 1)) - 1))
    return v[k]


LAST_SEEN = re.compile(rb',?"lastSeenAt":"[^"]*"')


def unstamped(body):
    """An answer without its last-seen times: polls stamp them outside the
    version (batched, the newest held in the primary's memory until the
    batch settles), so a copy of the file lags them."""
    return LAST_SEEN.sub(b"", body)


PEERS_VERSION = re.compile(rb'^\{"version":"\d+"')
PEERS_WRITABLE = re.compile(rb',"writable":(true|false)\}\s*$')


def unversioned(body):
    """A peer list without its last-seen times, its version and its
    writable flag: versions are the notifier's, counted from 0 in each
    process (a standby, which writes nothing, answers version 0), and the
    flag tells the agent which of the two it asked."""
    return PEERS_WRITABLE.sub(b"}", PEERS_VERSION.sub(b'{"version":""', unstamped(body)))


def count_outside(times_ms, windows):
    """How many of the times fall in none of the (from, to) windows, both
    ends inside (agentsim's CountOutside)."""
    return sum(1 for t in times_ms if not any(f <= t <= e for f, e in windows))


def growth(before, after):
    """after over before, in per cent (0 when before is 0)."""
    return 100.0 * (after - before) / before if before else 0.0


def equal_uptime_pairs(quarters, slack=0.15):
    """Pairs (earlier, later) of quarter samples taken when the coord of
    each had been up about as long (within slack of the longer), each later
    sample with the earliest such one. The coord is restarted every sixth
    of the run, so the quarters fall at different times of a process's
    life: its memory climbs through that life, and only samples at equal
    ages tell growth across the run from growth within one process."""
    out = []
    for j, b in enumerate(quarters):
        for a in quarters[:j]:
            longer = max(a["up"], b["up"])
            if a["rss"] > 0 and longer > 0 and abs(a["up"] - b["up"]) <= slack * longer:
                out.append((a, b))
                break
    return out


def proc_figures(pid):
    """RSS in MiB and open descriptors of a process; None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024.0
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, fds
    except (OSError, StopIteration):
        return None


def cpu_list(text):
    """The cores of a taskset-style list ("6,7", "4-5", "0-1,6")."""
    out = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, sep, hi = part.partition("-")
        lo, hi = int(lo), int(hi) if sep else int(lo)
        if lo < 0 or hi < lo:
            raise ValueError(f"bad core range {part!r}")
        out.update(range(lo, hi + 1))
    if not out:
        raise ValueError("no cores")
    return out


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Http:
    """One keep-alive connection to a loopback listener; reconnects once."""

    def __init__(self, port, timeout=60):
        self.port, self.timeout, self.conn = port, timeout, None

    def request(self, method, target, body=None, headers=None):
        """(status, headers, body bytes, seconds); status 0 when no answer came."""
        if method != "GET":
            self.close()  # a write never goes out on a connection the server may have closed meanwhile
        for attempt in range(2):
            t0 = time.monotonic()
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
                self.conn.request(method, target, body=body, headers=headers or {})
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status, r, data, time.monotonic() - t0
            except (OSError, http.client.HTTPException):
                self.close()
                if attempt == 1 or method != "GET":
                    return 0, None, b"", time.monotonic() - t0
        return 0, None, b"", 0.0

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None


def console_routes_text(webui_dir):
    """The console's route table as its families write it: each section of
    the assembly's list (internal/webui/assembly.cpp), in the table's order,
    from the frame's routes.cpp or the family's family.cpp."""
    with open(os.path.join(webui_dir, "assembly.cpp"), encoding="utf-8") as f:
        names = re.search(r"\.routes = \{([^}]*)\}", f.read()).group(1).replace(",", " ").split()
    sources = [os.path.join(webui_dir, "frame", "routes.cpp")]
    sources += sorted(glob.glob(os.path.join(webui_dir, "*", "family.cpp")))
    bodies = {}
    for src in sources:
        with open(src, encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r"std::vector<routeSpec> (\w+)\(server& s\) \{\n(.*?)\n\}\n", text, re.S):
            bodies[m.group(1)] = m.group(2)
    return "\n".join(bodies[n] for n in names)


def console_pages(webui_dir):
    """The console's GET pages from its route table: (pattern, target
    template). Left out: static files, the gateway sign-on hops, the
    terminal proxy and edge (prefix routes behind a terminal daemon) and
    the device-terminal launch page (it opens a terminal)."""
    text = console_routes_text(webui_dir)
    out = []
    for pat in re.findall(r'\{"GET (/[^"]*)"', text):
        if pat.startswith("/ui/static/") or pat.startswith("/gw/") or pat.endswith("/terminal/") \
                or pat.endswith("/terminal-edge/") or "/devterm/launch/" in pat:
            continue
        out.append(pat.replace("{$}", ""))
    return out


class Soak:
    def __init__(self, a):
        self.a = a
        self.minutes = a.minutes
        self.dur = a.minutes * 60.0
        self.dir = tempfile.mkdtemp(prefix="coord-soak-")
        self.procs = {}  # name -> Popen, every process started
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.restarting = threading.Event()
        self.coord_pid = None
        self.windows = []  # (from ms, to ms) of each restart
        self.downtimes = []
        self.kill_samples = []  # (k, rss, fds, seconds up) before each kill
        self.quarters = []
        self.console = {"pages": 0, "writes": 0, "logins": 0, "relogins": 0, "fail_ms": [], "statuses": {}}
        self.page_ms = []  # (wall ms, page, seconds)
        self.peer_ms = []  # (wall ms, seconds)
        self.probe_fail_ms = []
        self.probe_parked = 0
        self.lost = set()
        self.checked = 0
        self.checks = 0
        self.integrity = []
        self.standby = {"refreshes": 0, "equal": 0, "bytes": 0, "moved": 0, "unanswered": 0, "differ": 0, "failed": 0, "detail": []}
        self.coord_bin = os.path.join(a.build, "cmd/coord/coord")
        self.sim_bin = a.agentsim or os.path.join(a.build, "bench/agentsim/agentsim")
        self.crashes = []  # (wall ms, exit status) of coord exits nobody asked for
        names = ("plain", "admin", "metrics", "gw", "s_plain", "s_admin", "s_metrics", "s_gw")
        self.p = dict(zip(names, listener_ports(len(names))))
        self.path = lambda n: os.path.join(self.dir, n)

    # ---- processes

    def spawn(self, name, args, cores, env=None, out=None):
        full = ["taskset", "-c", cores] + args
        f = open(self.path(out or name + ".err"), "ab")
        p = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT if out is None else f,
                             env=env, preexec_fn=raise_nofile)
        f.close()
        self.procs[name] = p
        return p

    def stop_proc(self, name, sig=signal.SIGTERM, patience=30):
        p = self.procs.get(name)
        if p is None or p.poll() is not None:
            return p.returncode if p else None
        p.send_signal(sig)
        try:
            return p.wait(patience)
        except subprocess.TimeoutExpired:
            p.kill()
            return p.wait()

    def cleanup(self):
        self.stop.set()
        for name in list(self.procs):
            self.stop_proc(name, signal.SIGTERM, 20)

    def coord_env(self, db):
        env = dict(os.environ)
        env.pop("COORD_SECRET", None)
        env.update(COORD_DB=db, COORD_SECRETS_FILE=self.path("secrets"))
        return env

    def log_size(self, name):
        try:
            return os.path.getsize(self.path(name))
        except OSError:
            return 0

    def wait_log(self, name, needle, since, patience, proc=None):
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            with open(self.path(name), "rb") as f:
                f.seek(since)
                if needle.encode() in f.read():
                    return True
            if proc is not None and proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def start_primary(self):
        addr = f"127.0.0.1:{self.p['plain']}"
        env = self.coord_env(self.path("coord.db"))
        env["COORD_ADDR"] = addr
        for attempt in range(5):
            since = self.log_size("coord.err")
            p = self.spawn("coord", [self.coord_bin, "--role-file", self.path("role"), "--webui-plain",
                                     "--admin-email", "agent0@sim.test",
                                     "--admin-addr", f"127.0.0.1:{self.p['admin']}",
                                     "--metrics-addr", f"127.0.0.1:{self.p['metrics']}",
                                     "--gw-auth-addr", f"127.0.0.1:{self.p['gw']}",
                                     "--derp-regions-file", self.path("regions.json")], self.a.coord_cores, env)
            if self.wait_log("coord.err", f"listening on {addr}", since, 120, p):
                break
            with open(self.path("coord.err"), "rb") as f:
                f.seek(since)
                tail = f.read().decode(errors="replace")
            if p.poll() is None or "address already in use" not in tail:
                raise RuntimeError("coord did not start:\n" + tail[-3000:])
            # A port of ours was taken meanwhile by someone's socket: again.
            log(f"coord could not bind a listener (attempt {attempt + 1}); starting it again")
            time.sleep(2)
        else:
            raise RuntimeError("coord could not bind its listeners in 5 attempts")
        self.coord_pid = p.pid
        return p

    def start_standby(self):
        addr = f"127.0.0.1:{self.p['s_plain']}"
        env = self.coord_env(self.path("replica.db"))
        env["COORD_ADDR"] = addr
        p = self.spawn("standby", [self.coord_bin, "--role-file", self.path("standby-role"),
                                   "--admin-email", "agent0@sim.test",
                                   "--admin-addr", f"127.0.0.1:{self.p['s_admin']}",
                                   "--metrics-addr", f"127.0.0.1:{self.p['s_metrics']}",
                                   "--gw-auth-addr", f"127.0.0.1:{self.p['s_gw']}",
                                   "--derp-regions-file", self.path("regions.json")], self.a.coord_cores, env)
        if not self.wait_log("standby.err", f"listening on {addr}", 0, 120, p):
            raise RuntimeError("standby did not start:\n" + open(self.path("standby.err")).read()[-3000:])

    def set_up(self):
        with open(self.path("role"), "w") as f:
            f.write("primary\n")
        with open(self.path("standby-role"), "w") as f:
            f.write("standby\n")
        fd = os.open(self.path("secrets"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, f"# soak run\n{secrets.token_hex(32)}\n".encode())
        os.close(fd)
        with open(self.path("regions.json"), "w") as f:
            f.write('[{"regionId":"sim1","regionName":"Sim One","hostname":"relay1.sim.test","port":443}]')
        subprocess.run([self.coord_bin, "init-db", "--db", self.path("coord.db")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([self.sim_bin, "--prepare-db", self.path("coord.db"), "--accounts", str(ACCOUNTS),
                        "--devices", str(DEVICES)], check=True)
        open(self.path("windows"), "w").close()

    # ---- the database

    def ro(self, db="coord.db", mode="ro"):
        c = sqlite3.connect(f"file:{self.path(db)}?mode={mode}", uri=True, timeout=30)
        c.execute("PRAGMA busy_timeout = 30000")
        return c

    def check_writes(self, before_ms):
        """Looks for every write answered before before_ms in the primary's
        database: (checked, missing now)."""
        rows = []
        for name in ("writes.tsv", "console-writes.tsv"):
            try:
                with open(self.path(name)) as f:
                    for line in f:
                        parts = line.rstrip("\n").split("\t")
                        if len(parts) == 4 and int(parts[0]) < before_ms:
                            rows.append(tuple(parts))
            except FileNotFoundError:
                pass
        allowed = {("devices", "id"), ("devices", "note"), ("disconnect_episodes", "id"), ("help_messages", "body")}
        missing = 0
        c = self.ro()
        try:
            for at, table, col, val in rows:
                if (table, col) not in allowed:
                    raise RuntimeError(f"unknown write kind {table}.{col}")
                if c.execute(f"SELECT 1 FROM {table} WHERE {col} = ? LIMIT 1", (val,)).fetchone() is None:
                    missing += 1
                    if (table, col, val) not in self.lost:
                        log(f"LOST WRITE: {table}.{col} = {val} answered at {at}")
                    self.lost.add((table, col, val))
        finally:
            c.close()
        self.checks += 1
        self.checked = max(self.checked, len(rows))
        return len(rows), missing

    def integrity_check(self, db="coord.db", mode="ro"):
        c = self.ro(db, mode)
        try:
            res = "; ".join(r[0] for r in c.execute("PRAGMA integrity_check").fetchall())
        finally:
            c.close()
        self.integrity.append(res)
        if res != "ok":
            log(f"integrity_check of {db}: {res}")
        return res

    # ---- agents' accounts, for the probe and the standby

    def tokens(self):
        h = Http(self.p["plain"])
        out = []
        for i in range(ACCOUNTS):
            body = f'{{"email":"agent{i}@sim.test","password":"{PASSWORD}"}}'
            st, _, data, _ = h.request("POST", "/v1/auth/login", body, {"Content-Type": "application/json"})
            if st != 200:
                raise RuntimeError(f"login of agent{i}: {st} {data[:200]!r}")
            out.append(re.search(rb'"token":"([^"]+)"', data).group(1).decode())
        h.close()
        return out

    def outside(self, t_ms):
        with self.lock:
            if self.restarting.is_set():
                return False
            return count_outside([t_ms], self.windows) == 1

    def probe_loop(self):
        """A peer-list answer of the first account (no device id: the whole
        list of 1,000 and more), timed once a second. Versions count from 0
        in each process, so after a restart the poll waits out its deadline
        until the account's next change; those waits are not timings."""
        h = Http(self.p["plain"], timeout=45)
        tok = self.toks[0]
        while not self.stop.wait(PROBE_EVERY_S):
            st, _, data, secs = h.request("GET", "/v1/peers?since=0", headers={"Authorization": f"Bearer {tok}"})
            t = now_ms()
            if st == 200 and data.startswith(b'{"version":"0"'):
                with self.lock:
                    self.probe_parked += 1
            elif st == 200:
                with self.lock:
                    self.peer_ms.append((t, secs))
            else:
                with self.lock:
                    self.probe_fail_ms.append(t)

    # ---- console users

    def console_loop(self, user, email, account_index):
        h = Http(self.p["plain"])
        c = self.ro()
        acct = c.execute("SELECT id FROM accounts WHERE email = ?", (email,)).fetchone()[0]
        devices = [r[0] for r in c.execute("SELECT id FROM devices WHERE account_id = ? ORDER BY id", (acct,))]
        c.close()
        cookies, csrf = {}, ""
        n_write = 0
        last_login = 0.0
        fill = {"{deviceId}": devices[0], "{id}": devices[0], "{dev}": devices[0]}

        def fail(what):
            t = now_ms()
            with self.lock:
                self.console["fail_ms"].append(t)
            if self.outside(t):
                log(f"console {user}: {what}")

        def login():
            nonlocal cookies, csrf, last_login
            body = urllib.parse.urlencode({"email": email, "password": PASSWORD})
            st, r, data, _ = h.request("POST", "/ui/login", body, {"Content-Type": "application/x-www-form-urlencoded",
                                                                  "X-Forwarded-For": f"127.0.0.{10 + account_index}"})
            if st != 302:
                fail(f"sign-in answered {st} {data[:200]!r}")
                return False
            cookies = {}
            take_cookies(r)
            csrf = ""
            last_login = time.monotonic()
            with self.lock:
                self.console["logins"] += 1
            return True

        def take_cookies(r):
            for k, v in r.getheaders():
                if k.lower() == "set-cookie":
                    name, _, rest = v.partition("=")
                    value = rest.split(";")[0]
                    if value and "Max-Age=-1" not in v and "Max-Age=0" not in v:
                        cookies[name] = value
                    else:
                        cookies.pop(name, None)

        def get(target):
            hdr = {"Cookie": "; ".join(f"{k}={v}" for k, v in cookies.items())}
            st, r, data, secs = h.request("GET", target, headers=hdr)
            if r is not None:
                take_cookies(r)
            return st, r, data, secs

        while not self.stop.is_set():
            if not cookies or time.monotonic() - last_login > 300:
                if not login():
                    self.stop.wait(5)
                    continue
            for pat in self.pages:
                if self.stop.is_set():
                    break
                target = pat
                if pat.startswith("/ui/disconnects/"):
                    # An episode the agent reports of this account left
                    # (the reports go round the write accounts).
                    target = pat.replace("{id}", f"soak-ep-{3 + 4 * account_index}")
                for k, v in fill.items():
                    target = target.replace(k, v)
                if "{" in target:
                    continue
                st, r, data, secs = get(target)
                t = now_ms()
                if st == 0 or st >= 500:
                    fail(f"GET {target} answered {st}")
                    self.stop.wait(1)
                    continue
                with self.lock:
                    self.console["pages"] += 1
                    key = (pat, st)
                    self.console["statuses"][key] = self.console["statuses"].get(key, 0) + 1
                    self.page_ms.append((t, pat, secs))
                if (st == 401 or (st in (302, 303) and "/ui/login" in (r.getheader("Location") or ""))) \
                        and pat != "/ui/login":
                    with self.lock:
                        self.console["relogins"] += 1
                    login()
                    continue
                m = re.search(rb'data-csrf="([^"]+)"', data)
                if m:
                    csrf = m.group(1).decode()
                self.stop.wait(CONSOLE_PAUSE_S)
            # One write per round through the pages: a note on a device of
            # the user's own account (a new device each time) and a message
            # on the board.
            if not csrf or self.stop.is_set():
                continue
            n_write += 1
            hdr = {"Cookie": "; ".join(f"{k}={v}" for k, v in cookies.items()), "X-CSRF-Token": csrf,
                   "Content-Type": "application/x-www-form-urlencoded", "HX-Request": "true"}
            note = f"soak-note-{user}-{n_write}"
            dev = devices[n_write % len(devices)]
            for target, field, value, table, col in (
                    (f"/ui/devices/{dev}/note", "note", note, "devices", "note"),
                    ("/ui/board/messages", "body", f"soak-message-{user}-{n_write}", "help_messages", "body")):
                st, _, data, _ = h.request("POST", target, urllib.parse.urlencode({field: value}), hdr)
                t = now_ms()
                if st in (200, 204):
                    with self.lock:
                        self.console["writes"] += 1
                        with open(self.path("console-writes.tsv"), "a") as f:
                            f.write(f"{t}\t{table}\t{col}\t{value}\n")
                else:
                    fail(f"POST {target} answered {st} {data[:200]!r}")

    # ---- the standby

    def compare_set(self):
        """What is asked of both servers: the still accounts' peer lists,
        device lists and auth keys, and the relay regions."""
        out = [("/v1/derp/regions", None)]
        for i in range(WRITE_ACCOUNTS, ACCOUNTS):
            for t in ("/v1/peers?since=0", "/v1/devices", "/v1/auth-keys"):
                out.append((t, self.toks[i]))
        return out

    def refresh_standby(self, first=False):
        """A consistent copy of the primary's database (VACUUM INTO, one read
        transaction), put in place of the replica, and SIGHUP. Then the
        standby's answers against the primary's: asked of the primary before
        and after the copy, an answer that stayed the same is what the copy
        holds, and the standby must give it too."""
        tmp = self.path("replica.new")
        if os.path.exists(tmp):
            os.unlink(tmp)
        before = {} if first else self.ask_all(self.p["plain"])
        c = self.ro()
        try:
            c.execute("VACUUM INTO ?", (tmp,))
        finally:
            c.close()
        primary = {} if first else self.ask_all(self.p["plain"])
        os.replace(tmp, self.path("replica.db"))
        if first:
            return
        since = self.log_size("standby.err")
        self.procs["standby"].send_signal(signal.SIGHUP)
        if not self.wait_log("standby.err", "standby DB reopened", since, 60):
            self.standby["failed"] += 1
            log("standby did not reopen its database after SIGHUP")
            return
        self.standby["refreshes"] += 1
        answers = self.ask_all(self.p["s_plain"])
        for key, (pst, pdata) in primary.items():
            t, tok = key
            st, data = answers[key]
            if (st, data) == (pst, pdata):
                self.standby["equal"] += 1
                self.standby["bytes"] += 1
                continue
            if (st, unversioned(data)) == (pst, unversioned(pdata)):
                self.standby["equal"] += 1
                continue
            bst, bdata = before[key]
            if bst != 200 or pst != 200:
                # The primary gave no answer to compare with.
                self.standby["unanswered"] += 1
                continue
            if (bst, unversioned(bdata)) != (pst, unversioned(pdata)):
                # The primary's answer changed across the copy: the copy
                # may hold either, so this one is not compared.
                self.standby["moved"] += 1
                continue
            self.standby["differ"] += 1
            if len(self.standby["detail"]) < 5:
                self.standby["detail"].append(f"{t}: primary {pst} {pdata[:300]!r} standby {st} {data[:300]!r}")
                log(f"standby differs on {t}: primary {pst} {pdata[:300]!r} / standby {st} {data[:300]!r}")

    def ask_all(self, port):
        """The comparison set asked of one server, side by side (a peer list
        of a key not bumped in that process waits out its deadline)."""
        out = {}

        def ask(t, tok):
            h = Http(port, timeout=45)
            st, _, data, _ = h.request("GET", t, headers={"Authorization": f"Bearer {tok}"} if tok else {})
            h.close()
            out[(t, tok)] = (st, data)

        threads = [threading.Thread(target=ask, args=key) for key in self.compare_set()]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return out

    def standby_loop(self, every):
        while not self.stop.wait(every):
            if self.restarting.is_set():
                continue
            try:
                with self.refresh_lock:
                    self.refresh_standby()
            except Exception as e:  # the primary's file mid-restart, say
                self.standby["failed"] += 1
                log(f"standby refresh failed: {e}")

    # ---- restarts and quarters

    def restart_after_crash(self):
        """The coord exited by itself: a fault. Its log is kept, the exit
        counted, and it is restarted as after a kill (its window starting
        when the exit was seen)."""
        rc = self.procs["coord"].returncode
        self.crashes.append((now_ms(), rc))
        shutil.copy(self.path("coord.err"), self.path(f"coord-crash-{len(self.crashes)}.err"))
        self.a.keep = True
        log(f"COORD EXITED by itself with status {rc}; restarting (log kept in {self.dir})")
        self.kill_and_restart(f"after exit {len(self.crashes)}", kill=False)

    def kill_and_restart(self, k, kill=True):
        with self.refresh_lock:
            fig = proc_figures(self.coord_pid) if kill else None
            up = time.monotonic() - self.coord_started
            if fig:
                self.kill_samples.append((k, fig[0], fig[1], up))
            with self.lock:
                self.restarting.set()
            t_kill = now_ms()
            self.write_windows(open_from=t_kill)  # a run that ends mid-restart counts it inside
            if kill:
                self.procs["coord"].send_signal(signal.SIGKILL)
            self.procs["coord"].wait()
            self.start_primary()
            self.coord_started = time.monotonic()
            h = Http(self.p["plain"], timeout=10)
            deadline = time.monotonic() + 120
            while True:
                st, _, _, _ = h.request("GET", "/v1/derp/regions")
                if st == 200:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f"coord did not answer within 120 s of its restart {k}")
                time.sleep(0.05)
            h.close()
            t_up = now_ms()
            self.downtimes.append(t_up - t_kill)
            w = (t_kill, t_up + RESTART_GRACE_S * 1000)
            with self.lock:
                self.windows.append(w)
                self.restarting.clear()
            self.write_windows()
            n, missing = self.check_writes(t_kill)
            res = self.integrity_check()
            log(f"restart {k}: down {t_up - t_kill} ms; {n} answered writes checked, {missing} missing; "
                f"integrity_check {res}")

    def write_windows(self, open_from=None):
        """The restart windows for agentsim (it reads them when it ends), a
        restart still going as a window without an end."""
        lines = [f"{f} {t}\n" for f, t in self.windows]
        if open_from is not None:
            lines.append(f"{open_from}\n")
        tmp = self.path("windows.new")
        with open(tmp, "w") as f:
            f.writelines(lines)
        os.replace(tmp, self.path("windows"))

    def quarter(self, q, t_from, t_to):
        fig = proc_figures(self.coord_pid) or (0, 0)
        with self.lock:
            pages = [s for t, p, s in self.page_ms if t_from <= t < t_to and p == "/ui/devices"]
            allp = [s for t, p, s in self.page_ms if t_from <= t < t_to]
            peers = [s for t, s in self.peer_ms if t_from <= t < t_to]
        load = open("/proc/loadavg").read().split()[:3]
        ms = lambda xs: f"{quantile(xs, 0.99) * 1000:.1f} ({len(xs)} answers)" if xs else "none answered"
        self.quarters.append({"q": q, "rss": fig[0], "fds": fig[1], "load": " ".join(load),
                              "page": ms(pages), "pages": ms(allp), "peers": ms(peers),
                              "up": time.monotonic() - self.coord_started})
        log(f"quarter {q}: rss {fig[0]:.1f} MiB, {fig[1]} fds, load {' '.join(load)}")

    # ---- the run

    def run(self):
        a = self.a
        self.refresh_lock = threading.Lock()
        # The console users, the probe and the standby's comparison are this
        # process's threads: they run beside the simulator, off the coord's cores.
        os.sched_setaffinity(0, cpu_list(a.sim_cores))
        log(f"data in {self.dir}; coord on cores {a.coord_cores}, clients on {a.sim_cores}")
        self.set_up()
        self.start_primary()
        self.coord_started = time.monotonic()
        steady = int(self.dur)
        sim = self.spawn("agentsim", [self.sim_bin, "--attach", str(self.p["plain"]), "--accounts", str(ACCOUNTS),
                                      "--devices", str(DEVICES), "--changes", "0", "--steady", str(steady),
                                      "--park-spread", "30", "--restart-windows", self.path("windows"),
                                      "--writes-log", self.path("writes.tsv"), "--trickle-every", "10",
                                      "--reports-every", "1000", "--write-accounts", str(WRITE_ACCOUNTS),
                                      "--stats-every", "60", "--table", "--max-time", str(steady + 900)],
                         a.sim_cores, out="agentsim.err")
        sim_table = self.path("agentsim.err")  # its progress and, at the end, its table
        if not self.wait_log("agentsim.err", "polls parked in", 0, 900, sim):
            raise RuntimeError("agentsim did not park its agents:\n" + open(sim_table).read()[-3000:])
        t0 = time.monotonic()
        t0_ms = now_ms()
        log("agents parked; the soak starts")
        self.toks = self.tokens()
        self.pages = console_pages(os.path.join(a.root, "internal/webui"))
        # The standby over a first copy, then refreshed every minute (more
        # often in short runs).
        self.refresh_standby(first=True)
        self.start_standby()
        every = min(60.0, self.dur / 6)
        threads = [threading.Thread(target=self.probe_loop, daemon=True),
                   threading.Thread(target=self.standby_loop, args=(every,), daemon=True),
                   threading.Thread(target=self.console_loop, args=("owner", "agent0@sim.test", 0), daemon=True),
                   threading.Thread(target=self.console_loop, args=("member", "agent1@sim.test", 1), daemon=True)]
        for t in threads:
            t.start()
        # kill -9 at every sixth of the run but the last, a quarter's
        # figures at every quarter (taken first when both fall together).
        events = [(self.dur * q / 4 - (3 if q == 4 else 0), 0, "quarter", q) for q in range(1, 5)]
        events += [(self.dur * k / 6, 1, "kill", k) for k in range(1, 6)]
        q_from = t0_ms
        for at, _, kind, n in sorted(events):
            while time.monotonic() < t0 + at:
                if sim.poll() is not None:
                    raise RuntimeError("agentsim ended early:\n" + open(sim_table).read()[-3000:])
                if self.procs["coord"].poll() is not None:
                    self.restart_after_crash()
                time.sleep(max(0.0, min(1.0, t0 + at - time.monotonic())))
            if kind == "quarter":
                t = now_ms()
                self.quarter(n, q_from, t)
                q_from = t
            else:
                self.kill_and_restart(n)
        # The simulator ends with its steady time and prints its table.
        try:
            sim.wait(600)
        except subprocess.TimeoutExpired:
            log("agentsim did not end; stopping it")
            self.stop_proc("agentsim")
        self.stop.set()
        for t in threads:
            t.join(60)
        n, missing = self.check_writes(now_ms())
        rc = self.stop_proc("coord", signal.SIGTERM, 60)
        final_integrity = self.integrity_check(mode="rw")  # the coord has stopped
        src = self.stop_proc("standby", signal.SIGTERM, 60)
        self.report(open(sim_table).read(), rc, src, final_integrity)

    def report(self, sim_text, coord_rc, standby_rc, final_integrity):
        sim = {}
        for line in sim_text.splitlines():
            parts = line.split("\t")
            if len(parts) >= 3 and parts[0] == "agentsim":
                sim[parts[1]] = parts[2]
        a = self.a
        out = []
        p = out.append
        p(f"# soak of {self.minutes} min on {a.commit}; coord on cores {a.coord_cores}, agentsim and clients on "
          f"{a.sim_cores}; {ACCOUNTS * DEVICES} agents; kill -9 every {self.minutes / 6:g} min")
        p(f"restarts {len(self.windows)}")
        p(f"coord exits nobody asked for {len(self.crashes)}" +
          "".join(f" (status {rc} at {time.strftime('%H:%M:%S', time.gmtime(t / 1000))})" for t, rc in self.crashes))
        p(f"restart downtime max ms {max(self.downtimes) if self.downtimes else 0}")
        p(f"polls answered {sim.get('polls answered', '?')}")
        p(f"failed polls {sim.get('failed polls', '?')}")
        p(f"failed polls inside restart windows {sim.get('failed polls inside restart windows', '?')}")
        p(f"registrations answered {sim.get('registrations answered', '?')}")
        p(f"agent reports answered {sim.get('reports answered', '?')}")
        p(f"failed agent writes {sim.get('failed writes', '?')}")
        p(f"failed agent writes inside restart windows {sim.get('failed writes inside restart windows', '?')}")
        with self.lock:
            cf = self.console["fail_ms"]
            c_out = count_outside(cf, self.windows)
            pf_out = count_outside(self.probe_fail_ms, self.windows)
        p(f"console sign-ins {self.console['logins']}")
        p(f"console pages answered {self.console['pages']}")
        p(f"console writes answered {self.console['writes']}")
        p(f"failed console requests {c_out}")
        p(f"failed console requests inside restart windows {len(cf) - c_out}")
        p(f"failed peer-list probes {pf_out}")
        p(f"peer-list probes that waited out a version 0 after a restart {self.probe_parked}")
        p(f"answered writes checked {self.checked} ({self.checks} checks)")
        p(f"lost writes {len(self.lost)}")
        bad = [r for r in self.integrity if r != "ok"]
        p(f"integrity_check {final_integrity} (after {len(self.integrity)} checks: {len(bad)} not ok)")
        p(f"coord exit status at the end {coord_rc}")
        p(f"standby exit status at the end {standby_rc}")
        for q in self.quarters:
            n = q["q"]
            p(f"quarter {n} coord rss MiB {q['rss']:.1f}")
            p(f"quarter {n} coord descriptors {q['fds']}")
            p(f"quarter {n} coord up s {q['up']:.0f}")
            p(f"quarter {n} load {q['load']}")
            p(f"quarter {n} console page p99 ms {q['page']}")
            p(f"quarter {n} console all pages p99 ms {q['pages']}")
            p(f"quarter {n} peer-list p99 ms {q['peers']}")
        for k, rss, fds, up in self.kill_samples:
            p(f"before kill {k} coord rss MiB {rss:.1f} descriptors {fds} up s {up:.0f}")
        for a, b in equal_uptime_pairs(self.quarters):
            up = (a["up"] + b["up"]) / 2
            p(f"rss growth quarter {a['q']} to {b['q']} (coord up about {up:.0f} s in both) % "
              f"{growth(a['rss'], b['rss']):.1f}")
            p(f"descriptor growth quarter {a['q']} to {b['q']} (coord up about {up:.0f} s in both) % "
              f"{growth(a['fds'], b['fds']):.1f}")
        if len(self.kill_samples) >= 2:
            f, l = self.kill_samples[0], self.kill_samples[-1]
            p(f"rss growth before kill 1 to {l[0]} % {growth(f[1], l[1]):.1f}")
            p(f"descriptor growth before kill 1 to {l[0]} % {growth(f[2], l[2]):.1f}")
        s = self.standby
        p(f"standby refreshes {s['refreshes']} (failed {s['failed']})")
        p(f"standby answers equal {s['equal']} (byte for byte {s['bytes']}, the others but for lastSeenAt)")
        p(f"standby answers differing {s['differ']}")
        p(f"standby answers not compared (primary moved on) {s['moved']}")
        p(f"standby answers not compared (primary did not answer) {s['unanswered']}")
        statuses = {}
        for (pat, st), n in self.console["statuses"].items():
            statuses.setdefault(pat, []).append(f"{st}x{n}")
        p(f"# console pages ({len(self.pages)} from the route table): " +
          ", ".join(f"{pat} {' '.join(v)}" for pat, v in sorted(statuses.items())))
        print("\n".join(out), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--commit", default="?")
    ap.add_argument("--agentsim", default="")
    ap.add_argument("--coord-cores", default="6,7")
    ap.add_argument("--sim-cores", default="4,5")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    s = Soak(a)

    def on_signal(sig, _):
        log(f"signal {sig}: stopping")
        s.cleanup()
        sys.exit(1)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    # A hard cap: whatever happens, everything is stopped a while past the
    # run's length.
    cap = threading.Timer(a.minutes * 60 + 1200, lambda: os.kill(os.getpid(), signal.SIGTERM))
    cap.daemon = True
    cap.start()
    rc = 0
    try:
        s.run()
    except Exception as e:
        log(f"failed: {e}")
        rc = 1
        # What was measured until then, with the failure on top.
        try:
            print(f"# the run FAILED: {e}".splitlines()[0], flush=True)
            sim = ""
            if os.path.exists(s.path("agentsim.err")):
                with open(s.path("agentsim.err")) as f:
                    sim = f.read()
            s.report(sim, None, None, "not run (the run failed)")
        except Exception as e2:
            log(f"no partial report: {e2}")
    finally:
        s.cleanup()
        if a.keep or rc:
            log(f"kept {s.dir}")
        else:
            shutil.rmtree(s.dir, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
