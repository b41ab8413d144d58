"""What the WebRTC viewer tests and the WebRTC bench share: a network namespace of their own, a
test program whose log lines are collected, and an aiortc viewer over the test management
server's viewer endpoint.

The namespace holds loopback plus a veth pair (198.18.0.1/24 and 198.18.0.2/24, both ends inside)
and no route out: libnice skips loopback interfaces, so ICE needs the veth addresses.
"""
import asyncio
import json
import os
import subprocess
import sys
import threading
import time
import unittest

VETH_SETUP = """set -e
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 198.18.0.1/24 dev v0
ip addr add 198.18.0.2/24 dev v1
ip link set v0 up
ip link set v1 up
"""


def run_in_namespace(marker, env=None, extra_setup=""):
    """Runs this script again, with its arguments, in a new network namespace; `marker` is set to
    "1" in the environment there. Returns the exit status."""
    env = dict(os.environ if env is None else env, **{marker: "1"})
    script = VETH_SETUP + extra_setup + 'exec "$0" "$@"\n'
    argv = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    return subprocess.call(["unshare", "--net", "sh", "-c", script] + argv, env=env)


def in_namespace(marker):
    return os.environ.get(marker) == "1"


class LoggedProcess:
    """A test program that prints "listening on PORT" first; its later lines are collected."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        first = self.proc.stdout.readline()
        assert first.startswith("listening on "), first
        self.port = int(first.split()[2])
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def matching(self, text):
        with self.lock:
            return [line for line in self.lines if text in line]

    def stop(self):
        """Closes its standard input, which ends it, and waits for it."""
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=5)
        self.proc.stdout.close()

    def dump(self, prefix, leave_out):
        """Its lines on standard error, but those holding `leave_out`."""
        with self.lock:
            sys.stderr.write("".join(f"{prefix}: {line}\n" for line in self.lines if leave_out not in line))


def run_tests_and_exit():
    """unittest.main, then the process's end whatever threads are left. aiortc decodes a received
    track on a thread of its own that ends only with its peer connection; after a failed check
    that skipped the close, the interpreter would wait for that thread at exit, and the run would
    last until its time-out instead of reporting the failure."""
    program = unittest.main(verbosity=2, exit=False)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0 if program.result.wasSuccessful() else 1)


SESSION = "s1"


def request(sdp, width=1920, height=1080, fps=30, ice_servers=()):
    return json.dumps({"type": "remote_desktop_request", "session_id": SESSION, "sdp": sdp,
                       "codec": {"codec": "h264_software", "target_width": width,
                                 "target_height": height, "target_fps": fps},
                       "ice_servers": list(ice_servers)})


async def viewer_offer(pc):
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    return pc.localDescription.sdp


async def decoded_frames(track):
    """The track's decoded frames until it ends."""
    while True:
        try:
            yield await track.recv()
        except Exception:
            return


class Viewer:
    """One viewer session over the test server's viewer endpoint."""

    def __init__(self, port):
        self.port = port
        self.reports = []
        self.sizes = []

    async def connect(self):
        import websockets
        self.ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/viewer", max_size=None)
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for text in self.ws:
            self.reports.append(json.loads(text))
            await self.on_report(self.reports[-1])

    async def on_report(self, report):
        pass

    def of_type(self, kind):
        return [r for r in self.reports if r.get("type") == kind]

    async def wait_for(self, predicate, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if predicate():
                return True
            await asyncio.sleep(0.05)
        return predicate()

    async def send(self, text):
        await self.ws.send(text)


class RtcViewer(Viewer):
    """A viewer with an aiortc peer: sends the offer, takes the answer and the agent's candidates,
    and records the size of every decoded frame."""

    async def start(self, pc, make_request=request):
        from aiortc import RTCSessionDescription
        from aiortc.sdp import candidate_from_sdp
        self.pc = pc
        self.remote_set = asyncio.Event()
        self.pending = []

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(self._frames(track))

        async def on_report(report):
            if report.get("type") == "remote_desktop_answer":
                await pc.setRemoteDescription(RTCSessionDescription(report["sdp"], "answer"))
                self.remote_set.set()
                for c in self.pending:
                    await pc.addIceCandidate(c)
            elif report.get("type") == "remote_desktop_ice":
                text = report["candidate"]
                c = candidate_from_sdp(text[len("candidate:"):] if text.startswith("candidate:") else text)
                c.sdpMid = "0"
                c.sdpMLineIndex = 0
                if self.remote_set.is_set():
                    await pc.addIceCandidate(c)
                else:
                    self.pending.append(c)
        self.on_report = on_report
        await self.send(make_request(await viewer_offer(pc)))

    async def _frames(self, track):
        async for frame in decoded_frames(track):
            self.sizes.append((frame.width, frame.height))

    def count(self, size, since=0):
        return sum(1 for s in self.sizes[since:] if s == size)
