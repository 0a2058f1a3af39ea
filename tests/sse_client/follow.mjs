// A follower of the helper's GET /events that parses the stream with
// eventsource-parser (from the npm registry), rebuilds every service's
// settings from the events and checks what a client builds on:
//   - every event has a type, and its data begins with that type and a time;
//   - ids only grow, across reconnects too;
//   - the first event of a new stream is settings, and a resumed stream
//     starts with what was missed (a reset settings only when asked to
//     resume from an id the helper does not keep);
//   - a change never starts from a value the client was not shown;
//   - put, conflict and hold_ended come after the changes they name.
//
//   node follow.mjs SOCKET [LAST_EVENT_ID]
//
// It prints one line an event ("TYPE ID DATA"), and its own notes. SIGUSR1
// drops the connection, SIGUSR2 reconnects with the last id, and SIGTERM
// ends it: it compares what it rebuilt with GET /services (until they agree
// or 60 s pass), prints "done, N failures" and exits 1 on any failure.
import http from 'node:http';
import { isDeepStrictEqual } from 'node:util';
import { createParser } from 'eventsource-parser';

const socketPath = process.argv[2];
let lastId = process.argv[3] ?? null;
const services = new Map(); // name -> settings, without the name
const told = new Map(); // id -> data
let request = null;
let failures = 0;

function fail(message) {
  failures += 1;
  console.log(`FAIL ${message}`);
}

function get(path) {
  return new Promise((resolve, reject) => {
    http
      .get({ socketPath, path }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => resolve(JSON.parse(body)));
      })
      .on('error', reject);
  });
}

function listing(list) {
  const byName = new Map();
  for (const { name, ...settings } of list) byName.set(name, settings);
  return byName;
}

// The "changed" event with `id`, told before, by `by`, with `field` now `value`.
function expectChange(id, by, field, value, what) {
  const change = told.get(String(id));
  if (!change || change.type !== 'changed') return fail(`${what}: no earlier changed event ${id}`);
  if (change.by !== by) fail(`${what}: event ${id} is by ${change.by}, not ${by}`);
  if (!isDeepStrictEqual(change.new[field], value)) fail(`${what}: event ${id} set ${field} to another value`);
}

function handle(event, firstOfStream, resuming) {
  console.log(`${event.event} ${event.id ?? '-'} ${event.data}`);
  if (!event.event) return fail('an event without a type');
  const data = JSON.parse(event.data);
  if (data.type !== event.event) fail(`data of type ${data.type} in a ${event.event} event`);
  if (typeof data.time !== 'string') fail(`${event.event} without a time`);
  if (event.id !== undefined) {
    if (lastId !== null && /^[0-9]+$/.test(lastId) && BigInt(event.id) <= BigInt(lastId))
      fail(`id ${event.id} after ${lastId}`);
    lastId = event.id;
    told.set(event.id, data);
  } else if (!['resync', 'closing'].includes(event.event)) {
    fail(`${event.event} without an id`);
  }
  if (firstOfStream) {
    if (!resuming && event.event !== 'settings') fail(`a new stream began with ${event.event}`);
    if (resuming && event.event === 'settings' && !data.reset) fail('a resumed stream began with settings');
    console.log(`first of the stream: ${event.event}${data.reset ? ' (reset)' : ''}`);
  }
  switch (event.event) {
    case 'settings':
      services.clear();
      for (const [name, settings] of listing(data.services)) services.set(name, settings);
      break;
    case 'changed': {
      const settings = services.get(data.service);
      if (!settings) return fail(`a change of ${data.service}, never shown`);
      for (const field of data.fields) {
        if (!isDeepStrictEqual(settings[field], data.old[field]))
          fail(`${data.service} ${field} changed from a value never shown`);
        settings[field] = data.new[field];
      }
      break;
    }
    case 'added': {
      services.set(data.service, data.settings);
      break;
    }
    case 'removed':
      services.delete(data.service);
      break;
    case 'put':
      expectChange(data.put_back, 'helper', data.field, data.value, 'put');
      expectChange(data.undid, 'other', data.field, data.was, 'put');
      break;
    case 'conflict':
      expectChange(data.kept, 'other', data.field, data.value, 'conflict');
      break;
    case 'hold_ended':
      for (const id of data.put_back) {
        const change = told.get(String(id));
        if (!change || change.by !== 'helper') fail(`hold_ended: no earlier change of the helper's ${id}`);
      }
      break;
    case 'error':
      fail('an event named error, which EventSource takes for a failed connection');
      break;
  }
}

function connect() {
  const resuming = lastId !== null;
  const headers = { Accept: 'text/event-stream' };
  if (resuming) headers['Last-Event-ID'] = lastId;
  let first = true;
  request = http.get({ socketPath, path: '/events', headers }, (res) => {
    if (res.statusCode !== 200) fail(`GET /events: HTTP ${res.statusCode}`);
    res.setEncoding('utf8');
    const parser = createParser({
      onEvent(event) {
        handle(event, first, resuming);
        first = false;
      },
      onRetry(ms) {
        console.log(`retry ${ms}`);
      },
      onError(error) {
        fail(`the stream does not parse: ${error.message}`);
      },
    });
    res.on('data', (chunk) => parser.feed(chunk));
    res.on('error', () => {});
  });
  request.on('error', () => {});
}

async function finish() {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const now = listing((await get('/services')).services);
    if (isDeepStrictEqual(now, services)) {
      console.log('rebuilt: as GET /services');
      break;
    }
    if (Date.now() > deadline) {
      fail(`rebuilt ${JSON.stringify([...services])}, but GET /services has ${JSON.stringify([...now])}`);
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  console.log(`done, ${failures} failures`);
  process.exit(failures ? 1 : 0);
}

process.on('SIGUSR1', () => {
  request.destroy();
  console.log(`dropped after ${lastId}`);
});
process.on('SIGUSR2', () => {
  console.log(`resuming after ${lastId}`);
  // Between a drop and a reconnect nothing else keeps node running.
setInterval(() => {}, 1 << 30);
connect();
});
process.on('SIGTERM', () => {
  finish().catch((error) => {
    console.log(`FAIL ${error.message}`);
    process.exit(1);
  });
});
// Between a drop and a reconnect nothing else keeps node running.
setInterval(() => {}, 1 << 30);
connect();
