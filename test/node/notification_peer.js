// An independent client of the notification service: lists the configured triggers, services
// and templates with @grpc/grpc-js and prints the names it received as one JSON object:
// {"triggers": [...], "services": [...], "templates": [...]}.
// Usage: node notification_peer.js HOST:PORT [ACCESS_TOKEN]
'use strict';
const grpc = require('@grpc/grpc-js');

const address = process.argv[2];
const md = new grpc.Metadata();
if (process.argv[3]) md.set('vuvedu-access-token', process.argv[3]);

// The length-delimited fields numbered `number` of a protobuf message.
function messages(buf, number) {
  const out = [];
  let i = 0;
  const varint = () => {
    let v = 0, mul = 1, b;
    do { b = buf[i++]; v += (b & 0x7f) * mul; mul *= 128; } while (b & 0x80);
    return v;
  };
  while (i < buf.length) {
    const key = varint();
    if ((key & 7) === 0) { varint(); continue; }
    if ((key & 7) !== 2) throw new Error('unexpected wire type in key ' + key);
    const n = varint();
    if (Math.floor(key / 8) === number) out.push(buf.slice(i, i + n));
    i += n;
  }
  return out;
}

// A list answer: items (field 1), each with its name (field 1).
const names = (reply) => messages(reply, 1).map((item) => {
  const name = messages(item, 1)[0];
  return name ? name.toString('utf8') : '';
});

const client = new grpc.Client(address, grpc.credentials.createInsecure());
const list = (method) => new Promise((resolve, reject) => {
  client.makeUnaryRequest('/notification.NotificationService/' + method, (b) => b, (b) => b,
    Buffer.alloc(0), md, { deadline: new Date(Date.now() + 10000) },
    (err, reply) => (err ? reject(new Error(method + ': ' + err.message)) : resolve(names(reply))));
});

(async () => {
  const out = {
    triggers: await list('ListTriggers'),
    services: await list('ListServices'),
    templates: await list('ListTemplates'),
  };
  console.log(JSON.stringify(out));
  client.close();
  process.exit(0);
})().catch((e) => { console.error(e.message || String(e)); process.exit(1); });
