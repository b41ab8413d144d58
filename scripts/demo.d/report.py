#!/usr/bin/env python3
"""The demo's report: what the test management server received from the agent, read from the
server's frame record ("CONNECTION KIND PAYLOAD" a line), told as an operator would want it.

Saves the relayed remote-desktop frames as JPEG files, the encoded chunk stream as a raw H.264
file and the downloaded file, and checks them: every frame decodes (djpeg), ffprobe counts the
video's frames, and the download's SHA-256 is the upload's. It also reads what the demo copied out
of the simulated Mac into its work folder (--work): the injected input, the Homebrew stand-in's
calls, the WebRTC viewer's summary and frames, and the administrator's install, diag and
uninstall. Exits 1 when a check fails or an operator action got no answer."""
import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
from datetime import datetime


def parse_time(text):
    try:
        return datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (AttributeError, TypeError, ValueError):
        return None


def size_text(n):
    if n is None:
        return "?"
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def short(text, width=70):
    text = " / ".join(line.strip() for line in text.strip().splitlines() if line.strip())
    return text if len(text) <= width else text[: width - 1] + "…"


def read_reports(path):
    """The agent's text frames of the connection that greeted last, in order, and the number of
    connections that greeted (a viewer's connection sends no hello)."""
    by_conn = {}
    last_hello = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            conn, kind, payload = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
            if kind != "text":
                continue
            try:
                msg = json.loads(payload)
            except ValueError:
                continue
            by_conn.setdefault(conn, []).append(msg)
            if msg.get("type") == "hello":
                last_hello = conn
    greeted = sum(1 for msgs in by_conn.values() if any(m.get("type") == "hello" for m in msgs))
    return by_conn.get(last_hello, []), greeted


