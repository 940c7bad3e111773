// node's "ws" client side of the WebSocket echo benchmark.
//
//   node ws_bench_client.js <url> <small round trips> <1 MiB echoes>
//
// Against an echo server: round trips of 64 bytes with one in flight, then echoes of 1 MiB one at a
// time. Prints "rtt_per_s <n> mib_per_s <n>" and exits 0; exits 1 when an echo differs.
'use strict';
const { WebSocket } = require('ws');

const [url, smallText, bigText] = process.argv.slice(2);
const small = Number(smallText);
const big = Number(bigText);
const smallPayload = Buffer.alloc(64, 7);
const bigPayload = Buffer.alloc(1024 * 1024);
for (let i = 0; i < bigPayload.length; ++i) bigPayload[i] = (i * 131) & 0xff;

const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
let phase = 'small';
let count = 0;
let start = 0n;
let rttPerSecond = 0;

function seconds() { return Number(process.hrtime.bigint() - start) / 1e9; }

ws.on('open', () => {
  start = process.hrtime.bigint();
  ws.send(smallPayload, { binary: true });
});
ws.on('message', (data) => {
  const expected = phase === 'small' ? smallPayload : bigPayload;
  if (!Buffer.from(data).equals(expected)) {
    console.log('echo differs');
    process.exit(1);
  }
  ++count;
  if (phase === 'small') {
    if (count < small) return ws.send(smallPayload, { binary: true });
    rttPerSecond = small / seconds();
    phase = 'big';
    count = 0;
    start = process.hrtime.bigint();
    return ws.send(bigPayload, { binary: true });
  }
  if (count < big) return ws.send(bigPayload, { binary: true });
  console.log(`rtt_per_s ${rttPerSecond} mib_per_s ${big / seconds()}`);
  ws.close(1000);
});
ws.on('close', () => process.exit(0));
ws.on('error', (error) => { console.log(`error ${error.message}`); process.exit(1); });
