// The upload service the upload tests talk to: node with Debian's busboy, on 127.0.0.1.
//
//   node upload_server.js PORT STATE_DIR [CERT KEY]
//
// PORT 0 lets the system choose; the port is then named in STATE_DIR/port once the service listens.
//
// It speaks the multipart upload protocol (POST <base>/upload/init, PUT /upload/parts,
// POST <base>/upload/complete, POST <base>/upload/abort), takes the single form POST of a simple
// upload on any other path and a raw "PUT /files/<name>", streams every body to a file under
// STATE_DIR and checks what a real service would: "Vorl-File-Size" and "Vorl-File-SHA1" of a part,
// the form fields, the upload id, the init's length and digest at complete. Routes under "/third/"
// are kept for the other engine's variant (the init answers "part_size" there; parts may name their
// bytes with Content-Range; a single POST may carry "Vorl-File-SHA256", checked when present).
// The other engine's variant: "/third/" routes take a "business" query; their init answers
// "part_size" (5 MiB, or a fault's `value`), parts name their bytes with Content-Range (the part
// number is the first byte over the part size), and complete carries "partCount" and the whole
// file's "Vorl-File-SHA1" instead of ETags.
//
// Control (never faulted): GET /_ctl/state answers every request seen (method, url, headers,
// fields, file parts with size and SHA-256) and the stored files; POST /_ctl/fault adds a fault
// {kind, count, skip, part, action, status, body, after, rate, value, valueHex}; POST
// /_ctl/clearfaults forgets the faults not used up; POST /_ctl/reset forgets both. A service started
// again on the same STATE_DIR carries on with its uploads and record.
// kind: "simple", "raw", "init", "part", "complete", "abort" or "any". action: "status" (answer
// `status` with `body` after reading the request), "reset" (reset the connection after `after`
// body bytes), "stall" (stop reading after `after` bytes), "noanswer" (read all, never answer),
// "slow" (read at `rate` bytes/s), "badetag" (a part answer with an unusable etag), "wrongetag" (a
// usable etag that is not the part's: the complete is refused with 400), "uploadid" and
// "path" (the init answers `value` as its upload id or path), "partsize" (a "/third/" init answers
// `value` as its part size), "etag" (a part answer with `value` as its etag, "" for none), "trust"
// (complete checks the parts' sizes only, without reading the file again: for benchmarks).
// A fault with `part` applies only to that part number; one with `skip` lets that many matching
// requests pass first; `valueHex` gives `value` as bytes.
'use strict';

const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const busboy = require('busboy');
const { Transform } = require('stream');

const port = Number(process.argv[2]);
const stateDir = process.argv[3];
const tls = process.argv.length > 5;
fs.mkdirSync(stateDir, { recursive: true });

let requests = [];
let faults = [];
let uploads = {};  // upload id -> {length, digest, fileName, parts: {n: {file, size, etag}}, path, metadata}
let counter = 0;

// A service started again on the same folder carries on with the uploads (and the record) it had.
try {
  const saved = JSON.parse(fs.readFileSync(path.join(stateDir, 'state.json')));
  requests = saved.requests || [];
  uploads = saved.uploads || {};
  counter = requests.reduce((n, r) => Math.max(n, r.n || 0), 0);
} catch (e) {
  // no earlier state
}

// Written over in place and cut after: the record only grows, so no block is freed (a file
// truncated to zero first gives its blocks back on every request, and on a mount with online
// discard each such call waits for the device).
function saveState() {
  const text = Buffer.from(JSON.stringify({ requests, uploads }));
  const fd = fs.openSync(path.join(stateDir, 'state.json'), fs.constants.O_WRONLY | fs.constants.O_CREAT, 0o600);
  try {
    fs.writeSync(fd, text, 0, text.length, 0);
    fs.ftruncateSync(fd, text.length);
  } finally {
    fs.closeSync(fd);
  }
}

function kindOf(req, url) {
  if (url.pathname.startsWith('/_ctl/')) return 'ctl';
  if (req.method === 'PUT' && url.pathname.startsWith('/files/')) return 'raw';
  if (url.pathname.endsWith('/upload/init')) return 'init';
  if (url.pathname.endsWith('/upload/parts')) return 'part';
  if (url.pathname.endsWith('/upload/complete')) return 'complete';
  if (url.pathname.endsWith('/upload/abort')) return 'abort';
  return 'simple';
}

// A fault's `value`, or the UTF-8 text of its `valueHex` (bytes JSON control texts cannot carry).
function faultValue(fault) {
  return fault.valueHex !== undefined ? Buffer.from(fault.valueHex, 'hex').toString('utf8') : fault.value;
}

