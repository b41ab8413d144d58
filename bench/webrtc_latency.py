#!/usr/bin/python3
"""WebRTC remote desktop, end to end: glass-to-glass latency, the agent's CPU per sent frame and its
resident set, with an aiortc viewer in a network namespace of its own (a veth pair with both ends
inside, no route out; VIMO_DEFAULT_ICE_SERVERS empty, so nothing leaves it).

- Latency: the test agent streams the simulated Mac's 1080p desktop at 30 fps (target 1920x1080).
  Each picture carries the stamp strip with its production time (microseconds since the epoch,
  the system clock); the viewer reads it from each decoded frame's luma plane and takes its own
  clock as soon as the frame is decoded. p50 and p95 over the frames after a warm-up.
- CPU: the agent replays a raw file of the same desktop pictures (no per-frame drawing) at 30 fps;
  its user + system time over a window, per frame it sent (the performance reports' sent_total),
  against the encoder alone on the same file at the same settings (webrtc_latency_encode).
- RSS: the agent's VmRSS sampled during the latency session, the first sample after the warm-up
  against the last.

  webrtc_latency.py --agent build/bench/tests/vimo-webrtc-test-agent \
      --encode build/bench/bench/webrtc_latency_encode [--seconds 60] [--cpu-seconds 30] [--rss-seconds 600]
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from webrtc_viewer import decoded_frames, in_namespace, run_in_namespace  # noqa: E402

WARM_UP = 3.0
STAMP_BLOCK = 16
# aiortc's video jitter buffer holds 128 packets, fewer than a 1080p key frame at 4000 kbit/s
# takes (about 110 at the payloader's 1200-byte MTU): such frames reach its decoder broken and
# the pictures after them are concealed. The bench measures the agent, so its viewer's buffer
# holds as many packets as a browser's does at most.
VIEWER_JITTER_PACKETS = 2048


def widen_viewer_jitter_buffer():
    import aiortc.rtcrtpreceiver as receiver
    base = receiver.JitterBuffer

    class Wider(base):
        def __init__(self, capacity, prefetch=0, is_video=False):
            super().__init__(VIEWER_JITTER_PACKETS if is_video else capacity, prefetch, is_video)
    receiver.JitterBuffer = Wider


def read_stamp(luma, width):
    """The stamp strip of a decoded picture: (frame, produced_us), or None."""
    columns = width // STAMP_BLOCK
    bits = []
    for i in range(4 + 32 + 64 + 8):
        row, col = divmod(i, columns)
        y, x = row * STAMP_BLOCK + 4, col * STAMP_BLOCK + 4
        bits.append(1 if luma[y:y + 8, x:x + 8].mean() > 128 else 0)

    def number(start, count):
        value = 0
        for b in bits[start:start + count]:
            value = value * 2 + b
        return value
    if bits[0:4] != [1, 0, 1, 0]:
        return None
    frame, produced, check = number(4, 32), number(36, 64), number(100, 8)
    payload = frame.to_bytes(4, "big") + produced.to_bytes(8, "big")
    xor = 0
    for b in payload:
        xor ^= b
    return (frame, produced) if xor == check else None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def find(report, key):
    if isinstance(report, dict):
        if key in report:
            return report[key]
        for value in report.values():
            found = find(value, key)
            if found is not None:
                return found
    return None


class Agent:
    def __init__(self, path, replay=None):
        self.dir = tempfile.TemporaryDirectory()
        args = [path, "--standin", self.dir.name, "--display", "1920x1080", "--fps", "30"]
        if replay:
            args += ["--replay", replay]
        env = dict(os.environ, VIMO_DEFAULT_ICE_SERVERS="", VIMO_LOG="warn")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        first = self.proc.stdout.readline()
        assert first.startswith("listening on "), first
        self.port = int(first.split()[2])
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.dir.cleanup()


class Session:
    """One viewer: offer, trickle, frames and the agent's reports."""

    def __init__(self, port, read_stamps):
        self.port = port
        self.read_stamps = read_stamps
        self.latencies_ms = []
        self.frames = 0
        self.sent_total = None
        self.started = None

    async def run(self, seconds, on_tick=None):
        import websockets
        from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
        from aiortc.sdp import candidate_from_sdp
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        pc.addTransceiver("video", direction="recvonly")
        remote_set = asyncio.Event()
        pending = []

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(self._frames(track))

        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/viewer", max_size=None)

        async def reports():
            async for text in ws:
                report = json.loads(text)
                kind = report.get("type")
                if kind == "remote_desktop_answer":
                    await pc.setRemoteDescription(RTCSessionDescription(report["sdp"], "answer"))
                    remote_set.set()
                    for c in pending:
                        await pc.addIceCandidate(c)
                elif kind == "remote_desktop_ice":
                    text = report["candidate"]
                    c = candidate_from_sdp(text[len("candidate:"):])
                    c.sdpMid, c.sdpMLineIndex = "0", 0
                    if remote_set.is_set():
                        await pc.addIceCandidate(c)
                    else:
                        pending.append(c)
                elif kind == "remote_desktop_performance":
                    sent = find(report, "sent_total")
                    if sent is not None:
                        self.sent_total = sent
        reader = asyncio.ensure_future(reports())
        await pc.setLocalDescription(await pc.createOffer())
        await ws.send(json.dumps({"type": "remote_desktop_request", "session_id": "bench",
                                  "sdp": pc.localDescription.sdp,
                                  "codec": {"codec": "h264_software", "target_width": 1920,
                                            "target_height": 1080, "target_fps": 30},
                                  "ice_servers": []}))
        while self.started is None:
            await asyncio.sleep(0.05)
        end = self.started + seconds
        while time.monotonic() < end:
            if on_tick:
                on_tick(self)
            await asyncio.sleep(0.5)
        await pc.close()
        reader.cancel()
        await ws.close()

    async def _frames(self, track):
        async for frame in decoded_frames(track):
            now_us = time.time_ns() // 1000
            if self.started is None:
                self.started = time.monotonic()
            self.frames += 1
            if not self.read_stamps or time.monotonic() - self.started < WARM_UP:
                continue
            luma = frame.to_ndarray()[:frame.height]  # yuv420p: the luma rows come first
            stamp = read_stamp(luma, frame.width)
            if stamp:
                self.latencies_ms.append((time.monotonic() - self.started, (now_us - stamp[1]) / 1000))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def latency_and_rss(args):
    agent = Agent(args.agent)
    samples = []

    def tick(session):
        elapsed = time.monotonic() - session.started
        if elapsed >= WARM_UP and (not samples or elapsed - samples[-1][0] >= 10):
            samples.append((elapsed, rss_kib(agent.proc.pid)))
    session = Session(agent.port, read_stamps=True)
    try:
        asyncio.run(session.run(max(args.seconds, args.rss_seconds), tick))
    finally:
        agent.stop()
    udp = subprocess.run(["nstat", "-az", "UdpRcvbufErrors", "UdpInErrors"], capture_output=True, text=True).stdout
    print("udp: " + ", ".join(" ".join(l.split()[:2]) for l in udp.splitlines()[1:]))
    for name, limit in (("first", args.seconds), ("whole", float("inf"))):
        lat = [ms for at, ms in session.latencies_ms if at < WARM_UP + limit] or [float("nan")]
        print(f"latency ({name} {min(limit, max(args.seconds, args.rss_seconds)):.0f} s): {len(lat)} stamped frames "
              f"of {session.frames} decoded; p50 {percentile(lat, 0.5):.1f} ms, p95 {percentile(lat, 0.95):.1f} ms, "
              f"max {max(lat):.1f} ms (target p95 < 100 ms)")
    first, last = samples[0], samples[-1]
    print(f"rss: {first[1]} KiB at {first[0]:.0f} s, {last[1]} KiB at {last[0]:.0f} s, "
          f"max {max(s[1] for s in samples)} KiB ({len(samples)} samples)")


