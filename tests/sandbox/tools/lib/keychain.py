"""Certificates and identities in the keychain stand-in's file, for the fake security and codesign.

The keychain file (e.g. /Library/Keychains/System.keychain) is the one the agent's in-process
keychain stand-in keeps (the comment at the head of src/platform/frameworks/keychain_standin.cpp
describes the format): one JSON object per line with a string "kind". This helper reads and writes
lines of the kind "certificate":

  {"kind":"certificate","sha1":"<40 upper-case hex digits>","label":"<subject common name>",
   "certificate_pem":"<PEM>","private_key_pem":"<PEM, or empty for a certificate alone>",
   "trusted_applications":["/usr/bin/codesign", ...]}

and keeps every other line byte for byte and in order. Writers hold an exclusive flock on the
keychain's directory while they read, change and replace the file, and replace it atomically (a
temporary file of mode 0600 beside it, flushed, renamed over it, then the directory flushed).

  keychain.py list KEYCHAIN                      sha1<TAB>label<TAB>has-key, one certificate a line
  keychain.py cert KEYCHAIN SHA1                 the certificate's PEM
  keychain.py trusted KEYCHAIN SHA1              its trusted applications, one a line
  keychain.py add KEYCHAIN SHA1 LABEL CERT KEY [APP...]   exit 3 when it exists already
  keychain.py set-trusted KEYCHAIN SHA1 [APP...]
  keychain.py delete KEYCHAIN SHA1               exit 1 when absent
Exit status 2: the keychain file is not valid.
"""
import fcntl
import json
import os
import sys


def read_lines(path):
    try:
        with open(path, "rb") as f:
            raw = f.read().decode("utf-8")
    except FileNotFoundError:
        return []
    lines = []
    for text in raw.split("\n"):
        if not text.strip():
            continue
        try:
            obj = json.loads(text)
        except ValueError:
            sys.exit(2)
        if not isinstance(obj, dict) or not isinstance(obj.get("kind"), str):
            sys.exit(2)
        lines.append((text, obj))
    return lines


def certificates(lines):
    return [obj for _, obj in lines if obj["kind"] == "certificate"]


def find(lines, sha1):
    for obj in certificates(lines):
        if obj.get("sha1") == sha1.upper():
            return obj
    return None


def replace(path, texts):
    directory = os.path.dirname(path) or "."
    tmp = os.path.join(directory, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write("".join(t + "\n" for t in texts).encode("utf-8"))
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    dfd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def locked(path):
    directory = os.path.dirname(path) or "."
    fd = os.open(directory, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def main(argv):
    if len(argv) < 3:
        sys.exit(64)
    cmd, keychain = argv[1], argv[2]
    if cmd in ("add", "set-trusted", "delete"):
        if not os.path.isdir(os.path.dirname(keychain) or "."):
            sys.exit(4)
        lock = locked(keychain)
    lines = read_lines(keychain)
    if cmd == "list":
        for obj in certificates(lines):
            print("%s\t%s\t%d" % (obj.get("sha1", ""), obj.get("label", ""), 1 if obj.get("private_key_pem") else 0))
    elif cmd == "cert":
        obj = find(lines, argv[3])
        if obj is None:
            sys.exit(1)
        sys.stdout.write(obj.get("certificate_pem", ""))
    elif cmd == "trusted":
        obj = find(lines, argv[3])
        if obj is None:
            sys.exit(1)
        for app in obj.get("trusted_applications", []):
            print(app)
    elif cmd == "add":
        sha1, label, cert_file, key_file, apps = argv[3].upper(), argv[4], argv[5], argv[6], argv[7:]
        if find(lines, sha1) is not None:
            sys.exit(3)
        with open(cert_file) as f:
            cert = f.read()
        key = ""
        if key_file:
            with open(key_file) as f:
                key = f.read()
        item = {"kind": "certificate", "sha1": sha1, "label": label, "certificate_pem": cert,
                "private_key_pem": key, "trusted_applications": apps}
        replace(keychain, [t for t, _ in lines] + [json.dumps(item, separators=(",", ":"))])
    elif cmd in ("set-trusted", "delete"):
        sha1 = argv[3].upper()
        if find(lines, sha1) is None:
            sys.exit(1)
        texts = []
        for text, obj in lines:
            if obj["kind"] == "certificate" and obj.get("sha1") == sha1:
                if cmd == "delete":
                    continue
                obj = dict(obj, trusted_applications=argv[4:])
                text = json.dumps(obj, separators=(",", ":"))
            texts.append(text)
        replace(keychain, texts)
    else:
        sys.exit(64)


if __name__ == "__main__":
    main(sys.argv)
