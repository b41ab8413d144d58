#!/usr/bin/python3
"""A real WebRTC viewer (aiortc) through the remote helper, on the simulated Mac.

Runs inside tests/sandbox/run as root, then runs itself again inside a network namespace of its
own: loopback plus a veth pair (198.18.0.1/24 and 198.18.0.2/24, both ends in the namespace), no
route out. The service side (vimo-remote-helper-viewer-service) starts the real `vimo-agent
remote-helper` as the console user through launchctl and sudo; every request names its ICE
servers, so the helper never falls back to a public one.

  remote_helper_viewer_test.py PATH-TO-vimo-remote-helper-viewer-service PATH-TO-vimo-agent
"""
import asyncio
import json
import os
import pwd
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from webrtc_viewer import (SESSION, LoggedProcess, RtcViewer, in_namespace, request, run_in_namespace,  # noqa: E402
                           run_tests_and_exit)

SERVICE = None
AGENT = None
NETNS = "VIMO_HELPER_VIEWER_NETNS"
USER = "vimoviewer"
STANDIN = "/var/lib/vimo-standin"
HELPER_LOG = "/tmp/vimo-helper.log"
# Nothing listens there: gathering asks it and gets no answer, inside the namespace.
ICE_SERVERS = [{"urls": ["stun:127.0.0.1:3478"]}]

# Sessions closed one after the other with their viewer connected; each helper must be gone before
# the service's own kill could have ended it. That kill comes much later here than the service's
# 5 s: in the sanitizer build a helper's end, after it has logged its exit, is the leak check,
# which symbolizes the stack of the leak it suppresses (nearly all of its time goes when
# symbolizing is off). That took 2.5 to 3.5 s of every exit on a loaded 8-core machine and over
# 13 s once on a loaded CI runner, where a helper started through sudo competes as a session of
# its own. The product's bound, 1 s, is counted and reported (a release build keeps it).
CLOSE_RUNS = 20
CLOSE_KILL_DELAY = 60
BEFORE_THE_KILL = CLOSE_KILL_DELAY - 1
# How long a helper that logged its exit may take to be gone, where no kill is in the way.
EXIT_BOUND = 60

# The viewer's own candidates, taken out of its offer; the test trickles them over the link.
held_candidates = []


def request_with_ice_servers(sdp, session=SESSION):
    """A request naming its ICE servers, its offer without candidates."""
    kept = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:"):
            held_candidates.append(line[len("a="):])
        elif line != "a=end-of-candidates":
            kept.append(line)
    text = request("\r\n".join(kept), 1280, 720, 30, ICE_SERVERS)
    if session == SESSION:
        return text
    return json.dumps(dict(json.loads(text), session_id=session))


def write(path, text, owner=None):
    with open(path, "w") as f:
        f.write(text)
    if owner is not None:
        os.chown(path, owner.pw_uid, owner.pw_gid)


def prepare_mac():
    """The console user with a home, one 1280 x 720 display and both grants."""
    try:
        user = pwd.getpwnam(USER)
    except KeyError:
        subprocess.check_call(["useradd", "-M", "-K", "UID_MIN=600", USER])
        user = pwd.getpwnam(USER)
    os.makedirs(user.pw_dir, exist_ok=True)
    os.chown(user.pw_dir, user.pw_uid, user.pw_gid)
    os.makedirs(STANDIN, exist_ok=True)
    write(os.path.join(STANDIN, "console_user"), USER + "\n")
    write(os.path.join(STANDIN, "tcc.json"), json.dumps({"screen_recording": True, "accessibility": True}))
    write(os.path.join(STANDIN, "displays.json"),
          json.dumps({"displays": [{"id": 1, "bounds": [0, 0, 1280, 720], "capture_size": [1280, 720],
                                    "fps": 30}]}))
    write(os.path.join(STANDIN, "events.jsonl"), "", owner=user)
    return user


class ServiceProcess(LoggedProcess):
    """The service side with its log lines collected."""

    def __init__(self, close_kill_delay=None):
        delay = [] if close_kill_delay is None else ["--close-kill-delay", str(close_kill_delay)]
        super().__init__([SERVICE, "--agent", AGENT] + delay)

    def dump(self):
        super().dump("service", "report type=")
        sys.stderr.write("".join(f"helper: {line}" for line in helper_log()))


