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
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from webrtc_viewer import (SESSION, LoggedProcess, RtcViewer, Viewer, in_namespace,  # noqa: E402
                           request, run_in_namespace, run_tests_and_exit, viewer_offer)

AGENT = None
NETNS = "VIMO_WEBRTC_NETNS"
STUN_COOKIE = b"\x21\x12\xa4\x42"

# libnice pins each host candidate's socket to its interface (IP_UNICAST_IF), so a datagram to
# 127.0.0.1 leaves through the veth as if the address were on that link. For a STUN server on
# 127.0.0.1 to hear it, each end sends 127.0.0.1 to the other's link address, and the namespace
# takes loopback destinations and its own sources arriving on the veth.
LOOPBACK_OVER_VETH = """mac() { ip -o link show "$1" | sed 's/.*link[/]ether \\([0-9a-f:]*\\).*/\\1/'; }
for d in all v0 v1; do
  sysctl -qw net.ipv4.conf.$d.route_localnet=1 net.ipv4.conf.$d.accept_local=1
done
ip neigh replace 127.0.0.1 lladdr "$(mac v1)" dev v0 nud permanent
ip neigh replace 127.0.0.1 lladdr "$(mac v0)" dev v1 nud permanent
"""


class AgentProcess(LoggedProcess):
    """The test agent with its log lines collected."""

    def __init__(self, ice_override, display="1920x1080"):
        self.dir = tempfile.TemporaryDirectory()
        env = dict(os.environ, VIMO_DEFAULT_ICE_SERVERS=ice_override)
        super().__init__([AGENT, "--standin", self.dir.name, "--display", display], env=env)

    def stop(self):
        super().stop()
        self.dir.cleanup()
        self.dump("agent", "type=remote_desktop_performance")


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
        # The viewer knows the track by the names the answer gives it.
        answer_lines = viewer.of_type("remote_desktop_answer")[0]["sdp"].split("\r\n")
        self.assertIn("a=msid:vimo-remote-desktop video", answer_lines)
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

    # The stack gathers through one STUN server, so a request's list is asked entry by entry: the
    # first server, which stays silent, gets one binding request; the second answers it and is
    # the one gathering then asks.
    def test_a_requests_stun_servers_are_asked_in_turn_and_the_first_that_answers_gathers(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        answering = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        answering.bind(("127.0.0.1", 0))
        heard = []

        def serve():
            # Answers the first binding request (with a success response to its transaction),
            # then only listens.
            while True:
                try:
                    data, source = answering.recvfrom(2048)
                except OSError:
                    return
                heard.append(data)
                if len(heard) == 1 and data[0:2] == b"\x00\x01" and len(data) >= 20:
                    answering.sendto(b"\x01\x01\x00\x00" + data[4:20], source)

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        servers = [{"urls": [f"stun:127.0.0.1:{silent.getsockname()[1]}"]},
                   {"urls": [f"stun:127.0.0.1:{answering.getsockname()[1]}"]}]
        agent = AgentProcess(ice_override="")
        try:
            async def run():
                from aiortc import RTCConfiguration, RTCPeerConnection
                pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
                viewer = Viewer(agent.port)
                await viewer.connect()
                await viewer.send(request(await viewer_offer(pc), ice_servers=servers))
                self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_answer"), 20))
                gathered = lambda: sum(1 for r in heard[1:] if r[4:8] == STUN_COOKIE)  # noqa: E731
                self.assertTrue(await viewer.wait_for(lambda: gathered() > 0, 10),
                                f"gathering did not ask the answering server ({len(heard)} datagrams)")
                await pc.close()
                await viewer.ws.close()
            asyncio.run(run())
        finally:
            agent.stop()
            answering.close()
            server.join(timeout=5)
        silent.settimeout(0)
        asked = []
        while True:
            try:
                asked.append(silent.recv(2048))
            except (BlockingIOError, socket.timeout):
                break
        silent.close()
        self.assertEqual(len(asked), 1, f"the silent server got {len(asked)} datagrams")
        self.assertEqual(asked[0][0:2], b"\x00\x01")
        self.assertEqual(len(agent.matching("STUN servers asked in order")), 1)


if __name__ == "__main__":
    if not in_namespace(NETNS):
        AGENT = os.path.abspath(sys.argv.pop(1))
        sys.exit(run_in_namespace(NETNS, dict(os.environ, VIMO_WEBRTC_TEST_AGENT=AGENT), LOOPBACK_OVER_VETH))
    AGENT = os.environ["VIMO_WEBRTC_TEST_AGENT"]
    run_tests_and_exit()
