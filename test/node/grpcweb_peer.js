// An independent gRPC-web client: calls the echo methods of a gRPC-web endpoint with the
// grpc-web package (binary format, over the xhr2 XMLHttpRequest) and prints what it received,
// one line per message or status, as JSON.
// Usage: node grpcweb_peer.js http://HOST:PORT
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
  const buf = Buffer.from(bytes);
  const msg = { text: '', count: 0 };
  let i = 0;
  const readVarint = () => {
    let v = 0, mul = 1, b;
    do { b = buf[i++]; v += (b & 0x7f) * mul; mul *= 128; } while (b & 0x80);
    return v;
  };
  while (i < buf.length) {
    const key = readVarint();
    if (key === 0x0a) { const n = readVarint(); msg.text = buf.slice(i, i + n).toString('utf8'); i += n; }
    else if (key === 0x10) { msg.count = readVarint(); }
    else throw new Error('unexpected key ' + key);
  }
  return msg;
}

const host = process.argv[2];
const client = new grpcWeb.GrpcWebClientBase({ format: 'binary' });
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
