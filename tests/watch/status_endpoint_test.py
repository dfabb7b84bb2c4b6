#!/usr/bin/env python3
"""The status endpoint of a real `tessaly-capture --cameras DIR --listen 127.0.0.1:0` against a
local picture server of the test's own:
  page     every state on the page, as headless chromium shows it (DOM and screenshot), and /health;
  metrics  /metrics read by Prometheus' own parser, its counts against what the series did;
  hostile  a table of hostile requests, then a slow client beside a quick one.
Usage: status_endpoint_test.py page|metrics|hostile PROGRAM"""
import atexit, http.server, json, os, re, shutil, signal, socket, subprocess, sys, tempfile
import threading, time
import urllib.error, urllib.request

PART, PROGRAM = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix="tessaly-status-")
atexit.register(shutil.rmtree, WORK, True)
# A name of 200 bytes that are not UTF-8: refused, yet shown (as U+FFFD) on every line it has.
LONG = (b"\xff" * 200).decode("utf-8", "surrogateescape")
STEADY = b"\xff\xd8\xff\xe0steady picture" + bytes(range(256)) * 4 + b"\xff\xd9"


class Peer(http.server.ThreadingHTTPServer):
    """Answers /steady.jpg with the same bytes, /fresh.jpg with new ones each time, /NAME/stop-N
    with the steady picture N times and 404 after; records the bytes it sent by path."""
    daemon_threads = True

    def __init__(self):
        self.sent, self.lock = {}, threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            sent = self.server.sent.setdefault(self.path, [])
            body = STEADY
            if self.path.startswith("/fresh"):
                body = STEADY[:-2] + str(len(sent)).encode() + b"\xff\xd9"
            stop = re.search(r"stop-(\d+)", self.path)
            if stop and len(sent) >= int(stop.group(1)):
                body = None
            sent.append(body)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def cameras(peer, table):
    """table: name -> (path or port:path, options); a settings file and options file each."""
    cams = os.path.join(WORK, "cams")
    os.makedirs(cams, exist_ok=True)
    for name, (where, options) in table.items():
        out = os.path.join(WORK, "out", name)
        os.makedirs(out, exist_ok=True)
        url = where if where.startswith("http") else f"http://127.0.0.1:{peer.server_port}{where}"
        with open(os.path.join(cams, name), "w", errors="surrogateescape") as f:
            f.write(f"{url}\r\n1\r\n0\r\n0\r\n{out}\r\n1\r\n")
        if options:
            with open(os.path.join(cams, name + ".options"), "w") as f:
                f.write("\n".join(options) + "\n")
    return cams


class Capture:
    """The program with --listen on a port the system picks; base is its URL."""

    def __init__(self, cams, *extra):
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(WORK, "state"))
        self.process = subprocess.Popen(
            [PROGRAM, "--cameras", cams, "--listen", "127.0.0.1:0", "--every", "300ms", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, errors="replace")
        # A failed check ends the test at once: the program must not outlive it.
        atexit.register(lambda: self.process.poll() is None and self.process.kill())
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True).start()
        for line in self.process.stderr:
            found = re.search(r"status page at (http://\S+/)", line)
            if found:
                self.base = found.group(1).rstrip("/")
                break
        else:
            sys.exit(f"no status page line; status {self.process.wait()}")
        threading.Thread(target=lambda: self.process.stderr.read(), daemon=True).start()

    def get(self, path, timeout=5):
        try:
            with urllib.request.urlopen(self.base + path, timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, path):
        return json.loads(self.get(path)[2])

    def wait_for(self, what, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if what():
                return
            time.sleep(0.2)
        sys.exit(f"not reached in {seconds} s: {self.json('/cameras.json?per=500')}")

    def stop(self, status):
        """Ends it as a service manager does; status: the exit status its cameras leave."""
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=10)
        check(code == status, f"exit status {code}, not {status}")


def states(capture):
    return {c["name"]: c["state"] for c in capture.json("/cameras.json?per=500")["cameras"]}


def check(condition, message):
    if not condition:
        sys.exit("FAILED: " + message)


