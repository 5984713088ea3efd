// A tiny app: listens on PORT and counts visits in SQLite at DATABASE_PATH (kept across versions).
const http = require("node:http");

let db = null;
let memoryVisits = 0;
try {
  const { DatabaseSync } = require("node:sqlite");
  db = new DatabaseSync(process.env.DATABASE_PATH || "app.db");
  db.exec("CREATE TABLE IF NOT EXISTS visits (id INTEGER PRIMARY KEY, at TEXT)");
} catch (err) {
  db = null;
  console.log("SQLite not available, counting in memory: " + err.message);
}

function countVisit() {
  if (!db) return ++memoryVisits;
  db.prepare("INSERT INTO visits (at) VALUES (?)").run(new Date().toISOString());
  return db.prepare("SELECT COUNT(*) AS n FROM visits").get().n;
}

const server = http.createServer((req, res) => {
  const path = new URL(req.url, "http://localhost").pathname;
  if (path !== "/") {
    res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
    res.end("not found");
    return;
  }
  const visits = countVisit();
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(`<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Hello from OZM</title>
</head>
<body>
  <h1>Hello from OZM</h1>
  <p>Visits: ${visits}</p>
</body>
</html>
`);
});

const port = Number(process.env.PORT) || 3000;
server.listen(port, "0.0.0.0", () => {
  console.log("listening on " + port);
});
