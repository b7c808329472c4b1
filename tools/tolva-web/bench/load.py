#!/usr/bin/env python3
"""Load benchmark of tolva-web (not run in CI): a queue of 1,000 jobs, then 20 clients polling
the first page of the queue and the state at once; prints latency percentiles and the load
average. Usage: load.py PATH/TO/tolva-web [SECONDS]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

WEB = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
CLIENTS = 20
JOBS = 1000

root = tempfile.mkdtemp(prefix="tolva_web_bench_")
media = os.path.join(root, "media")
os.makedirs(media)
subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264",
                os.path.join(media, "clip.mkv")], check=True)
server = subprocess.Popen([WEB, "--media", media, "--state", os.path.join(root, "state"),
                           "--port", "0"], stdout=subprocess.PIPE, text=True)
address = server.stdout.readline().split()[-1].rstrip("/")
token = server.stdout.readline().split()[-1]


def call(method, path, body=None):
    request = urllib.request.Request(address + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"X-Tolva-Token": token,
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request) as answer:
        return answer.read()


# A full queue that does not drain during the run: the jobs wait behind a stopped parallel 1
# job throttled to a crawl.
clip = os.path.join(media, "clip.mkv")
call("POST", "/api/jobs", {"inputs": [clip], "outputFolder": media, "throttle": 1000})
for start in range(0, JOBS - 1, 200):
    call("POST", "/api/jobs", {"inputs": [clip] * min(200, JOBS - 1 - start),
                               "outputFolder": media})

latencies = []
lock = threading.Lock()
end = time.time() + SECONDS


def client(number):
    paths = ["/api/jobs?offset=0&limit=50", "/api/state", f"/api/jobs?offset={number * 40}&limit=50"]
    mine = []
    i = 0
    while time.time() < end:
        began = time.perf_counter()
        call("GET", paths[i % len(paths)])
        mine.append(time.perf_counter() - began)
        i += 1
    with lock:
        latencies.extend(mine)


threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
server.terminate()
server.wait()
latencies.sort()
q = statistics.quantiles(latencies, n=100)
print(f"{CLIENTS} clients, {JOBS} jobs, {len(latencies)} requests in {SECONDS:.0f} s "
      f"({len(latencies) / SECONDS:.0f}/s)")
print(f"latency ms: p50 {q[49] * 1e3:.1f}  p90 {q[89] * 1e3:.1f}  p99 {q[98] * 1e3:.1f}  "
      f"max {latencies[-1] * 1e3:.1f}")
print("load average: %.2f %.2f %.2f" % os.getloadavg())
subprocess.run(["rm", "-rf", root])