def page():
    peer = Peer()
    soon = time.localtime(time.time() + 3 * 3600)
    want = {"running": "fresh.jpg", "failing": "failing", "frozen": "steady.jpg",
            "paused": "paused", "not_started": "refused"}
    cams = cameras(peer, {
        "fresh.jpg": ("/fresh.jpg", []),
        "failing": ("http://user:secret@127.0.0.1:1/x.jpg", []),
        "steady.jpg": ("/steady.jpg", ["--skip-unchanged"]),
        "paused": ("/fresh.jpg?p", [f"--between {soon.tm_hour:02d}:00-{soon.tm_hour:02d}:30"]),
        "refused": ("/fresh.jpg?r", ["--keep-for never"]),
    })
    capture = Capture(cams, "--health-grace", "1s")
    capture.wait_for(lambda: states(capture) == {v: k for k, v in want.items()})
    time.sleep(1.2)  # past the grace of the failing camera
    status, _, body = capture.get("/health")
    failing = json.loads(body)["failing"]
    check(status == 503 and sorted(f["camera"] for f in failing) == ["failing", "refused"],
          f"/health: {status} {body}")
    check("Connection refused" in body.decode() and "secret" not in body.decode(), body.decode())
    shot = os.path.join(os.environ.get("TESSALY_SCREENSHOT_DIR", WORK), "status_page.png")
    browser = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
               "--window-size=1400,900", "--virtual-time-budget=4000"]
    dom = subprocess.run(browser + ["--dump-dom", capture.base + "/"], capture_output=True,
                         text=True, timeout=40).stdout
    subprocess.run(browser + ["--screenshot=" + shot, capture.base + "/"], capture_output=True,
                   timeout=40)
    check(os.path.getsize(shot) > 20000, "screenshot " + shot)
    check('data-ready="1"' in dom, "the page never filled its grid")
    tiles = re.findall(r'<article class="tile (\w+)" data-state="\w+">(.*?)</article>', dom, re.S)
    shown = {re.search(r'<div class="name"[^>]*>([^<]*)<', body).group(1): (state, body)
             for state, body in tiles}
    for state, name in want.items():
        check(shown.get(name, ("",))[0] == state, f"tile {name}: {shown.get(name)}")
    check("latest.jpg?v=" in shown["fresh.jpg"][1] and "latest.jpg" not in shown["failing"][1],
          "pictures on the tiles")
    check("paused until" in shown["paused"][1], shown["paused"][1])
    check("bad age for --keep-for" in shown["refused"][1], shown["refused"][1])
    check("Connection refused" in shown["failing"][1] and "secret" not in dom, shown["failing"][1])
    check("same picture since" in shown["steady.jpg"][1], shown["steady.jpg"][1])
    capture.stop(2)


def metrics():
    from prometheus_client.parser import text_string_to_metric_families
    peer = Peer()
    cams = cameras(peer, {
        "kept": ("/fresh.jpg", ["--count 4", f"--keep-size {2 * len(STEADY) + 100}"]),
        "same": ("/same/stop-3", ["--skip-unchanged", "--fail", "--max-failures 1"]),
        "down": ("http://127.0.0.1:1/", ["--max-failures 2"]),
        "idle": ("/idle.jpg", ["--every 1h"]),
        'we"ird\\name': ("/x", []),
        LONG: ("/x", []),
    })
    capture = Capture(cams)
    capture.wait_for(lambda: states(capture) == {
        "kept": "ended", "same": "ended", "down": "ended", "idle": "running",
        'we"ird\\name': "not_started", "\ufffd" * 200: "not_started"})
    status, headers, body = capture.get("/metrics")
    check(status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4"),
          f"{status} {headers}")
    samples = {}
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

    def value(name, **labels):
        return samples.get((name, tuple(sorted(labels.items()))))
    fetched = {
        "kept": {"stored": 4, "unchanged": 0, "fetch_failed": 0},
        "same": {"stored": 1, "unchanged": 2, "fetch_failed": 1},
        "down": {"stored": 0, "unchanged": 0, "fetch_failed": 2},
        "idle": {"stored": 1, "unchanged": 0, "fetch_failed": 0},
        'we"ird\\name': {"stored": 0, "unchanged": 0, "fetch_failed": 0},
        "\ufffd" * 200: {"stored": 0, "unchanged": 0, "fetch_failed": 0},
    }
    for camera, outcomes in fetched.items():
        for outcome, count in outcomes.items():
            got = value("tessaly_fetches_total", camera=camera, outcome=outcome)
            check(got == count, f"{camera} {outcome}: {got}, not {count}")
    sent = sum(len(b) for b in peer.sent["/fresh.jpg"])
    check(value("tessaly_stored_bytes_total", camera="kept") == sent, "stored bytes of kept")
    on_disk = len(os.listdir(os.path.join(WORK, "out", "kept")))
    check(value("tessaly_removed_pictures_total", camera="kept") == 4 - on_disk > 0,
          f"removed: {on_disk} left of 4")
    stamp = value("tessaly_last_stored_timestamp_seconds", camera="idle")
    check(stamp and abs(stamp - time.time()) < 60, f"last stored {stamp}")
    check(value("tessaly_last_stored_timestamp_seconds", camera="down") is None, "down stored")
    total = sum(sum(o.values()) for o in fetched.values())
    check(value("tessaly_fetch_duration_seconds_count") == total, "histogram count")
    check(value("tessaly_fetch_duration_seconds_bucket", le="+Inf") == total, "+Inf bucket")
    check(value("tessaly_cameras", state="ended") == 3 and
          value("tessaly_cameras", state="not_started") == 2, "cameras by state")
    check(value("process_resident_memory_bytes") > 1 << 20 and value("process_threads") >= 2,
          "process figures")
    capture.stop(3)