// The first fault for this kind of request (and part, when the fault names one); a fault with
// `skip` lets that many such requests pass first.
function takeFault(kind, part) {
  for (const f of faults) {
    if ((f.kind !== kind && f.kind !== 'any') || f.count <= 0) continue;
    if (f.part !== undefined && f.part !== part) continue;
    if (f.skip > 0) {
      f.skip -= 1;
      continue;
    }
    f.count -= 1;
    return f;
  }
  return null;
}

function answer(res, status, body, headers) {
  const text = body === undefined || body === null ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, Object.assign({ 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) },
                                      headers || {}));
  res.end(text);
}

// Reads the body into memory (control requests are small), applying the fault's reading rules.
function readAll(body, cb) {
  const chunks = [];
  body.on('data', (c) => chunks.push(c));
  body.on('end', () => cb(Buffer.concat(chunks)));
}

// The request body as the handlers read it: the request itself, or a stream between it and them
// that carries out the reading faults (back-pressure reaches the socket, so a stalled or slow
// reader holds the client's sends). Behind such a fault the request's record counts the body bytes
// taken so far ("received"), so a test can act at a known point of a paced body.
function bodyOf(req, fault, entry) {
  if (!fault || !['reset', 'stall', 'slow'].includes(fault.action)) return req;
  const after = fault.after || 0;
  const rate = Math.max(fault.rate || 1024, 1);
  let seen = 0;
  if (fault.action === 'reset' && after === 0) {
    req.socket.resetAndDestroy();
    return req;
  }
  const gate = new Transform({
    transform(chunk, encoding, done) {
      seen += chunk.length;
      entry.received = seen;
      if (fault.action === 'slow') {
        setTimeout(() => done(null, chunk), Math.ceil((chunk.length * 1000) / rate));
      } else if (seen < after) {
        done(null, chunk);
      } else if (fault.action === 'reset') {
        req.socket.resetAndDestroy();
      }
      // stall: this chunk is never taken, so nothing more is read from the socket
    },
  });
  req.pipe(gate);
  // What the handlers need of the request beside its bytes.
  gate.headers = req.headers;
  return gate;
}

// A part's number as its request names it: the query's partNumber, else its Content-Range's first
// byte over the upload's part size (undefined when neither says).
function partNumberOf(req, url) {
  const named = Number(url.searchParams.get('partNumber'));
  if (named > 0) return named;
  const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(req.headers['content-range'] || '');
  const upload = uploads[url.searchParams.get('uploadid')];
  if (range && upload && upload.partSize > 0) return Math.floor(Number(range[1]) / upload.partSize) + 1;
  return undefined;
}

function record(req, url, kind) {
  const entry = { n: ++counter, kind, method: req.method, url: req.url, headers: req.headers, fields: {}, files: [],
                  port: req.socket.remotePort };
  requests.push(entry);
  return entry;
}

// Streams the multipart form to files; calls back with the fields and files.
function readForm(req, body, entry, cb) {
  let bb;
  try {
    bb = busboy({ headers: req.headers, limits: { fieldSize: 1 << 20 } });
  } catch (e) {
    cb(new Error('not a form: ' + e.message));
    return;
  }
  const pending = [];
  bb.on('field', (name, value) => { entry.fields[name] = value; });
  bb.on('file', (name, stream, info) => {
    const file = path.join(stateDir, 'body-' + entry.n + '-' + entry.files.length);
    const out = fs.createWriteStream(file);
    const sha256 = crypto.createHash('sha256');
    const sha1 = crypto.createHash('sha1');
    let size = 0;
    const item = { name, filename: info.filename, contentType: info.mimeType, file };
    entry.files.push(item);
    pending.push(new Promise((resolve) => {
      stream.on('data', (c) => { size += c.length; sha256.update(c); sha1.update(c); });
      stream.pipe(out);
      out.on('finish', () => {
        item.size = size;
        item.sha256 = sha256.digest('hex');
        item.sha1 = sha1.digest('base64');
        resolve();
      });
    }));
  });
  bb.on('close', () => Promise.all(pending).then(() => cb(null)));
  bb.on('error', (e) => cb(e));
  body.pipe(bb);
}

function finish(res, fault, status, body, headers) {
  if (fault && fault.action === 'noanswer') return;  // read, never answered
  if (fault && fault.action === 'status') {
    answer(res, fault.status, fault.body);
    return;
  }
  answer(res, status, body, headers);
}

