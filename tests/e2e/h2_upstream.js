// HTTPS upstream for the proxy's HTTP/2 end-to-end tests: offers "h2" and
// "http/1.1" (ALPN), listens on 127.0.0.1:0 and prints "PORT <n>".
//
// Usage: node h2_upstream.js CERT_FILE KEY_FILE [CLIENT_CA_FILE]
// With CLIENT_CA_FILE, a client certificate signed by that CA is required.
//
// Standard output, one line each:
//   "REQ <json>"   a request once its body has been read: HTTP version,
//                  connection number, method, path, headers, body length,
//                  SHA-256 and the common name of the client certificate;
//   "PING <n>"     a PING frame came on connection n.
// Standard input, one line each:
//   "release <id>" lets the stream /watch?id=<id> write its next piece.
// The server exits when its standard input closes, so a crashed test leaves
// nothing behind.
'use strict';
const http2 = require('http2');
const crypto = require('crypto');
const fs = require('fs');
const readline = require('readline');

const [certFile, keyFile, clientCaFile] = process.argv.slice(2);
let connections = 0;
const watches = {};   // id -> function writing the next piece
const released = {};  // id -> releases that came before the stream
const barriers = {};  // group -> answers held until the group is complete

function out(line) { process.stdout.write(line + '\n'); }

function connectionOf(req) {
  // Over HTTP/2 req.socket stands for the session's socket; over HTTP/1.1 it
  // is the socket itself. Both read the number given at the handshake.
  return req.socket.brindlowConnection;
}

function clientCommonName(req) {
  const socket = req.stream ? req.stream.session.socket : req.socket;
  const cert = socket.getPeerCertificate ? socket.getPeerCertificate() : null;
  return cert && cert.subject ? cert.subject.CN : null;
}

function json(res, status, obj) {
  const body = Buffer.from(JSON.stringify(obj));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length });
  res.end(body);
}

function record(req, length, sha256) {
  return {
    version: req.httpVersion, connection: connectionOf(req), method: req.method, path: req.url,
    headers: req.headers, bodyLength: length, bodySha256: sha256, clientCN: clientCommonName(req),
  };
}

function handle(req, res) {
  const url = new URL(req.url, 'https://x');
  const q = url.searchParams;
  const hash = crypto.createHash('sha256');
  let length = 0;
  if (url.pathname === '/early') {
    // Refuses at once, without reading the body.
    out('REQ ' + JSON.stringify(record(req, 0, null)));
    res.writeHead(413, { 'content-type': 'text/plain', 'content-length': 9 });
    res.end('too large');
    return;
  }
  if (url.pathname === '/hints') {
    // Interim answers as soon as the request opens, before its body is read.
    res.writeContinue();
    res.writeEarlyHints({ link: '</style.css>; rel=preload' });
  }
  req.on('data', (d) => { length += d.length; hash.update(d); });
  req.on('end', () => {
    const seen = record(req, length, hash.digest('hex'));
    out('REQ ' + JSON.stringify(seen));
    switch (url.pathname) {
      case '/echo':
      case '/hints':
        json(res, 200, seen);
        return;
      case '/barrier': {
        // Answers nobody in the group until n of its requests are open at
        // once: only a client that really sends them together gets answers.
        const group = q.get('group');
        const n = Number(q.get('n'));
        const held = barriers[group] = barriers[group] || [];
        held.push(() => json(res, 200, seen));
        if (held.length === n) held.splice(0).forEach((f) => f());
        return;
      }
      case '/watch': {
        // A piece now, then one more per "release <id>"; n pieces in all.
        const id = q.get('id');
        const n = Number(q.get('n'));
        let sent = 0;
        res.writeHead(200, { 'content-type': 'application/json' });
        const next = () => {
          res.write(JSON.stringify({ type: 'MODIFIED', piece: sent }) + '\n');
          if (++sent === n) { delete watches[id]; res.end(); }
        };
        next();
        watches[id] = next;
        for (; released[id] > 0 && watches[id]; released[id]--) watches[id]();
        return;
      }
      case '/trailers':
        res.writeHead(200, { 'content-type': 'text/plain', 'trailer': 'x-checksum' });
        res.addTrailers({ 'x-checksum': 'abc123', 'x-unannounced': 'late' });
        res.end('body with trailers');
        return;
      default:
        json(res, 404, { error: 'not found' });
    }
  });
}

const options = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), allowHTTP1: true };
if (clientCaFile) Object.assign(options, { ca: fs.readFileSync(clientCaFile), requestCert: true, rejectUnauthorized: true });
const server = http2.createSecureServer(options);
server.on('secureConnection', (socket) => { socket.brindlowConnection = ++connections; });
server.on('session', (session) => {
  session.on('ping', () => out('PING ' + session.socket.brindlowConnection));
  session.on('error', () => {});
});
server.on('request', handle);
// A request with "Expect: 100-continue": /refuse is answered 417 without
// asking for its body; any other path gets an interim 100 marked as the
// server's own (the proxy's HTTP server could send one too) and goes on.
server.on('checkContinue', (req, res) => {
  if (new URL(req.url, 'https://x').pathname === '/refuse') {
    out('REQ ' + JSON.stringify(record(req, 0, null)));
    res.writeHead(417, { 'content-length': 0 });
    res.end();
    return;
  }
  if (req.stream) req.stream.additionalHeaders({ ':status': 100, 'x-from': 'upstream' });
  else res.writeContinue();
  handle(req, res);
});
server.listen(0, '127.0.0.1', () => out(`PORT ${server.address().port}`));
process.on('uncaughtException', (e) => process.stderr.write(`h2_upstream: ${e.stack}\n`));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [word, id] = line.trim().split(/\s+/);
  if (word !== 'release') return;
  if (watches[id]) watches[id]();
  else released[id] = (released[id] || 0) + 1;
}).on('close', () => process.exit(0));
