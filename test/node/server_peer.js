// An independent client of the API server: asks the standard health service, calls the
// version service, and lists the services through server reflection (grpc-reflection-js).
// Prints one JSON object: {"health": <status number>, "version": {<field number>: <text>},
// "services": [<names>]}.
// Usage: node server_peer.js HOST:PORT [ACCESS_TOKEN]
'use strict';
const grpc = require('@grpc/grpc-js');
const { Client: ReflectionClient } = require('grpc-reflection-js');

const address = process.argv[2];
const md = new grpc.Metadata();
if (process.argv[3]) md.set('vuvedu-access-token', process.argv[3]);
const deadline = () => new Date(Date.now() + 10000);

// Reads the top-level fields of a protobuf message: varints as numbers, length-delimited
// fields as UTF-8 text.
function fields(buf) {
  const out = {};
  let i = 0;
  const varint = () => {
    let v = 0, mul = 1, b;
    do { b = buf[i++]; v += (b & 0x7f) * mul; mul *= 128; } while (b & 0x80);
    return v;
  };
  while (i < buf.length) {
    const key = varint();
    const number = Math.floor(key / 8);
    if ((key & 7) === 0) out[number] = varint();
    else if ((key & 7) === 2) { const n = varint(); out[number] = buf.slice(i, i + n).toString('utf8'); i += n; }
    else throw new Error('unexpected wire type in key ' + key);
  }
  return out;
}

const client = new grpc.Client(address, grpc.credentials.createInsecure());
const call = (method) => new Promise((resolve, reject) => {
  client.makeUnaryRequest(method, (b) => b, (b) => b, Buffer.alloc(0), md, { deadline: deadline() },
    (err, reply) => (err ? reject(new Error(method + ': ' + err.message)) : resolve(fields(reply))));
});

(async () => {
  const health = await call('/grpc.health.v1.Health/Check');
  const version = await call('/version.VersionService/Version');
  const reflection = new ReflectionClient(address, grpc.credentials.createInsecure(), {}, md);
  const services = await reflection.listServices();
  console.log(JSON.stringify({ health: health[1], version, services }));
  client.close();
  process.exit(0);
})().catch((e) => { console.error(e.message || String(e)); process.exit(1); });
