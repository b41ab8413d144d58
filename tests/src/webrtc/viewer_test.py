#!/usr/bin/python3
"""A real WebRTC viewer (aiortc) against the agent side of a remote-desktop session.

Runs itself again inside a network namespace of its own: loopback plus a veth pair
(198.18.0.1/24 and 198.18.0.2/24, both ends in the namespace), no route out. Every agent it
starts has VIMO_DEFAULT_ICE_SERVERS set, so nothing reaches a public host.

  viewer_test.py PATH-TO-vimo-webrtc-test-agent
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

AGENT = None
SESSION = "s1"
STUN_COOKIE = b"\x21\x12\xa4\x42"


def in_namespace():
    return os.environ.get("VIMO_WEBRTC_NETNS") == "1"


# libnice pins each host candidate's socket to its interface (IP_UNICAST_IF), so a datagram to
# 127.0.0.1 leaves through the veth as if the address were on that link. For a STUN server on
# 127.0.0.1 to hear it, each end sends 127.0.0.1 to the other's link address, and the namespace
# takes loopback destinations and its own sources arriving on the veth.
NAMESPACE_SETUP = """set -e
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 198.18.0.1/24 dev v0
ip addr add 198.18.0.2/24 dev v1
ip link set v0 up
ip link set v1 up
mac() { ip -o link show "$1" | sed 's/.*link[/]ether \\([0-9a-f:]*\\).*/\\1/'; }
for d in all v0 v1; do
  sysctl -qw net.ipv4.conf.$d.route_localnet=1 net.ipv4.conf.$d.accept_local=1
