// A WebSocket from Chromium through ozmd's app proxy: the Node app "echo" that
// scripts/browser-tests.sh deployed answers the handshake and echoes each frame.
import { assert, port, run } from './lib.mjs';

await run('websocket', [
  ['a WebSocket to an app echoes through the proxy', async (page) => {
    await page.goto(`http://echo.localhost:${port}/`);
    const got = await page.evaluate((port) => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://echo.localhost:${port}/socket`);
      const seen = [];
      ws.onopen = () => {
        ws.send('hello through ozmd');
        ws.send('second frame');
      };
      ws.onmessage = (m) => {
        seen.push(m.data);
        if (seen.length === 2) {
          ws.close();
          resolve(seen);
        }
      };
      ws.onerror = () => reject(new Error('the WebSocket failed'));
    }), port);
    assert(got[0] === 'hello through ozmd' && got[1] === 'second frame', `echo: ${JSON.stringify(got)}`);
  }],
]);
