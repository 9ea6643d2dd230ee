#!/usr/bin/env python3
"""The update against peer tools, on data made here under /tmp and removed afterwards.

  bench/update_bench.py BUILD_DIR [fresh|mixed|rss|cut|all] [--files N] [--mib M] [--rss-gib G]
                       [--rounds R] [--base OTHER_BUILD_DIR]

fresh  a fresh update of N files of M MiB each (default 200 x 10.24 MiB = 2 GiB) from nginx over
       HTTPS on loopback, through velkor-invoke (check, then update), against curl with 4 parallel
       transfers, each piped into zstd -d and openssl dgst -sha256 (decoded bytes also written out)
mixed  the same with N files (default 100) of log-normal sizes (sigma 1.2) adding up to N x M MiB
       (default 1 GiB), each file half random, half repetitive text
       Both print the cores the launcher kept busy: CPU seconds over wall seconds, and per 0.5 s.
       --rounds R repeats launcher and pipeline R times, interleaved; --base runs a second build's
       velkor-invoke on the same bucket in the same rounds (before/after figures from one run).
       OpenSSL's SHA extensions can be masked for both sides: OPENSSL_ia32cap=":~0x20000000".
       --perf FILE records a profile of the first build's updates (perf record -g, DWARF call
       graphs) into FILE, for perf report. --no-pipeline leaves the pipeline out (for profiles).
rss    peak resident memory of the driver while it updates one file of G GiB (default 4)
cut    bytes sent again after the connection is cut at 50 % of one 256 MiB object
"""
import argparse
import hashlib
import json
import math
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MIB = 1 << 20


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def cpu_seconds(pid):
    """User and system time of a running process, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sha256_rate():
    """Bytes per second one core hashes, as openssl speed measures it for 16 KiB blocks."""
    out = run(["openssl", "speed", "-evp", "sha256", "-bytes", "16384", "-seconds", "1"],
              capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if l.startswith("sha256") or l.startswith("SHA256")][-1]
    return float(line.split()[-1].rstrip("k")) * 1000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Work:
    """Everything of one benchmark run: CA, key, game, bucket, prefix, nginx."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.dir = tempfile.mkdtemp(prefix="velkor-update-bench.", dir="/tmp")
        self.nginx = None
        d = self.dir
        for sub in ("ca", "game", "bucket", "nginx", "prefix/drive_c/Velkor", "prefix/drive_c/Games/Velkor"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        ca = os.path.join(d, "ca")
        q = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=bench CA", "-keyout", f"{ca}/ca.key", "-out", f"{ca}/ca.pem"], **q)
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", "/CN=127.0.0.1", "-keyout", f"{ca}/server.key", "-out", f"{ca}/server.csr"], **q)
        with open(f"{ca}/ext.cnf", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run(["openssl", "x509", "-req", "-in", f"{ca}/server.csr", "-CA", f"{ca}/ca.pem", "-CAkey", f"{ca}/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", f"{ca}/ext.cnf", "-out", f"{ca}/server.pem"], **q)
        out = run([f"{self.build}/velkor-publish", "--gen-key", f"{d}/key.pem"], capture_output=True, text=True)
        self.public_key = out.stdout.strip().splitlines()[-1]
        exe = os.path.join(d, "prefix/drive_c/Velkor/Velkor.exe")
        shutil.copy(f"{self.build}/velkor-invoke", exe)
        with open(os.path.join(d, "prefix/drive_c/Velkor/launcher.json"), "w") as f:
            f.write('{\n  "game_dir": "C:\\\\Games\\\\Velkor"\n}')
        self.exe = exe

    def make_game(self, sizes):
        """Files of half random, half repetitive text bytes (zstd shrinks them to about 60 %), in
        pieces of 1 MiB or, for files under 2 MiB, of half the file."""
        text = (b"Velkor game data block " * 50000)[:MIB]
        for i, size in enumerate(sizes):
            path = os.path.join(self.dir, "game", f"data/d{i // 50}/file{i}.bin")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            piece = max(1, min(MIB, size // 2))
            with open(path, "wb") as f:
                left = size
                k = 0
                while left:
                    n = min(left, piece)
                    f.write(os.urandom(n) if k % 2 == 0 else text[:n])
                    left -= n
                    k += 1

    def publish(self):
        run([f"{self.build}/velkor-publish", "--game", f"{self.dir}/game", "--out", f"{self.dir}/bucket",
             "--key", f"{self.dir}/key.pem", "--version", "1.0.0", "--level", "3"], stdout=subprocess.DEVNULL)
        shutil.rmtree(f"{self.dir}/game")  # the bucket is all that is needed from here on
        with open(f"{self.dir}/bucket/manifest.json") as f:
            self.manifest = json.loads(json.load(f)["body"])

    def objects(self):
        return [(e, self.manifest["objects"].replace("{sha256}", e["sha256"])) for e in self.manifest["files"]]

    def start_nginx(self):
        self.port = free_port()
        n = os.path.join(self.dir, "nginx")
        conf = f"""daemon off;
worker_processes 4;
user root;
pid {n}/nginx.pid;
error_log {n}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format bench '$request_uri $http_range $status $body_bytes_sent';
  access_log {n}/access.log bench;
  client_body_temp_path {n}/tmp; proxy_temp_path {n}/tmp; fastcgi_temp_path {n}/tmp;
  uwsgi_temp_path {n}/tmp; scgi_temp_path {n}/tmp;
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {self.dir}/ca/server.pem;
    ssl_certificate_key {self.dir}/ca/server.key;
    root {self.dir}/bucket;
  }}
}}
"""
        with open(f"{n}/nginx.conf", "w") as f:
            f.write(conf)
        self.nginx = subprocess.Popen(["nginx", "-p", n, "-e", f"{n}/error.log", "-c", f"{n}/nginx.conf"])
        for _ in range(200):
            if os.path.exists(f"{n}/nginx.pid"):
                return f"https://127.0.0.1:{self.port}/"
            time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def use_driver(self, build):
        """The velkor-invoke of `build` runs the next updates."""
        shutil.copy(f"{os.path.abspath(build)}/velkor-invoke", self.exe)

    def update(self, base, perf=None):
        """check, then update through the driver: (seconds of the update, peak RSS in KiB, answer,
        CPU seconds of the driver during the update, cores busy in each 0.5 s of it)."""
        env = dict(os.environ, VELKOR_PREFIX=f"{self.dir}/prefix")
        p = subprocess.Popen([self.exe, "--download-base", base, "--public-key", self.public_key,
                              "--roots", f"{self.dir}/ca/ca.pem"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)

        def answer(cmd, args, ident):
            p.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
            p.stdin.flush()
            for line in p.stdout:
                msg = json.loads(line)
                if msg.get("id") == ident:
                    return msg
            raise RuntimeError("driver ended early")

        check = answer("check", {"full": False}, 1)
        if "ok" not in check:
            raise RuntimeError(f"check failed: {check}")
        recorder = None
        if perf:
            recorder = subprocess.Popen(["perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,16384",
                                         "-p", str(p.pid), "-o", perf], stdout=subprocess.DEVNULL)
            time.sleep(0.5)  # perf attaches to every thread before the update starts
        cpu_before = cpu_seconds(p.pid)
        start = time.monotonic()
        busy = []
        sampling = threading.Event()

        def sample():
            last, at = cpu_before, start
            while not sampling.wait(0.5):
                now, cpu = time.monotonic(), cpu_seconds(p.pid)
                busy.append((cpu - last) / (now - at))
                last, at = cpu, now

        sampler = threading.Thread(target=sample)
        sampler.start()
        result = answer("update", {}, 2)
        seconds = time.monotonic() - start
        cpu = cpu_seconds(p.pid) - cpu_before
        sampling.set()
        sampler.join()
        if recorder:
            recorder.send_signal(2)
            recorder.wait()
        peak = 0
        with open(f"/proc/{p.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        p.stdin.close()
        p.wait()
        return seconds, peak, result, cpu, busy

    def clear_game(self):
        shutil.rmtree(f"{self.dir}/prefix/drive_c/Games/Velkor", ignore_errors=True)
        os.makedirs(f"{self.dir}/prefix/drive_c/Games/Velkor")

    def close(self):
        if self.nginx:
            self.nginx.terminate()
            self.nginx.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def lognormal_sizes(files, total, sigma=1.2, seed=21):
    """`files` sizes drawn from a log-normal distribution, scaled to add up to `total` bytes."""
    rng = random.Random(seed)
    draws = [math.exp(rng.gauss(0, sigma)) for _ in range(files)]
    scale = total / sum(draws)
    sizes = [max(1, int(d * scale)) for d in draws]
    sizes[sizes.index(max(sizes))] += total - sum(sizes)
    return sizes


def pipeline(w, base):
    """Four curl | zstd -d | tee | openssl dgst pipelines side by side (xargs -P 4): seconds."""
    out = f"{w.dir}/pipeline"
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    script = f"{w.dir}/one.sh"
    with open(script, "w") as f:
        f.write("#!/bin/sh\nset -e\n"
                f'curl -sS --fail --cacert {w.dir}/ca/ca.pem "{base}$1" | zstd -d -q -c | '
                f'tee "{out}/$2" | openssl dgst -sha256 -r > "{out}/$2.sha"\n')
    os.chmod(script, 0o755)
    listing = "".join(f"{name}\n{e['sha256']}\n" for e, name in w.objects())
    start = time.monotonic()
    subprocess.run(["xargs", "-P", "4", "-n", "2", script], input=listing, text=True, check=True)
    secs = time.monotonic() - start
    for e, _ in w.objects():
        with open(f"{out}/{e['sha256']}.sha") as f:
            assert f.read().split()[0] == e["sha256"]
    shutil.rmtree(out)
    return secs


def busy_text(busy):
    return " ".join(f"{b:.1f}" for b in busy)


def bench_fresh(build, sizes, label, rounds, other, perf=None, pipelines=True):
    w = Work(build)
    try:
        w.make_game(sizes)
        w.publish()
        base = w.start_nginx()
        total = sum(sizes)
        zbytes = sum(e["zsize"] for e in w.manifest["files"])
        mask = os.environ.get("OPENSSL_ia32cap")
        print(f"fresh update, {label}: {len(sizes)} files, {total / MIB:.0f} MiB decoded, "
              f"{zbytes / MIB:.0f} MiB compressed, largest {max(sizes) / MIB:.1f} MiB"
              + (f" (OPENSSL_ia32cap={mask})" if mask else ""))
        rate = sha256_rate()
        floor = 2 * total / (rate * os.cpu_count())
        print(f"  SHA-256 {rate / 1e6:.0f} MB/s per core x {os.cpu_count()} cores: hashing every byte twice "
              f"takes at least {floor:.2f} s")
        drivers = [("velkor", build)] + ([("base", other)] if other else [])
        times = {name: [] for name, _ in drivers}
        times["pipeline"] = []
        for r in range(rounds):
            # Interleaved, the order turning each round, so that drift of a shared machine spreads.
            order = drivers if r % 2 == 0 else drivers[::-1]
            for name, b in order:
                w.use_driver(b)
                profile = f"{perf}.{r}" if perf and name == "velkor" else None
                secs, peak, result, cpu, busy = w.update(base, profile)
                assert "ok" in result, result
                times[name].append(secs)
                print(f"  {name:8} update: {secs:.2f} s, {cpu:.2f} s CPU, {cpu / secs:.1f} cores busy "
                      f"(peak RSS {peak / 1024:.1f} MiB); per 0.5 s: {busy_text(busy)}")
                w.clear_game()
            if not pipelines:
                continue
            secs = pipeline(w, base)
            times["pipeline"].append(secs)
            print(f"  4 x curl | zstd -d | tee | openssl dgst: {secs:.2f} s")
        if not pipelines:
            return
        pipe = sorted(times["pipeline"])[len(times["pipeline"]) // 2]
        for name, _ in drivers:
            mine = sorted(times[name])[len(times[name]) // 2]
            ratios = " ".join(f"{a / b:.2f}" for a, b in zip(times[name], times["pipeline"]))
            print(f"  ratio {name}/pipeline: median {mine / pipe:.2f}, per round {ratios} (goal <= 0.6)")
    finally:
        w.close()


def bench_rss(build, gib):
    w = Work(build)
    try:
        w.make_game([int(gib * 1024 * MIB)])
        w.publish()
        base = w.start_nginx()
        secs, peak, result, _, _ = w.update(base)
        assert "ok" in result, result
        print(f"single {gib:g} GiB file: update {secs:.2f} s, peak RSS {peak / 1024:.1f} MiB (goal < 64 MiB)")
    finally:
        w.close()


class CutServer(BaseHTTPRequestHandler):
    """Serves the bucket with Range support; cuts the first object transfer at half its length."""
    protocol_version = "HTTP/1.1"
    sent = []
    root = ""
    cut_done = False

    def log_message(self, *a):
        pass

    def do_GET(self):
        path = os.path.join(self.root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        self.send_response(206 if rng else 200)
        if rng:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        limit = size - start
        is_object = not self.path.endswith("manifest.json")
        if is_object and not CutServer.cut_done:
            CutServer.cut_done = True
            limit = size // 2 - start
        count = 0
        with open(path, "rb") as f:
            f.seek(start)
            while count < limit:
                chunk = f.read(min(256 * 1024, limit - count))
                if not chunk:
                    break
                self.wfile.write(chunk)
                count += len(chunk)
        if is_object:
            CutServer.sent.append((rng, count))
        if count < size - start:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True


def bench_cut(build):
    w = Work(build)
    try:
        w.make_game([256 * MIB])
        w.publish()
        CutServer.root = f"{w.dir}/bucket"
        server = ThreadingHTTPServer(("127.0.0.1", 0), CutServer)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{w.dir}/ca/server.pem", f"{w.dir}/ca/server.key")
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"https://127.0.0.1:{server.server_address[1]}/"
        _, _, result, _, _ = w.update(base)
        server.shutdown()
        assert "ok" in result, result
        zsize = w.manifest["files"][0]["zsize"]
        total = sum(n for _, n in CutServer.sent)
        print(f"cut at 50 % of a {zsize / MIB:.0f} MiB object: requests {CutServer.sent}")
        print(f"  bytes sent again: {total - zsize} (goal 0)")
    finally:
        w.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("mode", nargs="?", default="all", choices=["fresh", "mixed", "rss", "cut", "all"])
    ap.add_argument("--files", type=int)
    ap.add_argument("--mib", type=float, default=10.24)
    ap.add_argument("--rss-gib", type=float, default=4)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--base", help="another build whose velkor-invoke runs in the same rounds")
    ap.add_argument("--perf", help="profile the first build's updates into FILE.<round>")
    ap.add_argument("--no-pipeline", action="store_true", help="leave the peer pipeline out")
    a = ap.parse_args()
    run(["cmake", "--build", a.build, "--target", "velkor-invoke", "velkor-publish"], stdout=subprocess.DEVNULL)
    if a.mode in ("fresh", "all"):
        files = a.files or 200
        bench_fresh(a.build, [int(a.mib * MIB)] * files, f"equal sizes of {a.mib:g} MiB", a.rounds, a.base,
                    a.perf, not a.no_pipeline)
    if a.mode in ("mixed", "all"):
        files = a.files or 100
        bench_fresh(a.build, lognormal_sizes(files, int(files * a.mib * MIB)), "log-normal sizes (sigma 1.2)",
                    a.rounds, a.base, a.perf, not a.no_pipeline)
    if a.mode in ("cut", "all"):
        bench_cut(a.build)
    if a.mode in ("rss", "all"):
        bench_rss(a.build, a.rss_gib)


if __name__ == "__main__":
    sys.exit(main())
