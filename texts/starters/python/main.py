# A tiny app: listens on PORT and counts visits in SQLite at DATABASE_PATH (kept across versions).
import os
import sqlite3
import threading
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# One connection shared by the request threads; the lock keeps insert and count together.
db = sqlite3.connect(os.environ.get("DATABASE_PATH", "app.db"), check_same_thread=False)
db.execute("CREATE TABLE IF NOT EXISTS visits (id INTEGER PRIMARY KEY, at TEXT)")
db.commit()
lock = threading.Lock()

PAGE = """<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Hello from OZM</title>
</head>
<body>
  <h1>Hello from OZM</h1>
  <p>Visits: {visits}</p>
</body>
</html>
"""


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?", 1)[0] != "/":
            self.send_error(404)
            return
        with lock:
            db.execute("INSERT INTO visits (at) VALUES (?)",
                       (datetime.now(timezone.utc).isoformat(),))
            db.commit()
            visits = db.execute("SELECT COUNT(*) FROM visits").fetchone()[0]
        body = PAGE.format(visits=visits).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # OZM checks with OPTIONS that the server is up, so answer it on every path.
    def do_OPTIONS(self):
        self.send_response(204)
        self.end_headers()


port = int(os.environ.get("PORT", "8000"))
server = ThreadingHTTPServer(("0.0.0.0", port), Handler)
print("listening on", port, flush=True)
server.serve_forever()