function handleControl(req, res, url) {
  if (req.method === 'GET' && url.pathname === '/_ctl/state') {
    answer(res, 200, { requests, uploads, faults });
    return;
  }
  readAll(req, (body) => {
    if (url.pathname === '/_ctl/fault') {
      const fault = JSON.parse(body.toString() || '{}');
      fault.count = fault.count === undefined ? 1 : fault.count;
      faults.push(fault);
      answer(res, 200, { ok: true });
    } else if (url.pathname === '/_ctl/clearfaults') {
      faults = [];
      answer(res, 200, { ok: true });
    } else if (url.pathname === '/_ctl/reset') {
      requests = [];
      faults = [];
      uploads = {};
      saveState();
      answer(res, 200, { ok: true });
    } else {
      answer(res, 404, { code: 404, message: 'no such control' });
    }
  });
}

function serverError(res, fault, status, code, message) {
  finish(res, fault, status, { code, message });
}

function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const kind = kindOf(req, url);
  if (kind === 'ctl') {
    handleControl(req, res, url);
    return;
  }
  const entry = record(req, url, kind);
  const third = url.pathname.startsWith('/third/');
  if (kind === 'part') entry.part = partNumberOf(req, url);
  const fault = takeFault(kind, entry.part);
  if (fault) entry.fault = fault.action;
  const body = bodyOf(req, fault, entry);

  if (kind === 'raw') {
    const file = path.join(stateDir, 'raw-' + path.basename(url.pathname));
    const out = fs.createWriteStream(file);
    const sha256 = crypto.createHash('sha256');
    let size = 0;
    body.on('data', (c) => { size += c.length; sha256.update(c); });
    body.pipe(out);
    out.on('finish', () => {
      entry.files.push({ name: 'raw', size, sha256: sha256.digest('hex'), file });
      saveState();
      finish(res, fault, 201, { size });
    });
    return;
  }

  if (kind === 'simple' || kind === 'part') {
    readForm(req, body, entry, (err) => {
      saveState();
      if (err) {
        serverError(res, fault, 400, 4000, 'bad form: ' + err.message);
        return;
      }
      if (kind === 'simple') {
        const source = entry.files.find((f) => f.name === 'source');
        if (!source) {
          serverError(res, fault, 400, 4001, 'no source part');
          return;
        }
        // The other engine's single POST announces the whole file's digest.
        const announced = req.headers['vorl-file-sha256'];
        if (announced !== undefined && announced !== source.sha256) {
          serverError(res, fault, 400, 4007, 'Vorl-File-SHA256 does not match the source');
          return;
        }
        finish(res, fault, 200, { ok: true, size: source.size, sha256: source.sha256, fields: entry.fields },
               { 'X-Upload-Served': 'simple' });
        return;
      }
      const id = url.searchParams.get('uploadid');
      const upload = uploads[id];
      if (!upload || upload.aborted) {
        serverError(res, fault, 404, 4040, 'no such upload');
        return;
      }
      const content = entry.files.find((f) => f.name === 'partContent');
      // The other engine's parts name their bytes with Content-Range instead of a number.
      const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(req.headers['content-range'] || '');
      if (range) entry.range = { first: Number(range[1]), last: Number(range[2]), total: Number(range[3]) };
      const number = partNumberOf(req, url) || Number(entry.fields.partnumber) || 0;
      entry.part = number;
      if (!content || !(number > 0)) {
        serverError(res, fault, 400, 4002, 'no part content or number');
        return;
      }
      if (range) {
        if (entry.range.last - entry.range.first + 1 !== content.size || entry.range.total !== upload.length) {
          serverError(res, fault, 400, 4008, 'Content-Range does not match the part');
          return;
        }
      } else if (String(content.size) !== req.headers['vorl-file-size']) {
        serverError(res, fault, 400, 4003, 'Vorl-File-Size does not match the part');
        return;
      }
      if (req.headers['vorl-file-sha1'] !== undefined && req.headers['vorl-file-sha1'] !== content.sha1) {
        serverError(res, fault, 400, 4004, 'Vorl-File-SHA1 does not match the part');
        return;
      }
      const etag = content.sha256.slice(0, 32);
      upload.parts[number] = { file: content.file, size: content.size, etag };
      saveState();
      // badetag: an etag no client may use; wrongetag: a usable one that is not the part's; etag:
      // the fault's value ("" sends none).
      let sent = etag;
      if (fault && fault.action === 'badetag') sent = 'e'.repeat(4096);
      if (fault && fault.action === 'wrongetag') sent = 'f'.repeat(32);
      if (fault && fault.action === 'etag') sent = fault.value;
      const tagFault = fault && ['badetag', 'wrongetag', 'etag'].includes(fault.action);
      finish(res, tagFault ? null : fault, 200, { ok: true }, sent === '' || third ? {} : { 'x-qx-etag': sent });
    });
    return;
  }

  readAll(body, (text) => {
    let json = {};
    try {
      json = text.length > 0 ? JSON.parse(text.toString()) : {};
    } catch (e) {
      serverError(res, fault, 400, 4005, 'bad JSON');
      return;
    }
    entry.body = json;
    const id = url.searchParams.get('uploadid');
    if (kind === 'init') {
      if (typeof json.fileName !== 'string' || typeof json.length !== 'number' || json.length <= 0) {
        serverError(res, fault, 400, 4006, 'fileName and length are required');
        return;
      }
      let uploadId = crypto.randomBytes(12).toString('hex');
      let serverPath = '/store/' + uploadId + '/' + json.fileName;
      if (fault && fault.action === 'uploadid') uploadId = faultValue(fault);
      if (fault && fault.action === 'path') serverPath = faultValue(fault);
      const partSize = third ? (fault && fault.action === 'partsize' ? fault.value : 5242880) : 0;
      uploads[uploadId] = { length: json.length, digest: json.digest || '', fileName: json.fileName, parts: {},
                            path: serverPath, metadata: 'meta-' + uploadId.slice(0, 8), partSize,
                            third, business: url.searchParams.get('business') };
      saveState();
      const reply = { uploadid: uploadId, path: serverPath, metadata: uploads[uploadId].metadata, expires_at: 'never' };
      if (third) reply.part_size = partSize;
      const answered = fault && ['uploadid', 'path', 'partsize'].includes(fault.action) ? null : fault;
      finish(res, answered, 200, reply);
    } else if (kind === 'complete') {
      const upload = uploads[id];
      if (!upload || upload.aborted) {
        serverError(res, fault, 404, 4041, 'no such upload');
        return;
      }
      const numbers = Object.keys(upload.parts).map(Number).sort((a, b) => a - b);
      if (third) {
        if (Number(url.searchParams.get('partCount')) !== numbers.length) {
          serverError(res, fault, 409, 4092, 'partCount does not match the parts');
          return;
        }
      } else {
        const etags = json.etags || {};
        for (const n of numbers) {
          if (etags[String(n)] !== upload.parts[n].etag) {
            serverError(res, fault, 400, 4090, 'etag of part ' + n + ' does not match');
            return;
          }
        }
      }
      if (fault && fault.action === 'trust') {
        // A benchmark's peer: the parts' own digests were checked as they came; no second pass.
        let total = 0;
        for (const n of numbers) total += upload.parts[n].size;
        upload.complete = { size: total, trusted: true };
        saveState();
        answer(res, total === upload.length ? 200 : 409, { ok: total === upload.length, size: total },
               { 'X-Upload-Served': 'complete' });
        return;
      }
      // The parts in order make the file: its size and digests, read once, nothing written.
      const sha256Hash = crypto.createHash('sha256');
      const sha1Hash = crypto.createHash('sha1');
      let size = 0;
      const readParts = (i, done) => {
        if (i === numbers.length) {
          done();
          return;
        }
        const stream = fs.createReadStream(upload.parts[numbers[i]].file);
        stream.on('data', (c) => { size += c.length; sha256Hash.update(c); sha1Hash.update(c); });
        stream.on('end', () => readParts(i + 1, done));
      };
      readParts(0, () => {
        const sha256 = sha256Hash.digest('hex');
        const sha1 = sha1Hash.digest('base64');
        const announced = req.headers['vorl-file-sha1'];
        if (size !== upload.length || (upload.digest && upload.digest !== sha256) ||
            (announced !== undefined && announced !== sha1)) {
          serverError(res, fault, 409, 4091, 'the parts do not make the announced file');
          return;
        }
        upload.complete = { size, sha256 };
        saveState();
        finish(res, fault, 200, { ok: true, size, sha256 }, { 'X-Upload-Served': 'complete' });
      });
    } else if (kind === 'abort') {
      if (uploads[id]) uploads[id].aborted = true;
      saveState();
      finish(res, fault, 200, { ok: true });
    }
  });
}

const server = tls
  ? https.createServer({ cert: fs.readFileSync(process.argv[4]), key: fs.readFileSync(process.argv[5]) }, handle)
  : http.createServer(handle);
server.keepAliveTimeout = 60000;
server.requestTimeout = 0;
// Port 0: the system chooses; the port is named in "port" under the state folder once listening
// (written aside and renamed, so a reader never sees half of it).
server.listen(port, '127.0.0.1', () => {
  const file = path.join(stateDir, 'port');
  fs.writeFileSync(file + '.tmp', String(server.address().port));
  fs.renameSync(file + '.tmp', file);
});