def cpu_per_frame(args):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as work:
        raw = os.path.join(work, "desktop.bgra")
        subprocess.run([args.encode, "write", raw, "--frames", "30"], check=True)
        agent = Agent(args.agent, replay=raw)
        marks = {}

        def tick(session):
            elapsed = time.monotonic() - session.started
            if "start" not in marks and elapsed >= WARM_UP and session.sent_total is not None:
                marks["start"] = (cpu_seconds(agent.proc.pid), session.sent_total)
            if "start" in marks and session.sent_total is not None:
                marks["end"] = (cpu_seconds(agent.proc.pid), session.sent_total)
        session = Session(agent.port, read_stamps=False)
        try:
            asyncio.run(session.run(args.cpu_seconds, tick))
        finally:
            agent.stop()
        cpu = marks["end"][0] - marks["start"][0]
        sent = marks["end"][1] - marks["start"][1]
        ours = cpu * 1000 / sent
        alone = subprocess.run([args.encode, "encode", raw, "--frames", str(max(sent, 300))], check=True,
                               capture_output=True, text=True).stdout
        encode_only = float(alone.split()[1])
        print(f"cpu: agent {ours:.2f} ms per sent frame ({sent} frames), encoder alone {encode_only:.2f} ms; "
              f"ratio {ours / encode_only:.2f} (target at most 1.3)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--encode", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--cpu-seconds", type=float, default=30)
    parser.add_argument("--rss-seconds", type=float, default=600)
    args = parser.parse_args()
    if not in_namespace("VIMO_WEBRTC_NETNS"):
        sys.exit(run_in_namespace("VIMO_WEBRTC_NETNS"))
    widen_viewer_jitter_buffer()
    latency_and_rss(args)
    cpu_per_frame(args)


if __name__ == "__main__":
    main()
