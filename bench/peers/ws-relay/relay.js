'use strict';

// The relay most people would write with ws, run beside Halvetra in the
// benchmark. It stays plain on purpose: no batching, no per-message logging.
//
// Usage: node relay.js PORT [HOST]

const { WebSocketServer, WebSocket } = require('ws');

const port = Number.parseInt(process.argv[2], 10);
const host = process.argv[3] || '127.0.0.1';
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error('usage: node relay.js PORT [HOST]');
  process.exit(2);
}

const wss = new WebSocketServer({ host, port, perMessageDeflate: false });

function isRelayMessage(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return false;
  }
  return typeof msg === 'object' && msg !== null && !Array.isArray(msg) &&
      typeof msg.type === 'string';
}

wss.on('connection', (ws) => {
  // A peer's socket or protocol error only ends that peer; without a
  // listener the emitter would throw and take the whole relay down.
  ws.on('error', () => {});

  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    if (!isRelayMessage(text)) return;
    for (const client of wss.clients) {
      if (client !== ws && client.readyState === WebSocket.OPEN) {
        client.send(text);
      }
    }
  });
});

wss.on('listening', () => {
  // Port 0 asks the kernel for one, so print the port actually bound.
  console.log(`listening on ${host}:${wss.address().port}`);
});

wss.on('error', (err) => {
  console.error(`relay: ${err.message}`);
  process.exit(1);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(0));
}
