// A websocket client on the ws package, as a web terminal uses it: opens the websocket, runs a
// script of steps and prints one JSON line per event (every message received, a refused
// upgrade, the close).
//
//   node terminal_peer.js <ws-url> '<steps as JSON>' ['<headers as JSON>']
//
// Steps: {"send": value} sends the value as JSON text; {"wait": "text"} waits until the output
// received holds the text (the "data" of terminal messages, else the messages as they came); {"touch": "path"} creates a file, {"await": "path"} waits for one (so that a
// test can act in between); {"waitClose": true} waits for the server to close; {"close": true}
// closes ({"close": 4000} with that code).
const fs = require('fs');
const WebSocket = require('ws');

const [url, stepsText, headersText] = process.argv.slice(2);
const steps = JSON.parse(stepsText);
const headers = headersText ? JSON.parse(headersText) : {};
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');

let output = '';
let closed = false;
const waiters = [];
const wake = () => {
  for (const w of waiters.splice(0)) w();
};
const until = (ready, what) =>
  new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error('timed out waiting for ' + what)), 30000);
    const check = () => {
      if (ready()) {
        clearTimeout(deadline);
        resolve();
      } else {
        waiters.push(check);
      }
    };
    check();
  });

const ws = new WebSocket(url, { headers });
ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.on('data', (d) => (body += d));
  res.on('end', () => {
    print({ event: 'refused', status: res.statusCode, body });
    process.exit(0);
  });
});
ws.on('message', (data, isBinary) => {
  const text = data.toString();
  print({ event: 'message', binary: isBinary, data: text });
  let m;
  try {
    m = JSON.parse(text);
  } catch (e) {}
  output += m && m.operation === 'stdout' ? m.data : text;
  wake();
});
ws.on('close', (code) => {
  closed = true;
  print({ event: 'close', code });
  wake();
});
ws.on('error', (e) => {
  print({ event: 'error', message: e.message });
});

ws.on('open', async () => {
  print({ event: 'open' });
  const poll = setInterval(wake, 50);
  try {
    for (const step of steps) {
      if (step.send !== undefined) {
        if (!closed) ws.send(JSON.stringify(step.send));
      } else if (step.wait !== undefined) {
        await until(() => output.includes(step.wait), JSON.stringify(step.wait));
      } else if (step.touch !== undefined) {
        fs.writeFileSync(step.touch, '');
      } else if (step.await !== undefined) {
        await until(() => fs.existsSync(step.await), step.await);
      } else if (step.waitClose) {
        await until(() => closed, 'the close');
      } else if (step.close) {
        ws.close(typeof step.close === 'number' ? step.close : undefined);
        await until(() => closed, 'the close');
      }
    }
  } catch (e) {
    print({ event: 'failed', message: e.message });
    process.exitCode = 1;
  }
  clearInterval(poll);
  if (!closed) ws.terminate();
  setTimeout(() => process.exit(), 100);
});
