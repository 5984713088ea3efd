// The MCP server of the OAuth end-to-end test: answers 401 with WWW-Authenticate and its
// protected-resource metadata until a request carries an access token of ISSUER (its
// RS256 signature checked against the issuer's JWKS, and its expiry); then it speaks
// MCP over plain JSON answers and serves one tool, whoami. Prints "mcp URL" once it
// listens, and one line per MCP request: the method and whether the token was good.
import crypto from 'node:crypto';
import http from 'node:http';

const issuer = process.env.ISSUER;
let keys = null;

async function verified(header) {
  const m = /^Bearer (.+)$/.exec(header || '');
  if (!m) return null;
  const [h, p, s] = m[1].split('.');
  if (!s) return null;
  if (!keys) keys = (await (await fetch(`${issuer}/jwks`)).json()).keys;
  const head = JSON.parse(Buffer.from(h, 'base64url'));
  const jwk = keys.find((k) => k.kid === head.kid);
  if (!jwk || head.alg !== 'RS256') return null;
  const good = crypto.verify('RSA-SHA256', Buffer.from(`${h}.${p}`),
    crypto.createPublicKey({ key: jwk, format: 'jwk' }), Buffer.from(s, 'base64url'));
  const claims = JSON.parse(Buffer.from(p, 'base64url'));
  if (!good || claims.iss !== issuer || claims.exp * 1000 <= Date.now()) return null;
  return claims;
}

const server = http.createServer(async (req, res) => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const metadata = `${base}/.well-known/oauth-protected-resource/mcp`;
  if (req.method === 'GET' && req.url === '/.well-known/oauth-protected-resource/mcp') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ resource: `${base}/mcp`, authorization_servers: [issuer] }));
    return;
  }
  if (req.url !== '/mcp' || req.method !== 'POST') {
    res.writeHead(404).end();
    return;
  }
  let body = '';
  for await (const piece of req) body += piece;
  const msg = JSON.parse(body);
  const claims = await verified(req.headers.authorization);
  console.log(`mcp ${msg.method} token=${claims ? 'good' : 'refused'}`);
  if (!claims) {
    res.writeHead(401, { 'WWW-Authenticate': `Bearer resource_metadata="${metadata}"` });
    res.end();
    return;
  }
  if (msg.id === undefined) {
    res.writeHead(202).end();
    return;
  }
  const answer = { jsonrpc: '2.0', id: msg.id };
  if (msg.method === 'initialize') {
    answer.result = { protocolVersion: '2025-06-18', capabilities: { tools: {} },
      serverInfo: { name: 'oauth-e2e', version: '1' } };
  } else if (msg.method === 'tools/list') {
    answer.result = { tools: [{ name: 'whoami', description: 'Who the token is for',
      inputSchema: { type: 'object', properties: {} } }] };
  } else if (msg.method === 'tools/call' && msg.params.name === 'whoami') {
    answer.result = { content: [{ type: 'text', text: `signed in as ${claims.sub}` }] };
  } else {
    answer.error = { code: -32601, message: 'Method not found' };
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(answer));
});
server.listen(0, '127.0.0.1', () => {
  console.log(`mcp http://127.0.0.1:${server.address().port}/mcp`);
});
