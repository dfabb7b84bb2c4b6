#!/usr/bin/python3
"""rtsp:// cameras through the real tessaly-capture, against GStreamer's RTSP server
(tests/peers/rtsp_server.py) and against scripted hostile peers: one table, its rows run side by
side (each with its own server on a free loopback port), so that the waits of the keyframe and
deadline rows overlap.

  rtsp_cameras.py TESSALY_CAPTURE [ROW...]
"""
import concurrent.futures
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "peers", "rtsp_server.py")
PROGRAM = sys.argv[1]


def jpeg_size(data):
    """(width, height) of a whole baseline or progressive JPEG, else None."""
    if not data.startswith(b"\xff\xd8") or not data.rstrip(b"\r\n").endswith(b"\xff\xd9"):
        return None
    at = 2
    while at + 9 < len(data):
        if data[at] != 0xFF:
            return None
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    return None


class Camera:
    """The GStreamer camera on a free port, for the life of a with block."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", SERVER, "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "ready", "the RTSP server did not start"
        self.port = int(line[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class Hostile:
    """A scripted RTSP peer: answer(request_text, connection) says what each request gets."""

    def __init__(self, answer):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.done = threading.Event()
        self.connected = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connected.set()
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        buf = b""
        conn.settimeout(0.2)
        try:
            while not self.done.is_set():
                try:
                    chunk = conn.recv(4096)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                buf += chunk
                while b"\r\n\r\n" in buf:
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    self.answer(head.decode("latin-1"), conn, self.done)
        except OSError:
            pass
        finally:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.done.set()
        self.sock.close()


def cseq(request):
    found = re.search(r"(?im)^cseq:\s*(\d+)", request)
    return found.group(1) if found else "0"


def reply(conn, request, status="200 OK", headers="", body=b""):
    text = "RTSP/1.0 %s\r\nCSeq: %s\r\n%s" % (status, cseq(request), headers)
    if body:
        text += "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
    conn.sendall(text.encode() + b"\r\n" + body)


SDP_H264 = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
            b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n")
SDP_AUDIO = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
             b"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track1\r\n")


def scripted(sdp, after_play=None):
    """A peer that describes sdp, sets up over TCP and, on PLAY, runs after_play."""

    def answer(request, conn, done):
        method = request.split(" ", 1)[0]
        if method == "DESCRIBE":
            reply(conn, request, body=sdp)
        elif method == "SETUP":
            reply(conn, request,
                  headers="Session: 1234\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        elif method == "PLAY":
            reply(conn, request, headers="Session: 1234\r\n")
            if after_play:
                after_play(conn, done)
        else:
            reply(conn, request, headers="Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n")

    return answer


def never_a_keyframe(conn, done):
    """Interleaved RTP with H.264 slices that are never IDR, 25 a second."""
    seq = 0
    while not done.is_set():
        nal = bytes([0x41, 0x9A]) + os.urandom(600)  # non-IDR slice
        rtp = struct.pack(">BBHII", 0x80, 0xE0, seq & 0xFFFF, seq * 3600, 1) + nal
        try:
            conn.sendall(struct.pack(">cBH", b"$", 0, len(rtp)) + rtp)
        except OSError:
            return
        seq += 1
        time.sleep(0.04)


def endless_header(request, conn, done):
    conn.sendall(b"RTSP/1.0 200 OK\r\nCSeq: %s\r\nX-Long: " % cseq(request).encode())
    while not done.is_set():
        try:
            conn.sendall(b"a" * 4096)
        except OSError:
            return
        time.sleep(0.01)


def garbage(request, conn, done):
    conn.sendall(b"HTTP/1.1 200 OK\r\n\x00\xff\xfe" + b"\x01" * 2000 + b"\r\n\r\n")


def silent(request, conn, done):
    done.wait()


class Run:
    """tessaly-capture on one camera in a fresh directory."""

    def __init__(self, url, *options):
        self.dir = tempfile.mkdtemp(prefix="rtsp-")
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.dir, "state"))
        env.pop("STATE_DIRECTORY", None)
        self.proc = subprocess.Popen([PROGRAM, *options, url, self.dir], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def finish(self, limit):
        try:
            out, _ = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
            raise AssertionError("still running after %s s:\n%s" % (limit, out))
        return out

    def pictures(self):
        names = sorted(n for n in os.listdir(self.dir) if n.endswith(".jpg"))
        return [(n, open(os.path.join(self.dir, n), "rb").read()) for n in names]


def stored_ms(out):
    return [int(m) for m in re.findall(r"stored \S+ \d+ (\d+)", out)]


def expect_whole(run, out, name, count):
    pictures = run.pictures()
    assert len(pictures) == count, "%d pictures, wanted %d:\n%s" % (len(pictures), count, out)
    for file_name, data in pictures:
        assert re.fullmatch(name + r"_\d{8}\.jpg", file_name), file_name
        assert jpeg_size(data) == (640, 360), "%s is not a whole 640x360 JPEG" % file_name


def expect_failure(out, words, status, code):
    """words: the failure's line as a regular expression (one failure may be told two ways)."""
    assert re.search(words, out), "no '%s' in:\n%s" % (words, out)
    assert "s3cret" not in out and "wrong" not in out, "a password was printed:\n" + out
    assert status == code, "exit status %s, wanted %s:\n%s" % (status, code, out)


