#!/usr/bin/env python3
"""The demo's WebRTC viewer: an aiortc peer that asks the agent for its screen through the test
management server's viewer endpoint (wss://.../viewer), receives the H.264 video for a few seconds,
saves one decoded frame a second as a JPEG file, closes the session and writes what it saw to
summary.json in the output folder:

    webrtc_viewer.py --url https://127.0.0.1:PORT --ca ca.pem --output DIR [--seconds 5]

The frames are aiortc's own decodes; cjpeg writes them as JPEG files, which the report decodes once
more (djpeg)."""
import argparse
import asyncio
import json
import os
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import webrtc_viewer  # noqa: E402


class DemoViewer(webrtc_viewer.RtcViewer):
    def __init__(self, url, ca, output, seconds):
        super().__init__(0)
        self.url = url.replace("https://", "wss://", 1).rstrip("/") + "/viewer"
        self.ca = ca
        self.output = output
        self.seconds = seconds
        self.first_at = None
        self.saved = []
        self.failures = []

    async def connect(self):
        import websockets
        context = ssl.create_default_context(cafile=self.ca)
        self.ws = await websockets.connect(self.url, ssl=context, max_size=None)
        self.reader = asyncio.ensure_future(self._read())

    async def _frames(self, track):
        async for frame in webrtc_viewer.decoded_frames(track):
            now = time.monotonic()
            if self.first_at is None:
                self.first_at = now
            self.sizes.append((frame.width, frame.height))
            # One frame a second, kept as an image.
            if len(self.saved) <= int(now - self.first_at) and len(self.saved) < self.seconds:
                self.save(frame)

    def save(self, frame):
        rgb = frame.to_ndarray(format="rgb24")
        path = os.path.join(self.output, f"frame-{len(self.saved) + 1:03d}.jpg")
        ppm = b"P6\n%d %d\n255\n" % (frame.width, frame.height) + rgb.tobytes()
        done = subprocess.run(["cjpeg", "-quality", "85", "-outfile", path], input=ppm, capture_output=True)
        if done.returncode == 0:
            self.saved.append(os.path.basename(path))
        else:
            self.failures.append("cjpeg: " + done.stderr.decode("utf-8", "replace").strip())


async def watch(args):
    from aiortc import RTCConfiguration, RTCPeerConnection
    os.makedirs(args.output, exist_ok=True)
    viewer = DemoViewer(args.url, args.ca, args.output, args.seconds)
    await viewer.connect()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    started = time.monotonic()
    await viewer.start(pc, lambda sdp: webrtc_viewer.request(sdp, width=1280, height=720, fps=15))
    answered = await viewer.wait_for(lambda: viewer.of_type("remote_desktop_answer"), 60)
    got_video = answered and await viewer.wait_for(lambda: viewer.first_at is not None, 60)
    if got_video:
        await asyncio.sleep(args.seconds + 0.5)
    frames = len(viewer.sizes)
    await viewer.send(json.dumps({"type": "remote_desktop_close", "session_id": webrtc_viewer.SESSION,
                                  "reason": "operator_closed"}))
    closed = await viewer.wait_for(lambda: viewer.of_type("remote_desktop_closed"), 30)
    await pc.close()
    await viewer.ws.close()
    summary = {
        "answered": bool(answered),
        "first_frame_after_s": round(viewer.first_at - started, 1) if viewer.first_at else None,
        "frames": frames,
        "sizes": sorted({f"{w}x{h}" for w, h in viewer.sizes}),
        "seconds": args.seconds,
        "saved": viewer.saved,
        "closed": (viewer.of_type("remote_desktop_closed") or [{}])[0].get("reason") if closed else None,
        "failures": viewer.failures,
    }
    with open(os.path.join(args.output, "summary.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=1)
    return 0 if got_video else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    try:
        return asyncio.run(asyncio.wait_for(watch(args), 180))
    except asyncio.TimeoutError:
        print("the WebRTC viewer gave up after 180 s", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
