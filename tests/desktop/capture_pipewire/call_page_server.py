#!/usr/bin/env python3
"""A call page over HTTPS for a real browser: takes the microphone and plays
the far side, a 440 Hz tone in speech-like syllables on the first side of the
tests' talk pattern (tests/support/talk_pattern.h), through WebAudio, for
SECONDS; then lets both go.

    call_page_server.py CERT KEY SECONDS PORT_FILE [SOUNDED_FILE]

Serves the page at any path on 127.0.0.1 at a free port, written to PORT_FILE once it
listens; logs each path asked for on standard output ("/granted" once the
page has the microphone and plays, "/done" once it let go). With
SOUNDED_FILE, writes there the seconds from "/granted" to "/done": how long
the far side sounded."""
import http.server
import os
import ssl
import sys
import threading
import time

cert, key, seconds, port_file = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
sounded_file = sys.argv[5] if len(sys.argv) > 5 else None
granted_at = None
lock = threading.Lock()

PAGE = """<!doctype html><meta charset="utf-8"><title>Quorbel test call</title>
<h1>Quorbel test call</h1><script>
navigator.mediaDevices.getUserMedia({audio: true}).then(stream => {
  // A playback-sized buffer: on a busy machine the renderer's audio thread
  // is late now and then, and each late turn would leave a hole in the far
  // side and push the rest of it later.
  const ctx = new AudioContext({sampleRate: 48000, latencyHint: 'playback'});
  const rate = ctx.sampleRate, n = 3 * rate;
  const buffer = ctx.createBuffer(1, n, rate), data = buffer.getChannelData(0);
  for (let i = 0; i < n; ++i) {
    const t = i / rate;
    let gain = 0;
    if (t < 1.25) { const e = Math.sin(Math.PI * (t % 0.25) / 0.25); gain = e * e; }
    data[i] = 0.5 * gain * Math.sin(2 * Math.PI * 440 * t);
  }
  const source = ctx.createBufferSource();
  source.buffer = buffer;
  source.loop = true;
  source.connect(ctx.destination);
  // Three seconds of 440 Hz are whole periods, so the loop has no seam; it
  // starts where the wall clock is in the pattern, taking turns with the
  // microphone's side.
  source.start(0, (Date.now() / 1000) % 3);
  fetch('/granted');
  setTimeout(() => {
    source.stop();
    stream.getTracks().forEach(track => track.stop());
    ctx.close();
    fetch('/done');
  }, LENGTH_MS);
}, error => fetch('/denied?' + encodeURIComponent(error.name)));
</script>""".replace("LENGTH_MS", str(int(seconds * 1000)))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global granted_at
        print(self.path, flush=True)
        with lock:
            if self.path.startswith("/granted") and granted_at is None:
                granted_at = time.monotonic()
            elif self.path.startswith("/done") and granted_at is not None and sounded_file:
                with open(sounded_file + ".tmp", "w") as f:
                    f.write(f"{time.monotonic() - granted_at:.2f}\n")
                os.rename(sounded_file + ".tmp", sounded_file)
        report = self.path.startswith(("/granted", "/done", "/denied", "/favicon"))
        body = b"" if report else PAGE.encode()
        self.send_response(200 if body else 204)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