# Each row: what a camera gives and what the program must make of it.
def row_cold_whole_picture():
    with Camera() as cam:
        run = Run("rtsp://127.0.0.1:%d/gop2" % cam.port, "--every", "1m", "--count", "1")
        expect_whole(run, run.finish(30), "gop2", 1)


def row_cold_rare_keyframes():
    with Camera() as cam:
        run = Run("rtsp://127.0.0.1:%d/gop10" % cam.port, "--every", "1m", "--count", "1")
        expect_whole(run, run.finish(30), "gop10", 1)


def row_warm_without_keyframe_wait():
    # A keyframe every 10 s and a picture every second: the kept session serves each tick
    # after the first at once, each a new picture.
    with Camera() as cam:
        run = Run("rtsp://127.0.0.1:%d/gop10" % cam.port, "--every", "1", "--count", "5")
        out = run.finish(40)
        expect_whole(run, out, "gop10", 5)
        assert all(ms < 2000 for ms in stored_ms(out)[1:]), "a warm tick waited:\n" + out
        bodies = [data for _, data in run.pictures()]
        assert len(set(bodies)) == len(bodies), "a warm tick stored a stale picture again"


def row_digest_credentials():
    with Camera("--auth", "digest") as cam:
        run = Run("rtsp://cam:s3cret@127.0.0.1:%d/gop2" % cam.port, "--every", "1m", "--count", "1")
        expect_whole(run, run.finish(30), "gop2", 1)
        bad = Run("rtsp://cam:wrong@127.0.0.1:%d/gop2" % cam.port, "--max-failures", "1")
        expect_failure(bad.finish(30), r"failed authorization failed \(401\)", bad.proc.returncode, 3)


def row_udp_only():
    with Camera("--udp-only") as cam:
        run = Run("rtsp://127.0.0.1:%d/gop2" % cam.port, "--max-failures", "1")
        expect_failure(run.finish(30), r"\(461 Unsupported transport\)", run.proc.returncode, 3)


def row_server_stops():
    # A warm camera whose server goes: the ticks fail saying why, and the series goes on.
    with Camera() as cam:
        run = Run("rtsp://127.0.0.1:%d/gop2" % cam.port, "--every", "1", "--max-failures", "2")
        time.sleep(4)
        cam.stop()
        out = run.finish(40)
        assert stored_ms(out), "nothing stored before the stop:\n" + out
        expect_failure(out, "connecting again", run.proc.returncode, 3)
        # Told once, however often connecting again fails.
        assert out.count("session lost") == 1, "the lost session is not told once:\n" + out


def row_stop_during_connect():
    with Hostile(silent) as peer:
        run = Run("rtsp://127.0.0.1:%d/x" % peer.port)
        assert peer.connected.wait(20), "the program never connected"
        run.proc.send_signal(signal.SIGTERM)
        started = time.monotonic()
        out = run.finish(10)
        assert time.monotonic() - started < 2, "SIGTERM took long:\n" + out
        assert run.proc.returncode == 0 and not run.pictures(), "status %d: %s" % (
            run.proc.returncode, out)


def hostile_row(answer, words, every):
    with Hostile(answer) as peer:
        run = Run("rtsp://127.0.0.1:%d/x" % peer.port, "--max-failures", "1", "--every", every)
        started = time.monotonic()
        out = run.finish(40)
        assert time.monotonic() - started < 30, "past the deadline:\n" + out
        expect_failure(out, words, run.proc.returncode, 3)
        assert not run.pictures()


ROWS = {
    "cold_whole_picture": row_cold_whole_picture,
    "cold_rare_keyframes": row_cold_rare_keyframes,
    "warm_without_keyframe_wait": row_warm_without_keyframe_wait,
    "digest_credentials": row_digest_credentials,
    "udp_only": row_udp_only,
    "server_stops": row_server_stops,
    "stop_during_connect": row_stop_during_connect,
    # Hostile peers, cold (a session per tick) and warm (kept open).
    "no_video_stream": lambda: hostile_row(scripted(SDP_AUDIO), "failed no video stream", "1m"),
    "never_a_keyframe_cold": lambda: hostile_row(scripted(SDP_H264, never_a_keyframe),
                                                 "failed no keyframe within 20 s", "1m"),
    "never_a_keyframe_warm": lambda: hostile_row(scripted(SDP_H264, never_a_keyframe),
                                                 "failed no keyframe within 20 s", "1"),
    "garbage_answer": lambda: hostile_row(
        garbage, "failed cannot open the stream: Invalid data found when processing input", "1m"),
    # The endless line is cut by libavformat and then refused, or waited on to the deadline.
    "endless_header_warm": lambda: hostile_row(
        endless_header, "failed (no answer from the camera within 20 s|cannot open the stream: "
        "Invalid data found when processing input; connecting again)", "1"),
}


def main():
    wanted = sys.argv[2:] or list(ROWS)
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(len(wanted)) as pool:
        futures = {name: pool.submit(ROWS[name]) for name in wanted}
        for name, future in futures.items():
            try:
                future.result()
                print("ok", name)
            except Exception as error:  # noqa: BLE001 - every row's fault is reported
                failures += 1
                print("FAILED", name, "-", error)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
