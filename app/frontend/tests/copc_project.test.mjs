// The points and the overlay of an open_project reply as the page opens them: a stored
// overlay is read by range in the bundle; a compressed one, whose range holds compressed
// bytes, is extracted first and read from the extracted file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateRawSync } from 'node:zlib';

import { openCopc } from '../src/copc_project.js';
import { sampleBytes, samplesMissing } from './sample_data.mjs';

const POINTS = 1065;

function overlayFile(points) {
  const header = new TextEncoder().encode(JSON.stringify({ points, classes: { 6: points } }));
  const bytes = new Uint8Array(12 + header.length + points).fill(6);
  bytes.set(new TextEncoder().encode('PCOV'), 0);
  new DataView(bytes.buffer).setUint32(4, 1, true);
  new DataView(bytes.buffer).setUint32(8, header.length, true);
  bytes.set(header, 12);
  return bytes;
}

for (const compressed of [false, true]) {
  const name = `a ${compressed ? 'compressed' : 'stored'} overlay beside a stored COPC opens with its classes`;
  test(name, { skip: samplesMissing('las/simple.copc.laz') }, async () => {
    const copc = new Uint8Array(sampleBytes('las/simple.copc.laz'));
    const overlay = overlayFile(POINTS);
    const member = compressed ? new Uint8Array(deflateRawSync(overlay)) : overlay;
    const bundle = new Uint8Array(copc.length + member.length);
    bundle.set(copc, 0);
    bundle.set(member, copc.length);
    const files = { '/p.pcproj': bundle };
    const calls = [];
    const transport = async (name, args) => {
      calls.push(name);
      if (name === 'extract_project_overlay') {
        files['/cache/overlay.ovl'] = overlay;
        return '/cache/overlay.ovl';
      }
      assert.equal(name, 'read_range');
      const bytes = files[args.path];
      return bytes.slice(args.begin, Math.min(args.end, bytes.length)).buffer;
    };
    const reply = {
      project: {},
      source: { kind: 'range', path: '/p.pcproj', offset: 0, length: copc.length },
      overlay: { offset: copc.length, length: overlay.length, ...(compressed ? { compressed: true } : {}) },
      seg: null,
    };
    const opened = await openCopc(reply, '/p.pcproj', transport);
    assert.equal(opened.warning, null);
    assert.equal(opened.overlay.points, POINTS);
    assert.deepEqual([...await opened.overlay.read(0, 3)], [6, 6, 6]);
    assert.equal(calls.includes('extract_project_overlay'), compressed);
  });
}
