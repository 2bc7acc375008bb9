// An independent client of the API server: makes unary calls with @grpc/grpc-js, each with the
// request bytes it is given (protobuf, base64) and the "token" metadata, and prints what came
// back.
// Reads from standard input: {"address": "HOST:PORT", "accessToken": "...",
//                             "calls": [{"method": "/pkg.Service/Method", "request": "<base64>",
//                                        "token": "..."}]}
// Prints one JSON array, a line per call in order: {"code": <status code>, "message": "...",
// "answer": "<base64 of the answer bytes>"} ("answer" only on success).
// Usage: node call_peer.js < calls.json
'use strict';
const grpc = require('@grpc/grpc-js');

const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const client = new grpc.Client(input.address, grpc.credentials.createInsecure());
const identity = (b) => b;

function call(c) {
  const md = new grpc.Metadata();
  if (input.accessToken) md.set('vuvedu-access-token', input.accessToken);
  if (c.token) md.set('token', c.token);
  return new Promise((resolve) => {
    client.makeUnaryRequest(c.method, identity, identity, Buffer.from(c.request || '', 'base64'),
      md, { deadline: new Date(Date.now() + 20000) }, (err, reply) => {
        if (err) resolve({ code: err.code, message: err.details });
        else resolve({ code: 0, message: '', answer: Buffer.from(reply).toString('base64') });
      });
  });
}

(async () => {
  const out = [];
  for (const c of input.calls) out.push(await call(c));
  console.log(JSON.stringify(out));
  client.close();
  process.exit(0);
})().catch((e) => { console.error(e.message || String(e)); process.exit(1); });