def helper_log():
    if not os.path.exists(HELPER_LOG):
        return []
    with open(HELPER_LOG, errors="replace") as f:
        return list(f)


def helper_pids(user):
    found = subprocess.run(["pgrep", "-u", str(user.pw_uid), "-f", "vimo-agent remote-helper"],
                           capture_output=True, text=True)
    return found.stdout.split()


def describe_helpers(user):
    """What each helper process still running is doing: its state, its kernel stack and every
    thread's stack (gdb, bounded), for a failure's report."""
    parts = []
    for pid in helper_pids(user):
        parts.append(f"---- helper pid {pid} ----\n")
        for name in ("status", "wchan", "stack"):
            try:
                with open(f"/proc/{pid}/{name}", errors="replace") as f:
                    text = f.read()
            except OSError as e:
                text = f"({e})"
            if name == "status":
                text = "".join(line for line in text.splitlines(True) if line.startswith(("State", "Threads")))
            parts.append(f"{name}: {text.rstrip()}\n")
        try:
            traced = subprocess.run(["gdb", "-p", pid, "-batch", "-nx", "-ex", "thread apply all bt"],
                                    capture_output=True, text=True, timeout=90)
            parts.append(traced.stdout)
        except (OSError, subprocess.TimeoutExpired) as e:
            parts.append(f"(no stacks: {e})\n")
    return "".join(parts)


def kill_helpers(user):
    """A helper left running would hold the test's output open until the time-out of the run."""
    subprocess.run(["pkill", "-KILL", "-u", str(user.pw_uid), "-f", "vimo-agent remote-helper"])


def exits_logged():
    return [line for line in helper_log() if "remote-helper process exiting cleanly" in line]


class SessionViewer(RtcViewer):
    """A viewer that hears only its own session's reports (every viewer connection gets all)."""

    def __init__(self, port, session):
        super().__init__(port)
        self.session = session

    async def _read(self):
        async for text in self.ws:
            report = json.loads(text)
            if report.get("session_id", self.session) != self.session:
                continue
            self.reports.append(report)
            await self.on_report(report)

    async def wait_for(self, predicate, limit, interval=0.05):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if predicate():
                return True
            await asyncio.sleep(interval)
        return predicate()


