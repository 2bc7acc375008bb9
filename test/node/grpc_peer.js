// An independent gRPC client: calls the echo harness's unary and server-streaming methods with
// @grpc/grpc-js and prints what it received, one line per message, as JSON.
// Usage: node grpc_peer.js HOST:PORT
//
// Or reads any server stream for a while and prints each message, as base64 of its protobuf
// bytes, on a line of its own; the stream's deadline passing ends it with status 0, any other
// error with the error on standard error and status 1; after MAX messages (when given) the
// peer ends the call itself with status 0 (0: no limit):
//        node grpc_peer.js HOST:PORT stream METHOD REQUEST_BASE64 TOKEN SECONDS [MAX]
'use strict';
const grpc = require('@grpc/grpc-js');

if (process.argv[3] === 'stream') {
  const [address, , method, request, token, seconds, max] = process.argv.slice(2);
  const client = new grpc.Client(address, grpc.credentials.createInsecure());
  const md = new grpc.Metadata();
  if (token) md.set('token', token);
  const stream = client.makeServerStreamRequest(method, (b) => b, (b) => b,
    Buffer.from(request, 'base64'), md,
    { deadline: new Date(Date.now() + 1000 * Number(seconds)) });
  let received = 0;
  stream.on('data', (m) => {
    console.log(Buffer.from(m).toString('base64'));
    if (Number(max) > 0 && ++received >= Number(max)) stream.cancel();
  });
  stream.on('error', (e) => {
    if (e.code === grpc.status.DEADLINE_EXCEEDED || e.code === grpc.status.CANCELLED) {
      client.close();
      return;
    }
    console.error('stream failed: ' + e.code + ' ' + e.details);
    process.exit(1);
  });
  stream.on('end', () => client.close());
  return;
}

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
  return Buffer.from(bytes);
}
function decode(buf) {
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

const client = new grpc.Client(process.argv[2], grpc.credentials.createInsecure());
const md = new grpc.Metadata();
md.set('token', 'from-node');
const deadline = new Date(Date.now() + 10000);

client.makeUnaryRequest('/test.EchoService/Unary', encode, decode, { text: 'hello', count: 41 }, md,
  { deadline }, (err, reply) => {
    if (err) { console.error('unary failed: ' + err.message); process.exit(1); }
    console.log(JSON.stringify({ kind: 'unary', ...reply }));
    const stream = client.makeServerStreamRequest('/test.EchoService/ServerStream', encode, decode,
      { text: 'tick', count: 3 }, new grpc.Metadata(), { deadline });
    stream.on('data', (m) => console.log(JSON.stringify({ kind: 'stream', ...m })));
    stream.on('error', (e) => { console.error('stream failed: ' + e.message); process.exit(1); });
    stream.on('end', () => { client.close(); });
  });
