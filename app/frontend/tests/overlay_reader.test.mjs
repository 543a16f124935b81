// The overlay as the page reads it: the classes of a node's points by byte range, and
// damaged overlays refused with a message instead of misread classes.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { OverlayError, openOverlay } from '../src/overlay_reader.js';

function overlay({ magic = 'PCOV', version = 1, header = { points: 6, classes: { 2: 4, 6: 2 } }, body = [2, 2, 6, 2, 6, 2], headerText } = {}) {
  const text = new TextEncoder().encode(headerText ?? JSON.stringify(header));
  const bytes = new Uint8Array(12 + text.length + body.length);
  bytes.set(new TextEncoder().encode(magic).slice(0, 4), 0);
  new DataView(bytes.buffer).setUint32(4, version, true);
  new DataView(bytes.buffer).setUint32(8, text.length, true);
  bytes.set(text, 12);
  bytes.set(body, 12 + text.length);
  return bytes.buffer;
}
const reader = (buffer) => async (begin, end) => buffer.slice(begin, end);

test('a node reads exactly its slice of the class array', async () => {
  const file = overlay();
  const o = await openOverlay(reader(file), file.byteLength);
  assert.deepEqual([...await o.read(2, 3)], [6, 2, 6]);
  assert.deepEqual(o.classes, { 2: 4, 6: 2 });
});

const DAMAGED = [
  ['wrong magic', { magic: 'PCSG' }, /形式が違います/],
  ['newer version', { version: 2 }, /版/],
  ['header not JSON', { headerText: '{"points":' }, /ヘッダーが読めません/],
  ['count larger than the file', { header: { points: 9 } }, /点数/],
  ['count smaller than the file', { header: { points: 5 } }, /点数/],
  ['negative count', { header: { points: -1 } }, /点数/],
];
for (const [name, parts, message] of DAMAGED) {
  test(`${name} is refused`, async () => {
    const file = overlay(parts);
    await assert.rejects(openOverlay(reader(file), file.byteLength), (e) => e instanceof OverlayError && message.test(e.message));
  });
}

test('a header length past the file is refused before it is read', async () => {
  const file = overlay();
  new DataView(file).setUint32(8, 2 ** 31, true);
  const headOnly = async (begin, end) => (begin < 12 ? file.slice(begin, end) : assert.fail(`read ${begin}-${end}`));
  await assert.rejects(openOverlay(headOnly, file.byteLength), OverlayError);
});
