// The authorization server of the OAuth end-to-end test: npm's oauth2-mock-server
// (from OZM_OAUTH_MOCK_DIR) with a dynamic client registration endpoint added, and
// access tokens that live TOKEN_TTL seconds. Prints "issuer URL" once it listens, and
// one line per token request naming its grant type (never a token).
import path from 'node:path';

const dir = process.env.OZM_OAUTH_MOCK_DIR;
const { OAuth2Server } = await import(
  path.join(dir, 'node_modules/oauth2-mock-server/dist/index.mjs'));
const ttl = Number(process.env.TOKEN_TTL || '3600');

const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
let clients = 0;
server.service.addRoute('POST', '/register', (req, res) => {
  const body = req.body || {};
  res.writeHead(201, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({
    client_id: `ozmd-e2e-${++clients}`,
    token_endpoint_auth_method: 'none',
    redirect_uris: body.redirect_uris || [],
  }));
  console.log(`register ${JSON.stringify(body.redirect_uris || [])}`);
});
server.service.on('beforeWellKnownOpenIdConfiguration', (doc) => {
  doc.body.registration_endpoint = `${server.issuer.url}/register`;
});
server.service.on('beforeTokenSigning', (token) => {
  token.payload.exp = token.payload.iat + ttl;
});
server.service.on('beforeResponse', (response, req) => {
  response.body.expires_in = ttl;
  console.log(`token grant=${req.body.grant_type} resource=${req.body.resource}`);
});
await server.start(0, '127.0.0.1');
// The address it listens at, not "localhost" (which may resolve to ::1 first).
server.issuer.url = `http://127.0.0.1:${server.address().port}`;
console.log(`issuer ${server.issuer.url}`);