done
ip neigh replace 127.0.0.1 lladdr "$(mac v1)" dev v0 nud permanent
ip neigh replace 127.0.0.1 lladdr "$(mac v0)" dev v1 nud permanent
exec "$0" "$@"
"""


def enter_namespace():
    env = dict(os.environ, VIMO_WEBRTC_NETNS="1", VIMO_WEBRTC_TEST_AGENT=AGENT)
    return subprocess.call(["unshare", "--net", "sh", "-c", NAMESPACE_SETUP, sys.executable] + sys.argv, env=env)


class AgentProcess:
    """The test agent with its log lines collected."""

    def __init__(self, ice_override, display="1920x1080"):
        self.dir = tempfile.TemporaryDirectory()
        env = dict(os.environ, VIMO_DEFAULT_ICE_SERVERS=ice_override)
        self.proc = subprocess.Popen([AGENT, "--standin", self.dir.name, "--display", display],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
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
            return [l for l in self.lines if text in l]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=5)
        self.dir.cleanup()
        with self.lock:
            sys.stderr.write("".join(f"agent: {l}\n" for l in self.lines if "type=remote_desktop_performance" not in l))


def request(sdp, width=1920, height=1080, fps=30):
    return json.dumps({"type": "remote_desktop_request", "session_id": SESSION, "sdp": sdp,
                       "codec": {"codec": "h264_software", "target_width": width,
                                 "target_height": height, "target_fps": fps},
                       "ice_servers": []})


async def viewer_offer(pc):
    import aiortc  # noqa: F401
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    return pc.localDescription.sdp


class Viewer:
    """One viewer session over the test server's viewer endpoint."""

    def __init__(self, port):
        self.port = port
        self.reports = []
        self.sizes = []
        self.frame_times = []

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
    async def start(self, pc):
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
        await self.send(request(await viewer_offer(pc)))

    async def _frames(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            self.sizes.append((frame.width, frame.height))
            self.frame_times.append(time.monotonic())

    def count(self, size, since=0):
        return sum(1 for s in self.sizes[since:] if s == size)


class ViewerTest(unittest.TestCase):
    def test_a_viewer_sees_the_display_follows_the_bitrate_and_closing_ends_the_loop(self):
        agent = AgentProcess(ice_override="")
        try:
            asyncio.run(self._stream(agent))
        finally:
            agent.stop()
        self.assertEqual(len(agent.matching("peer connection closed, exiting encode loop")), 1)

    async def _stream(self, agent):
        from aiortc import RTCConfiguration, RTCPeerConnection
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        viewer = RtcViewer(agent.port)
        await viewer.connect()
        await viewer.start(pc)
        self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_answer"), 20))
        self.assertTrue(await viewer.wait_for(lambda: viewer.count((1920, 1080)) >= 30, 60),
                        f"frames {viewer.sizes[-3:]} of {len(viewer.sizes)}")
        connected = [r for r in viewer.of_type("remote_desktop_diagnostic") if r["code"] == "peer_connected"]
        self.assertEqual(len(connected), 1)
        for ice in viewer.of_type("remote_desktop_ice"):
            self.assertEqual(ice["sdp_mid"], "")
            self.assertEqual(ice["sdp_m_line_index"], 0)
            self.assertTrue(ice["candidate"].startswith("candidate:"))

        for kbps, size in ((600, (960, 540)), (1201, (1920, 1080))):
            since = len(viewer.sizes)
            await viewer.send(json.dumps({"type": "remote_desktop_control", "session_id": SESSION,
                                          "max_bitrate_kbps": kbps}))
            self.assertTrue(await viewer.wait_for(lambda: viewer.count(size, since) >= 5, 30),
                            f"{kbps} kbit/s: frames {viewer.sizes[since:][-3:]}")

        closed_at = time.monotonic()
        await pc.close()
        self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_closed"), 10),
                        "the encode loop did not return within 10 s")
        self.assertLess(time.monotonic() - closed_at, 10)
        self.assertIsNone(viewer.of_type("remote_desktop_closed")[0].get("detail"))
        await viewer.ws.close()

    def test_an_offer_that_is_not_sdp_fails_before_any_candidate(self):
        agent = AgentProcess(ice_override="")
        try:
            async def run():
                viewer = Viewer(agent.port)
                await viewer.connect()
                await viewer.send(request("hello"))
                self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_closed"), 10))
                await asyncio.sleep(0.5)
                detail = viewer.of_type("remote_desktop_closed")[0]["detail"]
                self.assertTrue(detail.startswith("parsing SDP offer: "), detail)
                self.assertEqual(viewer.of_type("remote_desktop_ice"), [])
                await viewer.ws.close()
            asyncio.run(run())
        finally:
            agent.stop()

    # libnice asks the server from each UDP host candidate in two forms: RFC 3489 (no magic
    # cookie, for old servers) and RFC 5389; both are binding requests.
    def test_the_override_names_the_stun_server_that_gathering_asks(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", 0))
        agent = AgentProcess(ice_override=f"stun:127.0.0.1:{listener.getsockname()[1]}")
        requests = []
        try:
            async def run():
                from aiortc import RTCConfiguration, RTCPeerConnection
                pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
                viewer = Viewer(agent.port)
                await viewer.connect()
                await viewer.send(request(await viewer_offer(pc)))
                self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_answer"), 20))
                await pc.close()
                await viewer.ws.close()
            asyncio.run(run())
            end = time.monotonic() + 10
            while time.monotonic() < end and not any(r[4:8] == STUN_COOKIE for r in requests):
                listener.settimeout(max(end - time.monotonic(), 0.01))
                try:
                    requests.append(listener.recvfrom(2048)[0])
                except socket.timeout:
                    break
        finally:
            agent.stop()
            listener.close()
        self.assertTrue(requests, "no datagram reached the STUN server")
        for data in requests:
            self.assertEqual(data[0:2], b"\x00\x01", f"not a binding request: {data[:8].hex()}")
        self.assertTrue(any(r[4:8] == STUN_COOKIE for r in requests),
                        f"no RFC 5389 binding request among {len(requests)}")

if __name__ == "__main__":
    if not in_namespace():
        AGENT = os.path.abspath(sys.argv.pop(1))
        sys.exit(enter_namespace())
    AGENT = os.environ["VIMO_WEBRTC_TEST_AGENT"]
    unittest.main(verbosity=2)
