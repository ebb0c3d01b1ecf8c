// HTTP/2 test upstream (prior knowledge, or TLS with --tls CERT KEY) for the
// HTTP/2 connection tests. Listens on 127.0.0.1:0 and prints "PORT <n>".
// Exits when its standard input closes, so a crashed test leaves nothing.
//
// Options: --max-streams N (SETTINGS_MAX_CONCURRENT_STREAMS), --padding
// (pad every frame as much as allowed).
'use strict';
const http2 = require('http2');
const zlib = require('zlib');
const crypto = require('crypto');
const fs = require('fs');

const args = process.argv.slice(2);
const opts = { settings: {} };
let tls = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') { tls = { cert: fs.readFileSync(args[i + 1]), key: fs.readFileSync(args[i + 2]) }; i += 2; }
  else if (args[i] === '--max-streams') { opts.settings.maxConcurrentStreams = Number(args[++i]); }
  else if (args[i] === '--padding') { opts.paddingStrategy = http2.constants.PADDING_STRATEGY_MAX; }
}

const C = http2.constants;
let sessionCount = 0;
const uploads = {};      // id -> bytes received so far
const streamEnds = {};   // id -> RST_STREAM code the client sent (0: none)
const awaiting = {};     // id -> sends the interim 100 to the stream held by /await-continue

// Byte i of every generated body: a pattern with a long period, so a lost,
// doubled or reordered piece shows.
function pattern(offset, len) {
  const b = Buffer.allocUnsafe(len);
  for (let j = 0; j < len; j++) { const i = offset + j; b[j] = (i * 31 + (i >>> 13)) & 0xff; }
  return b;
}

const BULK = pattern(0, 1 << 20);

function sendJson(stream, obj, status = 200) {
  if (stream.destroyed || stream.closed) return;
  const body = Buffer.from(JSON.stringify(obj));
  stream.respond({ ':status': status, 'content-type': 'application/json', 'content-length': body.length });
  stream.end(body);
}

// Writes size bytes of the pattern in pieces of chunk bytes; with tick, one
// piece per turn of the event loop, so that each goes in a frame of its own.
function writeBig(stream, size, chunk, tick) {
  let off = 0;
  const pump = () => {
    while (off < size) {
      if (stream.destroyed || stream.closed) return;
      const n = Math.min(chunk, size - off);
      const piece = pattern(off, n);
      off += n;
      // The last piece carries END_STREAM (no empty DATA frame at the end).
      if (off === size) { stream.end(piece); return; }
      if (!stream.write(piece)) { stream.once('drain', pump); return; }
      if (tick) { setImmediate(pump); return; }
    }
    stream.end();
  };
  pump();
}