class HelperViewerTest(unittest.TestCase):
    def test_a_viewer_session_through_the_helper_ends_with_the_viewers_close(self):
        self._run(self._session)

    def test_the_servers_close_ends_a_connected_helper_by_itself(self):
        self._run(self._server_close)

    def test_every_close_of_a_connected_viewer_ends_its_helper_by_itself(self):
        self._run(self._repeated_closes, close_kill_delay=CLOSE_KILL_DELAY)

    def _run(self, body, close_kill_delay=None):
        user = prepare_mac()
        service = ServiceProcess(close_kill_delay)
        try:
            asyncio.run(body(service, user))
        except BaseException:
            kill_helpers(user)
            service.stop()
            service.dump()
            raise
        service.stop()

    async def _connected(self, service, user, session=SESSION):
        """A viewer whose session through the helper shows frames."""
        from aiortc import RTCConfiguration, RTCPeerConnection
        held_candidates.clear()
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        viewer = SessionViewer(service.port, session)
        await viewer.connect()
        await viewer.start(pc, lambda sdp: request_with_ice_servers(sdp, session))
        self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_answer"), 30))
        for candidate in held_candidates:
            await viewer.send(json.dumps({"type": "remote_desktop_ice", "session_id": session,
                                          "candidate": candidate, "sdp_mid": "0", "sdp_m_line_index": 0}))
        self.assertTrue(await viewer.wait_for(lambda: viewer.count((1280, 720)) >= 3, 60),
                        f"frames {viewer.sizes[-3:]} of {len(viewer.sizes)}")
        self.assertTrue(await viewer.wait_for(lambda: helper_pids(user), 15))
        return pc, viewer

    async def _server_close(self, service, user):
        # The helper tears its peer down while the viewer is still connected, and leaves on its
        # own: its exit is logged, and it is gone long before the service's kill would come.
        exits_before = len(exits_logged())
        pc, viewer = await self._connected(service, user)
        await viewer.send(json.dumps({"type": "remote_desktop_close", "session_id": SESSION,
                                      "reason": "operator_closed"}))
        self.assertTrue(await viewer.wait_for(lambda: len(exits_logged()) > exits_before, 30),
                        "the helper did not log its exit")
        gone = await viewer.wait_for(lambda: not helper_pids(user), EXIT_BOUND)
        if not gone:
            sys.stderr.write(describe_helpers(user))
        self.assertTrue(gone, "the helper logged its exit but still runs")
        await pc.close()
        await viewer.ws.close()

    async def _repeated_closes(self, service, user):
        # Each session is closed by the server while its viewer still receives frames. A helper
        # that exits by itself logs its exit and is gone before the service's kill, which comes
        # CLOSE_KILL_DELAY after the close; the product's bound is 1 s, counted here and reported.
        timings = []
        for run in range(CLOSE_RUNS):
            session = f"close-{run + 1}"
            exits_before = len(exits_logged())
            pc, viewer = await self._connected(service, user, session)
            await viewer.send(json.dumps({"type": "remote_desktop_close", "session_id": session,
                                          "reason": "operator_closed"}))
            closed_at = time.monotonic()
            gone = await viewer.wait_for(lambda: not helper_pids(user), BEFORE_THE_KILL, interval=0.01)
            took = time.monotonic() - closed_at
            if not gone:
                sys.stderr.write(describe_helpers(user))
            self.assertTrue(gone, f"run {run + 1}: the helper still runs {took:.2f} s after the close")
            self.assertGreater(len(exits_logged()), exits_before, f"run {run + 1}: the helper did not log its exit")
            timings.append(took)
            await pc.close()
            await viewer.ws.close()
        within = sum(1 for t in timings if t <= 1.0)
        sys.stderr.write(f"helper gone within 1 s of the close in {within} of {len(timings)} runs; "
                         f"slowest {max(timings):.3f} s, median {sorted(timings)[len(timings) // 2]:.3f} s\n")

    async def _session(self, service, user):
        from aiortc import RTCConfiguration, RTCPeerConnection
        held_candidates.clear()
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        viewer = RtcViewer(service.port)
        await viewer.connect()
        await viewer.start(pc, request_with_ice_servers)

        # The answer and the helper's candidates come over the link; the viewer's go back on it.
        self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_answer"), 30))
        self.assertTrue(held_candidates)
        for candidate in held_candidates:
            await viewer.send(json.dumps({"type": "remote_desktop_ice", "session_id": SESSION,
                                          "candidate": candidate, "sdp_mid": "0", "sdp_m_line_index": 0}))
        self.assertTrue(await viewer.wait_for(lambda: viewer.count((1280, 720)) >= 10, 60),
                        f"frames {viewer.sizes[-3:]} of {len(viewer.sizes)}")
        self.assertTrue(viewer.of_type("remote_desktop_ice"))
        self.assertEqual(len(helper_pids(user)), 1)
        connected = [r for r in viewer.of_type("remote_desktop_diagnostic") if r["code"] == "peer_connected"]
        self.assertEqual(len(connected), 1)

        # The viewer's close ends the session: one close report, and the helper is gone.
        await pc.close()
        self.assertTrue(await viewer.wait_for(lambda: viewer.of_type("remote_desktop_closed"), 15))
        self.assertTrue(await viewer.wait_for(lambda: not helper_pids(user), EXIT_BOUND))
        await asyncio.sleep(0.5)
        closed = viewer.of_type("remote_desktop_closed")
        self.assertEqual(len(closed), 1, closed)
        self.assertEqual(closed[0]["session_id"], SESSION)
        self.assertEqual(service.matching("synthesizing close"), [])
        self.assertEqual([line for line in helper_log() if "ICE candidate" in line and "WARN" in line], [])
        self.assertTrue([line for line in helper_log() if "remote-helper process exiting cleanly" in line])
        await viewer.ws.close()


if __name__ == "__main__":
    if not in_namespace(NETNS):
        if len(sys.argv) < 3:
            sys.exit("usage: remote_helper_viewer_test.py SERVICE AGENT")
        SERVICE = os.path.abspath(sys.argv.pop(1))
        AGENT = os.path.abspath(sys.argv.pop(1))
        sys.exit(run_in_namespace(NETNS, dict(os.environ, VIMO_HELPER_VIEWER_SERVICE=SERVICE,
                                              VIMO_HELPER_VIEWER_AGENT=AGENT)))
    SERVICE = os.environ["VIMO_HELPER_VIEWER_SERVICE"]
    AGENT = os.environ["VIMO_HELPER_VIEWER_AGENT"]
    run_tests_and_exit()