class Report:
    def __init__(self, reports, output, root, work):
        self.reports = reports
        self.output = output
        self.root = root
        self.work = work
        self.failures = []
        self.hello_ts = None
        for m in reports:
            if m.get("type") == "hello":
                self.hello_ts = parse_time((m.get("envelope") or {}).get("ts"))
                break

    def of(self, kind, **match):
        return [m for m in self.reports if m.get("type") == kind and all(m.get(k) == v for k, v in match.items())]

    def first(self, kind, **match):
        found = self.of(kind, **match)
        return found[0] if found else None

    def at(self, msg):
        """The report's time after the greeting, as +SS.S s."""
        ts = parse_time(((msg or {}).get("envelope") or {}).get("ts"))
        if ts is None or self.hello_ts is None:
            return "        "
        return f"+{(ts - self.hello_ts).total_seconds():5.1f} s"

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def action(self, when, name, result, ok=True):
        mark = "ok  " if ok else "FAIL"
        print(f"  {mark} {when}  {name:<18} {result}")
        if not ok:
            self.failures.append(name)

    # ---- the device ------------------------------------------------------------------------

    def device(self):
        hello = self.first("hello")
        inventory = self.first("inventory")
        users = self.first("os_users")
        if hello is None:
            print("  no hello: the agent never greeted the server")
            self.failures.append("hello")
            return
        hw = (inventory or {}).get("hardware") or {}
        sw = (inventory or {}).get("software") or {}
        caps = hello.get("capabilities") or {}
        cpu = hw.get("cpu") or {}
        mem = hw.get("memory") or {}
        rows = [
            ("device", f"{hello.get('device_id')} (host name {hw.get('hostname', '?')}), "
                       f"agent {hello.get('agent_version')} build {hello.get('build_id')}"),
            ("model", hw_model(hw, cpu)),
            ("CPU", f"{cpu.get('model', '?')}, {cpu.get('physical_cores', '?')} cores "
                    f"({cpu.get('logical_cores', '?')} logical)"
                    + (f", {cpu['base_ghz']:.1f} GHz" if isinstance(cpu.get("base_ghz"), (int, float)) else "")),
            ("memory", f"{size_text(mem.get('total_bytes'))} ({size_text(mem.get('available_bytes'))} available)"),
            ("disks", disks_text(hw.get("disks") or [])),
            ("OS", f"macOS {hw.get('os_version', '?')}"),
            ("applications", f"{len(sw.get('installed_apps') or [])} installed"
                             + apps_sample(sw.get("installed_apps") or [])),
            ("users", users_text((users or {}).get("users") or [])),
            ("remote desktop", capture_text(caps)),
        ]
        # The welcome names the device the hello named, as the agent's log tells it.
        log = re.sub(r"\x1b\[[0-9;]*m", "", read_text(os.path.join(self.output, "agent.log")) or "")
        welcomed = re.search(r' server welcomed us device_id="([^"]*)"', log)
        welcome_ok = bool(welcomed) and welcomed.group(1) == hello.get("device_id")
        rows.insert(1, ("welcome", f"the server welcomed {welcomed.group(1) or 'an unnamed device'}"
                        if welcomed else "no welcome in the agent's log"))
        for name, value in rows:
            print(f"  {name:<15} {value}")
        if not caps.get("capture_available"):
            self.failures.append("capture available")
        if not welcome_ok:
            self.failures.append("welcome")

    # ---- the operator's actions ------------------------------------------------------------

    def relay(self):
        frames = self.of("remote_desktop_frame", session_id="demo-relay")
        folder = os.path.join(self.output, "relay-frames")
        os.makedirs(folder, exist_ok=True)
        decoded = 0
        sizes = set()
        for i, m in enumerate(frames, 1):
            path = os.path.join(folder, f"frame-{i:03d}.jpg")
            with open(path, "wb") as f:
                f.write(base64.b64decode(m.get("data_base64", "")))
            sizes.add(f"{m.get('width')}x{m.get('height')}")
            djpeg = subprocess.run(["djpeg", "-outfile", os.devnull, path], capture_output=True)
            decoded += djpeg.returncode == 0
        span = ""
        if len(frames) > 1:
            t0, t1 = parse_time(frames[0].get("captured_at")), parse_time(frames[-1].get("captured_at"))
            if t0 and t1:
                span = f" over {(t1 - t0).total_seconds():.1f} s"
        ok = bool(frames) and decoded == len(frames)
        self.action(self.at(frames[0] if frames else None), "relay session",
                    f"{len(frames)} JPEG frames {'/'.join(sorted(sizes)) or ''}{span}; djpeg decodes {decoded} "
                    f"of them; {self.closed('demo-relay')} -> {self.rel(folder)}/", ok)
        return folder if frames else None

    def closed(self, session):
        m = self.first("remote_desktop_closed", session_id=session)
        if m is None:
            return "no close report"
        return f"closed ({m.get('reason')}{': ' + m['detail'] if m.get('detail') else ''})"

    def stream(self):
        chunks = self.of("remote_desktop_video_chunk", session_id="demo-stream")
        path = os.path.join(self.output, "chunk-stream.h264")
        with open(path, "wb") as f:
            for m in chunks:
                f.write(base64.b64decode(m.get("data_base64", "")))
        keys = sum(1 for m in chunks if m.get("is_keyframe"))
        counted = None
        if chunks:
            probe = subprocess.run(
                ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
                capture_output=True, text=True)
            try:
                info = json.loads(probe.stdout)["streams"][0]
                counted = int(info.get("nb_read_frames"))
                probed = f"{info.get('codec_name')} {info.get('width')}x{info.get('height')}"
            except (ValueError, KeyError, IndexError, TypeError):
                probed = "unreadable: " + short(probe.stderr)
        else:
            probed = "nothing to read"
        codec = chunks[0].get("codec") if chunks else "?"
        ok = bool(chunks) and counted == len(chunks)
        self.action(self.at(chunks[0] if chunks else None), "chunk stream",
                    f"{len(chunks)} {codec} chunks, {keys} of them key frames; ffprobe: {probed}, "
                    f"{counted if counted is not None else 'no'} frames; {self.closed('demo-stream')} "
                    f"-> {self.rel(path)}", ok)
        return path if chunks else None

    def script(self):
        result = self.first("script_result", step_id="demo-script")
        out = "".join(m.get("chunk", "") for m in self.of("script_output", step_id="demo-script")
                      if m.get("stream") == "stdout")
        err = "".join(m.get("chunk", "") for m in self.of("script_output", step_id="demo-script")
                      if m.get("stream") == "stderr")
        if result is None:
            self.action(self.at(None), "script", "no script_result", False)
            return
        text = (f"exit code {result.get('exit_code')} in {result.get('duration_ms')} ms; "
                f"stdout \"{short(out, 50)}\"; stderr \"{short(err, 20)}\"")
        if result.get("error"):
            text += f"; error {result['error']}"
        self.action(self.at(result), "script", text, result.get("exit_code") == 3 and not result.get("timed_out"))

    def terminal(self):
        outputs = self.of("terminal_output", session_id="demo-terminal")
        closed = self.first("terminal_closed", session_id="demo-terminal")
        text = "".join(base64.b64decode(m.get("data_base64", "")).decode("utf-8", "replace") for m in outputs)
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", "", text)
        typed = "echo vimo-terminal-$((6*7))"
        echoed = typed in text
        answered = re.search(r"^vimo-terminal-42$", text, re.M) is not None
        self.action(self.at(outputs[0] if outputs else None), "terminal",
                    f"typed \"{typed}\": {'echoed' if echoed else 'no echo'}, "
                    f"{'answered vimo-terminal-42' if answered else 'no answer'}; "
                    f"{len(outputs)} output reports; closed: {(closed or {}).get('reason', 'no terminal_closed')}",
                    echoed and answered and closed is not None)

    def files(self, upload_path):
        upload = open(upload_path, "rb").read()
        result = self.first("file_transfer_result", session_id="demo-files")
        self.action(self.at(result), "file upload",
                    f"{os.path.basename(upload_path)}, {len(upload)} bytes in one chunk: "
                    + ((result or {}).get("message") or "no file_transfer_result"),
                    bool(result and result.get("success")))
        start = self.first("file_download_start", session_id="demo-files")
        end = self.first("file_download_end", session_id="demo-files")
        data = b""
        if start:
            chunks = self.of("file_download_chunk", session_id="demo-files", transfer_id=start.get("transfer_id"))
            for m in sorted(chunks, key=lambda m: m.get("seq", 0)):
                data += base64.b64decode(m.get("data_base64", ""))
        path = os.path.join(self.output, "downloaded", (start or {}).get("name") or "download.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        up, down = hashlib.sha256(upload).hexdigest(), hashlib.sha256(data).hexdigest()
        same = bool(start) and up == down
        self.action(self.at(end or start), "file download",
                    f"{len(data)} bytes back ({(end or {}).get('message', 'no file_download_end')}); SHA-256 "
                    f"{down[:16]}… {'matches' if same else 'differs from'} the upload's {up[:16]}… "
                    f"-> {self.rel(path)}", same and bool(end and end.get("success")))
        return path

    def listing(self):
        result = self.first("remote_fs_list_result", session_id="demo-files")
        if result is None:
            self.action(self.at(None), "directory listing", "no remote_fs_list_result", False)
            return
        entries = result.get("entries") or []
        names = ", ".join(e.get("name", "?") + ("/" if e.get("is_dir") else f" ({size_text(e.get('size_bytes'))})")
                          for e in entries)
        self.action(self.at(result), "directory listing",
                    f"{result.get('path')}: {len(entries)} entries: {names}"
                    + ("" if result.get("success") else f"; {result.get('message')}"),
                    bool(result.get("success")) and any(e.get("name") == "release-notes.txt" for e in entries))

    def telemetry(self):
        found = self.of("telemetry")
        result = found[-1] if found else None
        if result is None:
            self.action(self.at(None), "telemetry refresh", "no telemetry", False)
            return
        s = result.get("snapshot") or {}
        pct = lambda v: f"{v:.1f}%" if isinstance(v, (int, float)) else "?"
        self.action(self.at(result), "telemetry refresh",
                    f"CPU {pct(s.get('cpu_pct'))} of {s.get('cpu_cores')} cores, memory {pct(s.get('mem_pct'))}, "
                    f"disk {pct(s.get('disk_pct'))}, {s.get('net_iface_count')} interfaces, "
                    f"up {s.get('uptime_secs')} s")

    def explorer(self):
        result = self.first("system_explorer_result", session_id="demo-explorer")
        if result is None:
            self.action(self.at(None), "system explorer", "no system_explorer_result", False)
            return
        procs = result.get("processes") or []
        services = result.get("services") or []
        top = sorted(procs, key=lambda p: p.get("memory_bytes") or 0, reverse=True)[:3]
        running = sum(1 for s in services if s.get("status") == "running")
        self.action(self.at(result), "system explorer",
                    f"{len(procs)} processes (largest: "
                    + ", ".join(f"{p.get('name')} {size_text(p.get('memory_bytes'))}" for p in top)
                    + f"), {len(services)} services ({running} running)",
                    bool(result.get("success")) and bool(procs))

    def input(self):
        """The click and the key sent during the relay session, as the Mac's event log has them."""
        events = json_lines(read_text(os.path.join(self.work, "events.jsonl")))
        displays = json.loads(read_text(os.path.join(self.work, "displays.json")) or "{}").get("displays") or [{}]
        bounds = displays[0].get("bounds") or [0, 0, 0, 0]
        width, height = bounds[2], bounds[3]
        # Pointer positions run from 0 to 65535 across the display: the middle, 32768, is this pixel.
        middle = (bounds[0] + ((width - 1) * 32768 + 32767) // 65535,
                  bounds[1] + ((height - 1) * 32768 + 32767) // 65535)
        # CoreGraphics event types: 1 left down, 2 left up, 5 moved; 10 key down, 11 key up.
        down = [e for e in events if e.get("type") == 1]
        up = [e for e in events if e.get("type") == 2]
        at = [(e.get("x"), e.get("y")) for e in down + up]
        where = f"({at[0][0]}, {at[0][1]})" if at else "nowhere"
        self.action(self.at(None), "pointer click",
                    f"left click at the middle of the picture (32768, 32768 of 65535) landed at {where} on the "
                    f"{width} x {height} display ({len(down)} down, {len(up)} up)",
                    len(down) == 1 and len(up) == 1 and all(p == middle for p in at))
        keys = [e for e in events if e.get("type") in (10, 11)]
        codes = {e.get("key_code") for e in keys}
        # "a" is the A key of a US layout, virtual key code 0.
        self.action(self.at(None), "key",
                    f"\"a\" arrived as virtual key code {'/'.join(str(c) for c in sorted(codes)) or '?'} "
                    f"(the A key), {' then '.join('down' if e.get('type') == 10 else 'up' for e in keys) or 'no events'}",
                    [e.get("type") for e in keys] == [10, 11] and codes == {0})

    def patches(self):
        scans = self.of("patch_scan")
        if len(scans) < 2:
            self.action(self.at(None), "patch scan", f"{len(scans)} patch_scan reports", False)
            return
        before = (scans[-2].get("scan") or {}).get("patches") or []
        after = (scans[-1].get("scan") or {}).get("patches") or []
        self.action(self.at(scans[-2]), "patch scan",
                    f"{len(before)} missing: " + ", ".join(patch_text(p) for p in before), bool(before))
        result = self.first("patch_install_result", patch_id="3pp:homebrew.git")
        calls = [line for line in (read_text(os.path.join(self.work, "brew-calls.log")) or "").splitlines()
                 if "upgrade" in line or "install" in line]
        formulae = read_text(os.path.join(self.work, "brew-formulae")) or ""
        git = next((line.split("\t") for line in formulae.splitlines() if line.startswith("git\t")), [])
        gone = not any(p.get("patch_id") == "3pp:homebrew.git" for p in after)
        installed = bool(result and result.get("success")) and bool(calls) and gone
        self.action(self.at(result), "patch install",
                    f"3pp:homebrew.git: {(result or {}).get('outcome', 'no patch_install_result')} "
                    f"({short((result or {}).get('message') or '', 40)}); brew ran \"{short(' / '.join(calls), 40)}\"; "
                    f"git now {git[1] if len(git) > 1 else '?'}; the next scan: {len(after)} missing", installed)

    def webrtc(self):
        folder = os.path.join(self.output, "webrtc-frames")
        summary = json.loads(read_text(os.path.join(folder, "summary.json")) or "{}")
        saved = summary.get("saved") or []
        decoded = sum(subprocess.run(["djpeg", "-outfile", os.devnull, os.path.join(folder, name)],
                                     capture_output=True).returncode == 0 for name in saved)
        frames = summary.get("frames") or 0
        ok = frames > 0 and saved and decoded == len(saved) and summary.get("closed") and not summary.get("failures")
        self.action(self.at(None), "WebRTC viewer",
                    f"aiortc decoded {frames} H.264 frames {'/'.join(summary.get('sizes') or [])} in "
                    f"{summary.get('seconds', '?')} s (the first after {summary.get('first_frame_after_s')} s); "
                    f"{len(saved)} saved, djpeg decodes {decoded}; closed ({summary.get('closed')}) "
                    f"-> {self.rel(folder)}/", bool(ok))

    def lifecycle(self):
        lines = (read_text(os.path.join(self.work, "lifecycle.txt")) or "").splitlines()
        facts = {}
        for line in lines:
            words = line.split()
            if words:
                facts[words[0]] = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        installed, removed = facts.get("installed", {}), facts.get("uninstalled", {})
        self.action(self.at(None), "install",
                    f"exit {facts.get('install', {}).get('status', '?')}; launch daemon plist {installed.get('plist')}, "
                    f"app bundle {installed.get('bundle')}, /usr/local/bin link {installed.get('link')}",
                    facts.get("install", {}).get("status") == "0"
                    and all(installed.get(k) == "yes" for k in ("plist", "bundle", "link")))
        diag_text = read_text(os.path.join(self.work, "diag.json")) or ""
        log_text = read_text(os.path.join(self.output, "agent.log")) or ""
        escapes = diag_text.count("\x1b") + log_text.count("\x1b")
        try:
            diag = json.loads(diag_text)
        except ValueError:
            diag = {}
        self.action(self.at(None), "diag",
                    f"exit {facts.get('diag', {}).get('status', '?')}; macOS {diag.get('os_version')}, "
                    f"host {diag.get('hostname')}, config present: {diag.get('config_present')}, "
                    f"{len(diag.get('agent_log_tail') or [])} log lines; colour sequences in diag and agent.log: "
                    f"{escapes}", facts.get("diag", {}).get("status") == "0" and bool(diag) and escapes == 0)
        self.action(self.at(None), "uninstall",
                    f"exit {facts.get('uninstall', {}).get('status', '?')}; plist {removed.get('plist')}, "
                    f"bundle {removed.get('bundle')}, link {removed.get('link')}",
                    facts.get("uninstall", {}).get("status") == "0"
                    and all(removed.get(k) == "no" for k in ("plist", "bundle", "link")))

    def heartbeats(self):
        beats = self.of("heartbeat")
        uptimes = [b.get("uptime_secs") for b in beats]
        times = [parse_time((b.get("envelope") or {}).get("ts")) for b in beats]
        gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:]) if a and b]
        every = f", every {sum(gaps) / len(gaps):.0f} s" if gaps else ""
        print(f"  {len(beats)} heartbeats{every}; the Mac's uptime in them: "
              + ", ".join(f"{u} s" for u in uptimes))
        if not beats:
            self.failures.append("heartbeats")


