// An independent gRPC-web client: calls the echo methods of a gRPC-web endpoint with the
// grpc-web package (binary format, over the xhr2 XMLHttpRequest) and prints what it received,
// one line per message or status, as JSON.
// Usage: node grpcweb_peer.js http://HOST:PORT
//
// With "version" after the address it calls the API server's version service once instead,
// with the metadata given as NAME=VALUE arguments (sent as headers; a "cookie" entry goes as the
// Cookie header, as a browser sends the cookies it holds), and prints
// {"kind": "version", "fields": {<field number>: <text>}} or {"kind": "error", "code", "message"}.
// Usage: node grpcweb_peer.js http://HOST:PORT version [NAME=VALUE]...
'use strict';
global.XMLHttpRequest = require('xhr2');
const grpcWeb = require('grpc-web');

// Echo {1: text (string), 2: count (varint)} in protobuf encoding.
function varint(n) {
  const out = [];
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); }
  out.push(n);
  return out;
}
function encode(msg) {
  const bytes = [];
  if (msg.text) {
    const t = Buffer.from(msg.text, 'utf8');
    bytes.push(0x0a, ...varint(t.length), ...t);
  }
  if (msg.count) bytes.push(0x10, ...varint(msg.count));
  return new Uint8Array(bytes);
}
function decode(bytes) {
  const f = fields(bytes);
  return { text: f[1] || '', count: f[2] || 0 };
}

// The top-level fields of a protobuf message: varints as numbers, length-delimited as text.
function fields(bytes) {
  const buf = Buffer.from(bytes);
  const out = {};
  let i = 0;
  const readVarint = () => {
    let v = 0, mul = 1, b;
    do { b = buf[i++]; v += (b & 0x7f) * mul; mul *= 128; } while (b & 0x80);
    return v;
  };
  while (i < buf.length) {
    const key = readVarint();
    const number = Math.floor(key / 8);
    if ((key & 7) === 0) out[number] = readVarint();
    else if ((key & 7) === 2) { const n = readVarint(); out[number] = buf.slice(i, i + n).toString('utf8'); i += n; }
    else throw new Error('unexpected wire type in key ' + key);
  }
  return out;
}

const host = process.argv[2];
const client = new grpcWeb.GrpcWebClientBase({ format: 'binary' });

if (process.argv[3] === 'version') {
  const metadata = {};
  for (const arg of process.argv.slice(4)) {
    const eq = arg.indexOf('=');
    metadata[arg.slice(0, eq)] = arg.slice(eq + 1);
  }
  // A browser sends its cookies itself; XMLHttpRequest forbids setting them by hand.
  if ('cookie' in metadata) delete global.XMLHttpRequest.prototype._restrictedHeaders.cookie;
  const version = new grpcWeb.MethodDescriptor('/version.VersionService/Version',
    grpcWeb.MethodType.UNARY, Object, Object, () => new Uint8Array(0), fields);
  client.rpcCall(host + '/version.VersionService/Version', {}, metadata, version, (err, reply) => {
    if (err) console.log(JSON.stringify({ kind: 'error', code: err.code, message: err.message }));
    else console.log(JSON.stringify({ kind: 'version', fields: reply }));
    process.exit(0);
  });
} else {
  runEcho();
}

function runEcho() {
  const unary = new grpcWeb.MethodDescriptor('/test.EchoService/Unary', grpcWeb.MethodType.UNARY,
    Object, Object, encode, decode);
  const streaming = new grpcWeb.MethodDescriptor('/test.EchoService/ServerStream',
    grpcWeb.MethodType.SERVER_STREAMING, Object, Object, encode, decode);

  client.rpcCall(host + '/test.EchoService/Unary', { text: 'hello', count: 41 }, { token: 'from-web' },
    unary, (err, reply) => {
      if (err) { console.log(JSON.stringify({ kind: 'unary-error', code: err.code, message: err.message })); }
      else { console.log(JSON.stringify({ kind: 'unary', ...reply })); }
      client.rpcCall(host + '/test.EchoService/Unary', { text: 'missing' }, {}, unary, (err2) => {
        console.log(JSON.stringify({ kind: 'unary-error', code: err2 ? err2.code : 0,
          message: err2 ? err2.message : '' }));
        const stream = client.serverStreaming(host + '/test.EchoService/ServerStream',
          { text: 'tick', count: 3 }, {}, streaming);
        stream.on('data', (m) => console.log(JSON.stringify({ kind: 'stream', ...m })));
        stream.on('error', (e) => { console.log(JSON.stringify({ kind: 'stream-error', code: e.code })); process.exit(1); });
        stream.on('end', () => { console.log(JSON.stringify({ kind: 'end' })); process.exit(0); });
      });
    });
}
