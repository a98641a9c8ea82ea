"""The crash harness's loop and its checks; scripts/crash-harness sets up the
home, the dev server and the sign-in, then runs this."""
import argparse
import collections
import copy
import glob
import hashlib
import http.client
import http.server
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

CALL_PID = 4242
END_GRACE = 30  # the decision core ends a call this long after its holder left
PUT_RATE = 96 * 1024  # bytes per second the proxy lets through to the server


def say(text):
    print("crash-harness: " + text, flush=True)


# ---- the slow proxy ----------------------------------------------------------


def make_proxy(upstream, rewrites):
    """A reverse proxy on 127.0.0.1 in front of `upstream` (scheme://host:port):
    request bodies of PUTs trickle through at PUT_RATE, and the upstream
    origins in answers are rewritten to the proxies', so that the part
    addresses the server hands out lead through a proxy too."""
    target = urllib.parse.urlsplit(upstream)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def forward(self):
            try:
                length = int(self.headers.get("Content-Length") or 0)
                body = bytearray()
                while len(body) < length:
                    chunk = self.rfile.read(min(16384, length - len(body)))
                    if not chunk:
                        return
                    body += chunk
                    if self.command == "PUT":
                        time.sleep(len(chunk) / PUT_RATE)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "connection", "content-length", "expect",
                                                "transfer-encoding")}
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=120)
                conn.request(self.command, self.path,
                             body=bytes(body) if self.command in ("POST", "PUT", "PATCH") else None,
                             headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                conn.close()
                for old, new in rewrites:
                    data = data.replace(old, new)
                self.send_response(resp.status)
                for key, value in resp.getheaders():
                    if key.lower() not in ("content-length", "connection", "transfer-encoding"):
                        self.send_header(key, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (OSError, http.client.HTTPException):
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = forward

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client killed mid-request is what this harness does

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def origin(url):
    parts = urllib.parse.urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}"


def proxied_info(info_path, out_path):
    info = json.load(open(info_path, encoding="utf-8"))
    origins = sorted({origin(v) for k, v in info.items()
                      if k.startswith("Quorbel") and k.endswith("Base") and isinstance(v, str)})
    rewrites = []
    proxies = []
    for up in origins:
        proxy = make_proxy(up, rewrites)
        proxies.append(proxy)
        rewrites.append((up.encode(), f"http://127.0.0.1:{proxy.server_address[1]}".encode()))
    out = dict(info)
    for key, value in info.items():
        if key.startswith("Quorbel") and key.endswith("Base") and isinstance(value, str):
            for old, new in rewrites:
                value = value.replace(old.decode(), new.decode())
            out[key] = value
    json.dump(out, open(out_path, "w", encoding="utf-8"))
    return proxies


# ---- the world ---------------------------------------------------------------


def plan_calls(rng, until):
    """Calls of 12-30 s with gaps long enough for the core to end each one."""
    calls = []
    t = rng.uniform(2, 4)
    while t < until:
        length = rng.uniform(12, 30)
        calls.append((t, t + length))
        t += length + END_GRACE + rng.uniform(3, 15)
    return calls


def call_on(calls, t):
    return any(start <= t < end for start, end in calls)


def world_at(base, calls, t):
    """The world as it stands `t` seconds after the harness began."""
    world = copy.deepcopy(base)
    on = call_on(calls, t)
    for process in world["processes"]:
        if process["pid"] == CALL_PID:
            process["runningInput"] = on
            process["runningOutput"] = on
    steps = []
    for start, end in calls:
        for at, holds in ((start, True), (end, False)):
            if at > t:
                steps.append({"at": round(at - t, 3), "pid": CALL_PID,
                              "runningInput": holds, "runningOutput": holds})
    world["timeline"] = steps
    return world


# ---- the checks --------------------------------------------------------------


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def plays(path):
    try:
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                              "-of", "default=nw=1:nk=1", path],
                             capture_output=True, text=True, timeout=30)
        return out.returncode == 0 and float(out.stdout.strip() or 0) > 0
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return False


