// The page's side of the bridge: how each answer the program sends becomes a value or
// a rejection, and what each call posts.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { call, shell } from '../src/bridge.js';

function answering(status, type, body) {
  const posted = [];
  globalThis.fetch = async (url, init) => {
    posted.push({ url, ...init });
    return new Response(body, { status, headers: { 'Content-Type': type } });
  };
  return posted;
}

const REPLIES = [
  { name: 'JSON value', status: 200, type: 'application/json', body: '{"availMb":10}', value: { availMb: 10 } },
  { name: 'JSON string', status: 200, type: 'application/json', body: '"C:/x/data.copc.laz"', value: 'C:/x/data.copc.laz' },
  { name: 'null', status: 200, type: 'application/json', body: 'null', value: null },
];

for (const reply of REPLIES) {
  test(`a ${reply.name} reply resolves to its value`, async () => {
    answering(reply.status, reply.type, reply.body);
    assert.deepEqual(await call('any', {}), reply.value);
  });
}

test('a bytes reply resolves to an ArrayBuffer of exactly those bytes', async () => {
  answering(200, 'application/octet-stream', new Uint8Array([76, 65, 83, 70, 0]));
  const bytes = await call('read_range', { path: 'p', begin: 0, end: 5 });
  assert.ok(bytes instanceof ArrayBuffer);
  assert.deepEqual([...new Uint8Array(bytes)], [76, 65, 83, 70, 0]);
});

test('a bytes payload that happens to be JSON text stays bytes', async () => {
  answering(200, 'application/octet-stream', '{"a":1}');
  assert.ok((await call('read_range', {})) instanceof ArrayBuffer);
});

test('an error reply rejects with the error text itself', async () => {
  answering(400, 'application/json', '"Command nope not found"');
  await assert.rejects(call('nope'), (error) => error === 'Command nope not found');
});

test('a call posts its arguments as JSON to the command route, escaping the name', async () => {
  const posted = answering(200, 'application/json', 'null');
  await call('read_range', { path: 'a b', begin: 1, end: 2 });
  await call('cancel_job');
  await call('read range/../x');
  assert.equal(posted[0].url, '/ipc/cmd/read_range');
  assert.equal(posted[0].method, 'POST');
  assert.deepEqual(JSON.parse(posted[0].body), { path: 'a b', begin: 1, end: 2 });
  assert.deepEqual(JSON.parse(posted[1].body), {});
  assert.equal(posted[2].url, '/ipc/cmd/read%20range%2F..%2Fx');
});

test('shell operations go to their own route', async () => {
  const posted = answering(200, 'application/json', '"Lumivex"');
  assert.equal(await shell('app.name'), 'Lumivex');
  assert.equal(posted[0].url, '/ipc/shell/app.name');
});

const HANDOFF = 'application/vnd.lumivex.bytes-handoff+json';

test('a handed-over bytes reply is taken by its id', async () => {
  answering(200, HANDOFF, '{"id":7,"length":3}');
  const asked = [];
  globalThis.__lumivexTakeBytes = (id, resolve) => { asked.push(id); resolve(new Uint8Array([1, 2, 3]).buffer); };
  try {
    const bytes = await call('read_range', {});
    assert.deepEqual([...new Uint8Array(bytes)], [1, 2, 3]);
    assert.deepEqual(asked, [7]);
  } finally {
    delete globalThis.__lumivexTakeBytes;
  }
});

test('a hand-over of the wrong length rejects', async () => {
  answering(200, HANDOFF, '{"id":8,"length":4}');
  globalThis.__lumivexTakeBytes = (id, resolve) => resolve(new Uint8Array(3).buffer);
  try {
    await assert.rejects(call('read_range', {}), (error) => /3 of 4 bytes/.test(error));
  } finally {
    delete globalThis.__lumivexTakeBytes;
  }
});

test('a hand-over without the taker rejects instead of hanging', async () => {
  answering(200, HANDOFF, '{"id":9,"length":4}');
  await assert.rejects(call('read_range', {}), (error) => /not available/.test(error));
});

test('a hand-over the page process does not hold rejects', async () => {
  answering(200, HANDOFF, '{"id":10,"length":4}');
  globalThis.__lumivexTakeBytes = (id, resolve) => resolve(null);
  try {
    await assert.rejects(call('read_range', {}), (error) => /not held/.test(error));
  } finally {
    delete globalThis.__lumivexTakeBytes;
  }
});