function handle(stream, headers, flags, rawHeaders) {
  const session = stream.session;
  const url = new URL(headers[':path'], 'http://x');
  const q = url.searchParams;
  const id = q.get('id') || '';
  stream.on('error', () => {});
  // Node closes a stream whose request body nobody looked at with RST_STREAM
  // NO_ERROR as soon as the answer is handed over, which overtakes DATA still
  // waiting for flow-control window. Consuming the request avoids that.
  if (!['/echo', '/early', '/hints', '/await-continue'].includes(url.pathname)) stream.resume();
  if (id) {
    streamEnds[id] = -1;
    stream.on('close', () => { streamEnds[id] = stream.rstCode; });
  }
  // Answers with what came once the request body has ended (and when() lets
  // the answer go); extra() adds fields known only then.
  const echo = (extra = () => ({}), when = (send) => send()) => {
    const hash = crypto.createHash('sha256');
    let length = 0;
    stream.on('data', (d) => { length += d.length; hash.update(d); if (id) uploads[id] = length; });
    stream.on('end', () => when(() => {
      sendJson(stream, {
        method: headers[':method'], path: headers[':path'], authority: headers[':authority'],
        scheme: headers[':scheme'], headers: headers, rawHeaders,
        bodyLength: length, bodySha256: hash.digest('hex'), session: session.brindlowId, streamId: stream.id,
        ...extra(),
      });
    }));
  };
  switch (url.pathname) {
    case '/echo':
      echo();
      return;
    case '/hints':
      // Interim answers as soon as the request opens, before any of its
      // body is read; the echo once the body has ended.
      stream.additionalHeaders({ ':status': 100 });
      stream.additionalHeaders({ ':status': 103, 'link': '</style.css>; rel=preload' });
      echo();
      return;
    case '/await-continue': {
      // The interim 100 only when /send-continue?to=<id> asks for it; the
      // echo, not before that, tells how many body bytes had come before it.
      let before = null;
      let held = null;
      awaiting[id] = () => {
        before = uploads[id] || 0;
        stream.additionalHeaders({ ':status': 100 });
        if (held) held();
      };
      echo(() => ({ beforeContinue: before }), (send) => { if (before === null) held = send; else send(); });
      return;
    }
    case '/send-continue': {
      const to = q.get('to');
      if (awaiting[to]) { awaiting[to](); delete awaiting[to]; }
      sendJson(stream, { sent: true });
      return;
    }
    case '/big': {
      stream.respond({ ':status': 200, 'content-length': q.get('size'), 'content-type': 'application/octet-stream' });
      writeBig(stream, Number(q.get('size')), Number(q.get('chunk') || 64 * 1024), q.get('tick'));
      return;
    }
    case '/bulk': {
      // Throughput: one buffer sent again and again, no per-byte work here.
      const size = Number(q.get('size'));
      stream.respond({ ':status': 200, 'content-length': size });
      let left = size;
      const pump = () => {
        while (left > 0) {
          if (stream.destroyed) return;
          const n = Math.min(left, BULK.length);
          left -= n;
          if (left === 0) { stream.end(n === BULK.length ? BULK : BULK.subarray(0, n)); return; }
          if (!stream.write(n === BULK.length ? BULK : BULK.subarray(0, n))) { stream.once('drain', pump); return; }
        }
      };
      pump();
      return;
    }
    case '/trailers': {
      stream.respond({ ':status': 200, 'content-type': 'text/plain', 'trailer': 'x-checksum' }, { waitForTrailers: true });
      stream.on('wantTrailers', () => stream.sendTrailers({ 'x-checksum': 'abc123', 'x-extra': 'late' }));
      stream.end('body with trailers');
      return;
    }
    case '/interim': {
      stream.additionalHeaders({ ':status': 103, 'link': '</style.css>; rel=preload' });
      setTimeout(() => {
        stream.respond({ ':status': 200 });
        stream.end('final');
      }, 50);
      return;
    }
    case '/interims': {
      // count interim answers, then the final one.
      for (let i = 0; i < Number(q.get('count')); i++) stream.additionalHeaders({ ':status': 103, 'x-n': String(i) });
      stream.respond({ ':status': 200 });
      stream.end('final');
      return;
    }
    case '/refused':
      // The first connection refuses the stream unprocessed; later ones answer.
      if (session.brindlowId === 1) { stream.close(C.NGHTTP2_REFUSED_STREAM); return; }
      sendJson(stream, { method: headers[':method'], session: session.brindlowId });
      return;
    case '/goaway-unprocessed':
      // The first connection says GOAWAY leaving this stream unprocessed
      // (Node takes a last stream of 0 as "the last one seen", so this must
      // not be the connection's first stream); later ones answer.
      if (session.brindlowId === 1) { session.goaway(C.NGHTTP2_NO_ERROR, stream.id - 2, Buffer.from('restart')); return; }
      sendJson(stream, { method: headers[':method'], session: session.brindlowId });
      return;
    case '/gzip': {
      const text = Buffer.from('compressible text '.repeat(5000));
      const gz = zlib.gzipSync(text);
      stream.respond({
        ':status': 200, 'content-encoding': 'gzip', 'content-length': gz.length,
        'x-seen-accept-encoding': headers['accept-encoding'] || '(none)',
      });
      stream.end(gz);
      return;
    }
    case '/rst':
      stream.close(C.NGHTTP2_INTERNAL_ERROR);
      return;
    case '/rst-mid':
      stream.respond({ ':status': 200 });
      stream.write('partial', () => setTimeout(() => stream.destroy(new Error('broken on purpose')), 20));
      return;
    case '/goaway': {
      // Answers, then GOAWAY covering this stream.
      stream.respond({ ':status': 200 });
      stream.end('bye', () => session.goaway(C.NGHTTP2_NO_ERROR, stream.id, Buffer.from('going away')));
      return;
    }
    case '/slow': {
      // Head and a first line at once, then nothing until the client goes.
      stream.respond({ ':status': 200, 'content-type': 'text/plain' });
      stream.write('first\n');
      return;
    }
    case '/early':
      // Answers at once without reading the request body; Node then resets
      // the stream with NO_ERROR, telling the client to stop sending.
      stream.respond({ ':status': 413 });
      stream.end('too large');
      return;
    case '/hang':
      return;  // no answer at all
    case '/status': {
      stream.respond({ ':status': Number(q.get('code')) }, { endStream: true });
      return;
    }
    case '/stats': {
      sendJson(stream, { sessions: sessionCount, uploads, streamEnds, awaiting: Object.keys(awaiting) });
      return;
    }
    default:
      stream.respond({ ':status': 404 });
      stream.end('not found');
  }
}

const server = tls ? http2.createSecureServer({ ...opts, ...tls, allowHTTP1: false }) : http2.createServer(opts);
server.on('session', (session) => {
  session.brindlowId = ++sessionCount;
  session.on('error', () => {});
});
server.on('stream', handle);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
// A client that resets a stream while an answer is being made must not end
// the server for the other tests.
process.on('uncaughtException', (e) => process.stderr.write(`http2_test_server: ${e.stack}\n`));
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