def exchange(port, data, wait=3.0):
    """Sends data and answers the status line the endpoint gives, or "closed"."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        try:
            s.sendall(data)
            answer = s.recv(4096)
        except (ConnectionResetError, BrokenPipeError):
            return "closed"
    return answer.split(b"\r\n")[0].decode() if answer else "closed"


def hostile():
    peer = Peer()
    cams = cameras(peer, {"cam": ("/steady.jpg", []), "other": ("/fresh.jpg", [])})
    capture = Capture(cams)
    capture.wait_for(lambda: [c["picture"] for c in capture.json("/cameras.json")["cameras"]] ==
                     [True, True])
    port = int(capture.base.rsplit(":", 1)[1])
    status, headers, body = capture.get("/cameras/cam/latest.jpg")
    check(status == 200 and body == STEADY, f"the camera's own picture: {status}")
    tag = headers["ETag"]
    get = lambda target, more=b"": b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n" + more + b"\r\n"
    rows = [  # request, status line it must get
        (get(b"/cameras/cam/latest.jpg", b"If-None-Match: " + tag.encode() + b"\r\n"), "304"),
        (get(b"/cameras/../../../etc/passwd"), "404"),
        (get(b"/cameras/%2e%2e/latest.jpg"), "404"),
        (get(b"/cameras/..%2fcam/latest.jpg"), "404"),
        (get(b"/cameras/cam%2f..%2f..%2fetc%2fpasswd/latest.jpg"), "404"),
        (get(b"/cameras/cam%00/latest.jpg"), "404"),
        (get(b"/cameras/nosuch/latest.jpg"), "404"),
        (get(b"/cameras//latest.jpg"), "404"),
        (get(b"/" + b"a" * 20000), "414"),
        (get(b"/health", b"X-Big: " + b"b" * 100000 + b"\r\n"), "400|closed"),
        # Debian's cpp-httplib (0.11) bounds each header line, not their number.
        (get(b"/health", b"".join(b"X-%d: y\r\n" % i for i in range(5000))), "200|400"),
        (b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "405"),
        (b"DELETE /cameras/cam/latest.jpg HTTP/1.1\r\nHost: x\r\n\r\n", "405"),
        (b"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", "400|405"),
        (b"GET /health HTTP/1.1\r\n\r\n", "200"),
        (b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "200"),
    ]
    for request, expected in rows:
        line = exchange(port, request)
        code = line.split(" ")[1] if line.startswith("HTTP/1.1 ") else line
        check(re.fullmatch(expected, code), f"{request[:60]!r}...: {line!r}, not {expected}")
    # A client that sends its header a byte at a time holds no one else up.
    slow = socket.create_connection(("127.0.0.1", port))
    stop = threading.Event()

    def trickle():
        for b in b"GET /metrics HTTP/1.1\r\nHost: x\r\n":
            if stop.wait(0.3):
                return
            try:
                slow.send(bytes([b]))
            except OSError:
                return
    threading.Thread(target=trickle, daemon=True).start()
    for _ in range(5):
        started = time.monotonic()
        check(capture.get("/health", timeout=2)[0] == 200, "/health beside a slow client")
        check(time.monotonic() - started < 1, "a quick client waited for a slow one")
        time.sleep(0.2)
    stop.set()
    slow.close()
    check(capture.process.poll() is None and capture.get("/metrics")[0] == 200, "still serving")
    # A second program on the same port ends at start as at a bad command line, and says why.
    taken = subprocess.run([PROGRAM, "--cameras", cams, "--listen", f"127.0.0.1:{port}"],
                           capture_output=True, text=True, timeout=10,
                           env=dict(os.environ, XDG_STATE_HOME=os.path.join(WORK, "state2")))
    check(taken.returncode == 2 and
          f"cannot listen on 127.0.0.1:{port}: Address already in use" in taken.stderr,
          f"port taken: {taken.returncode} {taken.stderr}")
    capture.stop(0)


{"page": page, "metrics": metrics, "hostile": hostile}[PART]()
print(PART, "ok")
