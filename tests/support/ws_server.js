// A WebSocket server on node's "ws" package for the transport tests and the echo benchmark.
//
//   node ws_server.js <port> [<cert-chain.pem> <key.pem>]
//
// Listens on 127.0.0.1 (TLS when given a certificate). What a connection gets depends on its path:
//   /echo          every message comes back as it came (text as text, binary as binary)
//   /close/<code>  the server closes at once with <code> and the reason "bye"
//   /drop          the server drops the TCP connection without a close frame
//   /hold          nothing
// Each close the server sees is printed as "closed <code> <reason>" (1006: no close frame came).
// With WS_HOLD_READS_UNTIL=<file> in the environment (plain only), no byte of a connection is read
// until that file exists: a client's write then meets a full socket for certain.
'use strict';
const fs = require('fs');
const http = require('http');
const net = require('net');
const https = require('https');
const { WebSocketServer } = require('ws');

const [port, cert, key] = process.argv.slice(2);
const server = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
                    : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 256 * 1024 * 1024, perMessageDeflate: false });

wss.on('connection', (ws, request) => {
  const path = request.url;
  ws.on('close', (code, reason) => console.log(`closed ${code} ${reason.toString()}`));
  ws.on('error', (error) => console.log(`error ${error.message}`));
  if (path === '/echo') {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  } else if (path.startsWith('/close/')) {
    ws.close(Number(path.substring(7)), 'bye');
  } else if (path === '/drop') {
    ws.terminate();
  }
});
const holdFile = process.env.WS_HOLD_READS_UNTIL;
if (holdFile && !cert) {
  const gate = net.createServer({ pauseOnConnect: true }, (socket) => {
    const timer = setInterval(() => {
      if (socket.destroyed) {
        clearInterval(timer);
      } else if (fs.existsSync(holdFile)) {
        clearInterval(timer);
        server.emit('connection', socket);
        socket.resume();
      }
    }, 10);
  });
  gate.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port} (reads held)`));
} else {
  server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${port}`));
}
process.on('SIGTERM', () => process.exit(0));