STOPPED = re.compile(r"^quorbel: (?:запись начата: (\S+\.m4a)|auto stop: .*verdict=(-?\d+))$", re.M)
SIGNED_OUT = "skip record: не залогинен"
UNCLEAN = re.compile(r"AddressSanitizer|runtime error:|LeakSanitizer|Segmentation fault|terminate called")
# The first line a start logs once its termination signals reach its loop.
UP_LINE = "звук: простой мир".encode("utf-8")


def came_up(log_path):
    with open(log_path, "rb") as log:
        return UP_LINE in log.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--info", required=True)
    parser.add_argument("--world", required=True)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    # The longest while from a start's first line to its kill, in seconds.
    parser.add_argument("--most", type=float, default=8)
    parser.add_argument("--sign-in", required=True)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    home = args.home
    say(f"{args.kills} kills, seed {args.seed}")

    info = os.path.join(home, "quorbel.info.json")
    proxies = proxied_info(args.info, info)
    base = json.load(open(args.world, encoding="utf-8"))
    base["timeline"] = []
    # More calls than the kills will need; the last start sees no new one.
    calls = plan_calls(rng, args.kills * 20 + 60)
    queue = os.path.join(home, "data/quorbel/recordings")
    env = dict(os.environ, QUORBEL_BUNDLE_INFO=info, ASAN_OPTIONS="detect_leaks=0")

    t0 = time.monotonic()
    runs = []  # per start: log path, salvaged a partial, call on at the start, how it ended
    for run in range(args.kills + 1):
        t = time.monotonic() - t0
        if run == args.kills:
            calls = [call for call in calls if call[0] <= t]
        world_file = os.path.join(home, f"world-{run}.json")
        json.dump(world_at(base, calls, t), open(world_file, "w", encoding="utf-8"))
        if runs and SIGNED_OUT in open(runs[-1]["log"], encoding="utf-8", errors="replace").read():
            subprocess.run([args.sign_in], check=True)
        partials = glob.glob(os.path.join(queue, "partial", "*.m4a"))
        log_path = os.path.join(home, f"quorbel-{run}.log")
        with open(log_path, "wb") as log:
            app = subprocess.Popen([os.path.join(args.bin, "desktop/shell/quorbel")],
                                   env=dict(env, QUORBEL_SIM_WORLD=world_file),
                                   stdout=log, stderr=subprocess.STDOUT)
        entry = {"log": log_path, "salvage": bool(partials), "callOn": call_on(calls, t), "clean": True}
        runs.append(entry)
        # A start has come up once it logs that it joined the world, which it
        # does after the termination signals were routed to its loop: a
        # signal sent before that ends the process by the default action, as
        # it would any program caught that early, and says nothing of quorbel.
        up = time.monotonic() + 60
        while time.monotonic() < up and app.poll() is None and not came_up(log_path):
            time.sleep(0.05)
        if run < args.kills:
            # The kill falls a random while after the start has come up.
            time.sleep(rng.uniform(1, max(args.most, 1)))
            if app.poll() is not None:
                entry["clean"] = False
                say(f"start {run + 1} ended by itself with status {app.returncode}")
            app.send_signal(signal.SIGKILL)
            app.wait()
            continue
        # The last start lives on until the world's calls are over and
        # everything left the queue, or two minutes later at most.
        calm = max(end for _, end in calls) + END_GRACE + 5 if calls else 0
        deadline = time.monotonic() + max(calm - (time.monotonic() - t0), 0) + 120
        while time.monotonic() < deadline:
            if app.poll() is not None:
                entry["clean"] = False
                say(f"the last start ended by itself with status {app.returncode}")
                break
            waiting = glob.glob(os.path.join(queue, "*.m4a")) + glob.glob(os.path.join(queue, "partial", "*.m4a"))
            if time.monotonic() - t0 > calm and not waiting:
                break
            time.sleep(0.5)
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
            try:
                status = app.wait(timeout=90)
            except subprocess.TimeoutExpired:
                app.kill()
                status = app.wait()
            if status != 0:
                entry["clean"] = False
                say(f"the last start quit with status {status}")
    for proxy in proxies:
        proxy.shutdown()

    # Where every recording ended up.
    server = json.load(open(args.info, encoding="utf-8"))
    request = urllib.request.Request(
        server["QuorbelAuthBase"] + "/state.json",
        headers={"Authorization": "Bearer " + server["QuorbelDevSecret"]})
    state = json.load(urllib.request.urlopen(request, timeout=30))
    delivered_shas = collections.Counter(o["sha256"] for o in state["objects"])
    names = []
    dropped = {}  # name -> whether dropping it lost the end of a call cut by a crash
    unclean = 0
    signed_out = 0
    for index, entry in enumerate(runs):
        text = open(entry["log"], encoding="utf-8", errors="replace").read()
        if UNCLEAN.search(text):
            entry["clean"] = False
        unclean += not entry["clean"]
        signed_out += SIGNED_OUT in text
        current = None
        first = True
        for started, verdict in STOPPED.findall(text):
            if started:
                names.append(started)
                current = started
                continue
            if current and verdict in ("1", "2"):
                dropped[current] = first and entry["salvage"] and entry["callOn"]
            if current:
                first = False
            current = None
    counts = collections.Counter()
    broken_why = collections.Counter()
    problems = []
    for name in names:
        uploaded = os.path.join(queue, "uploaded", name)
        queued = os.path.join(queue, name)
        broken = os.path.join(queue, "broken", name)
        stem = os.path.splitext(name)[0]
        if os.path.exists(uploaded):
            if delivered_shas.get(sha256(uploaded), 0) >= 1:
                counts["delivered"] += 1
            else:
                counts["lost"] += 1
                problems.append(f"{name}: the local copy differs from every delivered object")
        elif os.path.exists(queued):
            if plays(queued):
                counts["queued"] += 1
            else:
                counts["lost"] += 1
                problems.append(f"{name}: queued, but the file does not play")
        elif os.path.exists(broken) or os.path.exists(os.path.join(queue, stem + ".brokenrec")):
            place = broken if os.path.exists(broken) else os.path.join(queue, stem + ".brokenrec")
            try:
                reason = json.load(open(place + ".meta", encoding="utf-8")).get("brokenReason", "")
            except (OSError, ValueError):
                reason = ""
            counts["broken"] += 1
            broken_why[reason or "no reason"] += 1
            if not reason:
                problems.append(f"{name}: in broken/ without its reason")
        elif os.path.exists(os.path.join(queue, "notcall", name)):
            counts["not a call"] += 1
        elif name in dropped and not dropped[name]:
            counts["dropped by verdict"] += 1
        else:
            counts["lost"] += 1
            why = "the end of a call cut by a crash, deleted as too short" if dropped.get(name) else "nowhere"
            problems.append(f"{name}: {why}")
    duplicated = sum(n - 1 for n in delivered_shas.values() if n > 1)
    for problem in problems:
        say(problem)
    # Broken is an outcome the user is told of, not a failure: why each was
    # set aside shows whether the kills landed where nothing could be saved.
    for reason, n in broken_why.most_common():
        say(f"broken {n}: {reason}")
    if signed_out:
        say(f"{signed_out} starts found the account signed out (a kill during a token refresh)")
    if unclean:
        say(f"{unclean} of {len(runs)} starts were not clean; the logs are in {home}")
    extra = "".join(f", {counts[k]} {k}" for k in ("not a call", "dropped by verdict") if counts[k])
    print(f"{args.kills} kills, {len(names)} recordings: {counts['delivered']} delivered, "
          f"{counts['queued']} queued, {counts['broken']} broken, {counts['lost']} lost, "
          f"{duplicated} duplicated{extra}, {unclean} unclean starts, {signed_out} signed out", flush=True)
    ok = not problems and not duplicated and not unclean and names
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