def hw_model(hw, cpu):
    bios = hw.get("bios") or {}
    parts = [p for p in (bios.get("vendor"), bios.get("version")) if p]
    displays = hw.get("displays") or []
    shown = ", ".join(f"{d.get('name') or 'display'} {d.get('width_px')}x{d.get('height_px')}" for d in displays
                      if isinstance(d, dict))
    # A Mac has no BIOS record: its processor names the model.
    model = " ".join(parts) if parts else f"a Mac with {cpu.get('model') or 'an unnamed processor'}"
    return model + (f"; displays: {shown}" if shown else "")


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def json_lines(text):
    out = []
    for line in (text or "").splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def patch_text(p):
    name = p.get("app_name") or p.get("title") or p.get("patch_id")
    cur, new = p.get("app_current_version"), p.get("app_available_version")
    return f"{name} {cur} -> {new}" if cur and new else name


def disks_text(disks):
    if not disks:
        return "none reported"
    out = []
    for d in disks[:4]:
        name = d.get("mount_point") or d.get("device") or "?"
        total, free = d.get("total_bytes"), d.get("available_bytes")
        out.append(f"{name} {size_text(total)}" + (f" ({size_text(free)} free)" if free is not None else ""))
    return ", ".join(out) + (f" and {len(disks) - 4} more" if len(disks) > 4 else "")


