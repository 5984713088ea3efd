// A Node app that answers WebSocket handshakes itself and echoes each short (masked)
// frame back unmasked; plain requests get "echo". The browser tests and the WebSocket
// bench deploy it.
const crypto = require("node:crypto");
const server = require("node:http").createServer((req, res) => {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.end("echo\n");
});
server.on("upgrade", (req, socket) => {
  socket.setNoDelay(true);
  const accept = crypto.createHash("sha1")
    .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
    .digest("base64");
  socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" +
    "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
  let buf = Buffer.alloc(0);
  socket.on("data", (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 6) {
      const len = buf[1] & 0x7f;
      if (len > 125 || buf.length < 6 + len) return;
      const mask = buf.subarray(2, 6);
      const out = Buffer.alloc(2 + len);
      out[0] = buf[0];
      out[1] = len;
      for (let i = 0; i < len; i++) out[2 + i] = buf[6 + i] ^ mask[i % 4];
      buf = buf.subarray(6 + len);
      socket.write(out);
    }
  });
});
server.listen(Number(process.env.PORT), "0.0.0.0");
