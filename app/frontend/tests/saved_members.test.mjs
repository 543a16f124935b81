// After a save, the page reads every member from where it now lies: the page's own
// modules (open, save) against the program's real commands, on a bundle re-zipped by
// another tool (the COPC stored but not at the program's offset, the overlay and the
// segment file deflated, the project document without padding).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateRawSync } from 'node:zlib';

import { call } from '../src/bridge.js';
import { openCopc } from '../src/copc_project.js';
import { overlayAt } from '../src/overlay_reader.js';
import { writeProject } from '../src/project_save.js';
import { segmentsAt } from '../src/segment_file.js';
import { CLI_MISSING, answerWithCommands } from './real_commands.mjs';
import { sampleBytes, samplesMissing } from './sample_data.mjs';

const POINTS = 1065;

// A per-point file: magic, version 1, the JSON header's length, the header, the values.
function perPointFile(magic, values) {
  const header = Buffer.from(JSON.stringify({ points: POINTS }));
  const prefix = Buffer.alloc(12);
  prefix.write(magic, 0, 'latin1');
  prefix.writeUInt32LE(1, 4);
  prefix.writeUInt32LE(header.length, 8);
  return Buffer.concat([prefix, header, values]);
}
const overlayOf = (code) => perPointFile('PCOV', Buffer.alloc(POINTS, code));
const segmentOf = (piece) => perPointFile('PCSG', Buffer.from(Uint32Array.from({ length: POINTS }, (_, i) => piece(i)).buffer));

// A ZIP as another tool writes it: members stored or deflated, no padding, no ZIP64.
function zip(members) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const { name, data, deflate = false } of members) {
    const body = deflate ? deflateRawSync(data) : data;
    const method = deflate ? 8 : 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc32(data), 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(Buffer.byteLength(name), 26);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt16LE(method, 10);
    entry.writeUInt32LE(crc32(data), 16);
    entry.writeUInt32LE(body.length, 20);
    entry.writeUInt32LE(data.length, 24);
    entry.writeUInt16LE(Buffer.byteLength(name), 28);
    entry.writeUInt32LE(offset, 42);
    locals.push(local, Buffer.from(name), body);
    central.push(entry, Buffer.from(name));
    offset += 30 + Buffer.byteLength(name) + body.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const asText = (bytes) => Buffer.from(bytes).toString('latin1');
const fileSource = (path) => ({ path, offset: 0, length: null });

describe('members read after a save', { skip: CLI_MISSING || samplesMissing('las/simple.copc.laz') }, () => {
  let folder;
  before(() => {
    folder = mkdtempSync(join(tmpdir(), 'lumivex-members-'));
    answerWithCommands(folder);
  });
  after(() => rmSync(folder, { recursive: true, force: true }));

  // The re-zipped project opened as the page opens it, its pieces prepared from the
  // member: {flows, copies}, copies being the cache files the reads start from.
  async function opened(name) {
    const path = join(folder, name);
    writeFileSync(path, zip([
      { name: 'data.copc.laz', data: Buffer.from(sampleBytes('las/simple.copc.laz')) },
      { name: 'project.json', data: Buffer.from(JSON.stringify({ classes: {}, editLog: [] })) },
      { name: 'overlay.ovl', data: overlayOf(6), deflate: true },
      { name: 'segment.seg', data: segmentOf((i) => i % 3), deflate: true },
    ]));
    const reply = await call('open_project', { path });
    const copc = await openCopc(reply, path);
    const session = { path, project: reply.project, reply, copc, overlay: copc.overlay, readOnly: false };
    session.segments = await segmentsAt(fileSource(await call('extract_project_seg', { path })), POINTS);
    assert.deepEqual([...await session.overlay.read(0, 3)], [6, 6, 6]);
    // A document past the room the re-zipped bundle gives it: a save rebuilds the bundle.
    const flows = { session, projectDocument: () => ({ ...session.project, view: { note: 'x'.repeat(4096) } }), onOverlaySaved() {} };
    return { flows, copies: [session.overlay.source.path, session.segments.source.path] };
  }

  // Every read after the save comes from the bundle as the program now describes it.
  async function readsFollow(s, copies, classes) {
    for (const copy of copies) rmSync(copy, { force: true });
    const now = await call('open_project', { path: s.path });
    assert.equal(asText(await s.copc.readRange(0, 4)), 'LASF');
    assert.equal(s.copc.source.offset, now.source.offset);
    assert.deepEqual(s.overlay.source, { path: s.path, offset: now.overlay.offset, length: now.overlay.length });
    assert.deepEqual([...await s.overlay.read(POINTS - 3, 3)], [classes, classes, classes]);
    assert.equal(s.copc.overlay, s.overlay);
    assert.deepEqual([...await s.segments.read(4, 3)], [1, 2, 0]);
    assert.deepEqual(s.reply.seg, { offset: now.seg.offset, length: now.seg.length });
  }

  test('a document save that rebuilds the bundle', async () => {
    const { flows, copies } = await opened('edit.pcproj');
    const reply = await writeProject(flows);
    assert.equal(reply.fast, false);
    await readsFollow(flows.session, copies, 6);
  });

  // A rebuilt bundle whose folder could not be synced after its rename is saved, and says
  // so: the page takes its reply as a save's (here the program's reply, with the warning the
  // program then adds), and reads the members where they now lie.
  test('a rebuilding save whose folder could not be synced', async () => {
    const { flows, copies } = await opened('unsynced.pcproj');
    const answer = globalThis.fetch;
    const warning = '「unsynced.pcproj」を保存しましたが、フォルダーの変更をディスクに書き込めませんでした';
    globalThis.fetch = async (url, init) => {
      const reply = await answer(url, init);
      if (!url.endsWith('/save_project_edit') || !reply.ok) return reply;
      return new Response(JSON.stringify({ ...await reply.json(), warning }), { status: 200, headers: { 'Content-Type': 'application/json' } });
    };
    let reply;
    try {
      reply = await writeProject(flows);
    } finally {
      globalThis.fetch = answer;
    }
    assert.equal(reply.warning, warning);
    assert.equal(reply.fast, false);
    await readsFollow(flows.session, copies, 6);
  });

  // The save's own reply tells where the members lie: a project that cannot be opened
  // again just then (another program holding it, say) does not fail a save that succeeded.
  test('a save with a processing result, whose overlay then is the project\'s', async () => {
    const { flows, copies } = await opened('run.pcproj');
    const s = flows.session;
    const run = join(folder, 'run.ovl');
    writeFileSync(run, overlayOf(2));
    s.overlayFile = run;
    s.overlay = await overlayAt(fileSource(run));
    const answer = globalThis.fetch;
    const asked = [];
    globalThis.fetch = (url, init) => {
      const name = decodeURIComponent(url.slice(url.lastIndexOf('/') + 1));
      asked.push(name);
      if (name !== 'open_project') return answer(url, init);
      return new Response(JSON.stringify('open failed: 共有違反'), { status: 400, headers: { 'Content-Type': 'application/json' } });
    };
    try {
      const reply = await writeProject(flows);
      assert.equal(reply.ok, true);
    } finally {
      globalThis.fetch = answer;
    }
    assert.ok(asked.includes('save_project_with_overlay') && !asked.includes('open_project'), asked.join(', '));
    await readsFollow(s, [...copies, run], 2);
  });
});