def apps_sample(apps):
    names = [a.get("name") for a in apps if a.get("name")][:4]
    return f" ({', '.join(names)}{', …' if len(apps) > 4 else ''})" if names else ""


def users_text(users):
    if not users:
        return "none reported"
    return ", ".join(u.get("username", "?") + (" (at the console)" if u.get("is_current") else "") for u in users)


def capture_text(caps):
    state = "available" if caps.get("capture_available") else "unavailable"
    text = (f"capture {state}, input {'available' if caps.get('input_available') else 'unavailable'}, "
            f"displays: {caps.get('display_count')}, transports {'/'.join(caps.get('supported_transports') or [])}")
    if caps.get("unavailable_reason"):
        text += f" ({caps['unavailable_reason']})"
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", required=True)
    ap.add_argument("--server-out", required=True)
    ap.add_argument("--upload", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--root", default=os.getcwd())
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    reports, connections = read_reports(args.frames)
    r = Report(reports, args.output, args.root, args.work)
    print("The device, as the server saw it at enrollment and greeting:")
    r.device()
    print()
    print("The operator's actions (time after the greeting, then the result):")
    r.relay()
    r.input()
    r.stream()
    r.script()
    r.terminal()
    r.files(args.upload)
    r.listing()
    r.telemetry()
    r.explorer()
    r.patches()
    r.webrtc()
    print()
    print("The administrator's own steps on the Mac:")
    r.lifecycle()
    missed = [line.split(": ", 1)[1].strip() for line in open(args.server_out, encoding="utf-8", errors="replace")
              if line.startswith("operator: no ")]
    for line in missed:
        print(f"  FAIL the operator waited in vain: {line}")
        r.failures.append(line)
    print()
    print("Liveness:")
    r.heartbeats()
    if connections > 1:
        print(f"  the agent connected {connections} times")
    print()
    print(f"Kept in {r.rel(args.output)}/: relay-frames/*.jpg, chunk-stream.h264 (ffplay plays it), "
          f"webrtc-frames/*.jpg, downloaded/, agent.log, diag.json")
    if r.failures:
        print("FAILED: " + ", ".join(r.failures))
        return 1
    print("All checks passed: capture available, the frames decode, the video plays, the digests match, "
          "the input landed, the patch went in, install and uninstall left the Mac as they should.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
