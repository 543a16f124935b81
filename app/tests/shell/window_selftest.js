// Runs inside the real window (injected by the test hook) and reports what it saw:
// the window, the document's first state, every asset with its type, WASM compiled and
// instantiated while streaming, laz-perf decoding a COPC chunk in the worker, a bridge
// round trip for each reply kind, a refused shell operation, and a close request that
// the page hears before the window goes. The driver prepends
// `const LUMIVEX_TEST = {copc, bundle, large, largeBegin, largeEnd}` and checks the report.
import { call, onShellEvent, shell } from '../../frontend/src/bridge.js';
import { DECODE, WorkerClient } from '../../frontend/src/worker_protocol.js';
import { $, WAIT_MS, hook as post, pageStarted, sleep, stepper, until, visible } from './page_driver.js';

async function outcome(promise) {
  try {
    const value = await promise;
    if (value instanceof ArrayBuffer) return { ok: true, kind: 'bytes', length: value.byteLength };
    return { ok: true, kind: value === null ? 'null' : typeof value, value };
  } catch (error) {
    return { ok: false, kind: typeof error, error: String(error?.message ?? error) };
  }
}

async function pageReady() {
  if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r, { once: true }));
  await pageStarted();
  // The guide greets the first start; the user closes it.
  guideAtFirstStart = visible('guide');
  $('guideok').click();
}

let guideAtFirstStart = false;

async function documentState() {
  const state = {
    title: document.title,
    inner: [window.innerWidth, window.innerHeight],
    appver: $('appver').textContent,
    aboutver: $('aboutver').textContent,
    loadVisible: visible('load'),
    emptyVisible: visible('emptystate'),
    status: $('status').textContent,
    activeTab: document.querySelector('#tabs > button.active')?.textContent,
    fileVisible: visible('pane-file'),
    guideAtFirstStart,
  };
  document.querySelector('#tabs > button[data-pane="pane-edit"]').click();
  state.afterTabClick = { edit: visible('pane-edit'), file: visible('pane-file') };
  document.querySelector('#tabs > button[data-pane="pane-file"]').click();
  $('guidebtn').click();
  state.guideOpens = visible('guide');
  $('guideok').click();
  state.guideCloses = !visible('guide');
  $('meashead').click();
  state.measOpens = visible('measbody') && $('meashead').textContent.startsWith('▾');
  $('meashead').click();
  document.querySelector('.info[data-help="point-shape"]').click();
  state.help = { shown: visible('helpmodal'), title: $('helptitle').textContent, body: $('helpbody').textContent };
  $('helpclose').click();
  $('proj').value = 'o';
  $('proj').dispatchEvent(new Event('change'));
  state.flyspeedHiddenInOrtho = !visible('flyspeedRow');
  $('proj').value = 'p';
  $('proj').dispatchEvent(new Event('change'));
  return state;
}

const rect = (id) => {
  const r = $(id).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
};

// Where the fixed regions lie and how they stack, for the driver to hold against the
// screenshot.
function layout() {
  const z = {};
  for (const id of ['c', 'panel', 'measpanel', 'hud', 'emptystate', 'ov', 'boxpad', 'modebanner', 'statusbar',
    'busy', 'load', 'batch', 'confirmsave', 'lockdlg', 'helpmodal', 'ossmodal', 'guide']) {
    z[id] = Number(getComputedStyle($(id)).zIndex);
  }
  const rects = {};
  for (const id of ['panel', 'measpanel', 'hud', 'emptystate', 'openbtn', 'dischead', 'es-import']) rects[id] = rect(id);
  return { z, rects, overlayPointerEvents: getComputedStyle($('ov')).pointerEvents };
}

async function assets() {
  const out = {};
  for (const path of ['/', '/index.html', '/bundle.js', '/bundle.js?v=2#x', '/worker.js', '/laz-perf.wasm', '/no/such/file']) {
    const response = await fetch(path);
    out[path] = {
      status: response.status,
      type: response.headers.get('Content-Type'),
      allowOrigin: response.headers.get('Access-Control-Allow-Origin'),
      length: (await response.arrayBuffer()).byteLength,
    };
  }
  return out;
}

async function wasmStreaming() {
  const compiled = await outcome(WebAssembly.compileStreaming(fetch('/laz-perf.wasm')).then(() => 'compiled'));
  // Instantiation while streaming, with stand-ins for laz-perf's imports.
  const module = await WebAssembly.compileStreaming(fetch('/laz-perf.wasm'));
  const imports = {};
  for (const { module: name, name: field, kind } of WebAssembly.Module.imports(module)) {
    imports[name] ??= {};
    if (kind === 'function') imports[name][field] = () => 0;
    else if (kind === 'memory') imports[name][field] = new WebAssembly.Memory({ initial: 256, maximum: 32768 });
    else if (kind === 'table') imports[name][field] = new WebAssembly.Table({ initial: 0, element: 'anyfunc' });
    else if (kind === 'global') imports[name][field] = new WebAssembly.Global({ value: 'i32', mutable: true }, 0);
  }
  const instantiated = await outcome(
    WebAssembly.instantiateStreaming(fetch('/laz-perf.wasm'), imports).then((r) => Object.keys(r.instance.exports).length),
  );
  return { compiled, instantiated };
}

async function readRange(path, begin, end) {
  return new DataView(await call('read_range', { path, begin, end }));
}

// The first non-empty node of the bundle's COPC member, decoded in the worker.
async function decodeInWorker(bundle) {
  const opened = await call('open_project', { path: bundle });
  const base = opened.source.offset;
  const header = await readRange(bundle, base, base + 375);
  const pdrf = header.getUint8(104) & 63;
  const pointLen = header.getUint16(105, true);
  const headerSize = header.getUint16(94, true);
  const vlrCount = header.getUint32(100, true);
  let pos = headerSize;
  let info = null;
  for (let i = 0; i < vlrCount && !info; ++i) {
    const vlr = await readRange(bundle, base + pos, base + pos + 54);
    const userId = new TextDecoder().decode(new Uint8Array(vlr.buffer, 2, 16)).replace(/\0+$/, '');
    const length = vlr.getUint16(20, true);
    if (userId === 'copc' && vlr.getUint16(18, true) === 1) info = await readRange(bundle, base + pos + 54, base + pos + 54 + length);
    pos += 54 + length;
  }
  const rootOffset = Number(info.getBigUint64(40, true));
  const rootSize = Number(info.getBigUint64(48, true));
  const page = await readRange(bundle, base + rootOffset, base + rootOffset + rootSize);
  for (let e = 0; e < rootSize; e += 32) {
    const count = page.getInt32(e + 28, true);
    if (count <= 0) continue;
    const offset = Number(page.getBigUint64(e + 16, true));
    const size = page.getInt32(e + 24, true);
    const chunk = (await readRange(bundle, base + offset, base + offset + size)).buffer;
    const worker = new Worker('/worker.js');
    try {
      const client = new WorkerClient(worker);
      const { points } = await client.request(DECODE, { chunk, pdrf, pointLen, count }, [chunk]);
      const sha256 = hex(await crypto.subtle.digest('SHA-256', points));
      return { offset, count, pointLen, length: points.byteLength, sha256 };
    } finally {
      worker.terminate();
    }
  }
  throw new Error('no node with points');
}

const hex = (digest) => [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');

// A range long enough to be handed over by descriptor rather than in the reply body.
async function sha256Of(bytesPromise) {
  const bytes = await bytesPromise;
  return { length: bytes.byteLength, sha256: hex(await crypto.subtle.digest('SHA-256', bytes)) };
}

async function bridge(test) {
  return {
    jsonValue: await outcome(call('available_memory_mb')),
    save: await outcome(call('save_project_bundle', { path: test.bundle, project: { classes: [], editLog: [] }, copc: test.copc })),
    jsonString: await outcome(call('extract_project_copc', { path: test.bundle })),
    bytes: await outcome(call('read_range', { path: test.copc, begin: 0, end: 4 })),
    bytesText: new TextDecoder().decode(await call('read_range', { path: test.copc, begin: 0, end: 4 })),
    nullReply: await outcome(call('cancel_job')),
    error: await outcome(call('read_range', { path: test.copc, begin: 0 })),
    unknown: await outcome(call('read_range ', { path: test.copc, begin: 0, end: 4 })),
    lock: await outcome(call('acquire_project_lock', { path: test.bundle })),
    // Past the bound on a call's arguments (65 MiB): refused before it is parsed.
    tooLarge: await outcome(call('cancel_job', { pad: 'x'.repeat(66 << 20) })),
    large: await sha256Of(call('read_range', { path: test.large, begin: test.largeBegin, end: test.largeEnd })),
    largeRoad: (await fetch('/ipc/cmd/read_range', {
      method: 'POST',
      body: JSON.stringify({ path: test.large, begin: 0, end: test.largeEnd - test.largeBegin }),
    })).headers.get('Content-Type'),
  };
}

async function shellOps() {
  return {
    name: await outcome(shell('app.name')),
    version: await outcome(shell('app.version')),
    identifier: await outcome(shell('app.identifier')),
    title: await outcome(shell('window.title')),
    innerSize: await outcome(shell('window.inner_size')),
    refusedResize: await outcome(shell('window.set_size', { width: 10, height: 10 })),
    refusedClose: await outcome(shell('window.close')),
  };
}

// Leaving the origin and opening windows are refused; the page stays where it is.
async function confinement() {
  const before = location.href;
  const opened = window.open('https://example.com/', '_blank');
  const link = document.createElement('a');
  link.href = 'https://example.com/';
  document.body.append(link);
  link.click();
  link.remove();
  location.href = 'https://example.com/elsewhere';
  await sleep(500);
  return { opened: opened === null, stayed: location.href === before, href: location.href };
}

// alert() and the shell's dialogs show GTK's own boxes; the hook cancels each once it is up,
// as a user would, and tells what they were.
async function nativeDialogs() {
  const dismissNext = () => post({ type: 'dismiss-next', within: WAIT_MS });
  await dismissNext();
  alert('アラートの確認');
  const alerted = await post({ type: 'dismissed' });
  await dismissNext();
  const message = await outcome(shell('dialog.message', { title: '確認', message: 'メッセージの確認', kind: 'warning' }));
  await dismissNext();
  const open = await outcome(shell('dialog.open', { title: '点群を開く', multiple: true, filters: [{ name: '点群', extensions: ['las', 'laz'] }] }));
  await dismissNext();
  const save = await outcome(shell('dialog.save', { title: '名前を付けて保存', defaultPath: '/tmp/project.pcproj' }));
  const shown = await post({ type: 'dismissed' });
  return { alerted, message, open, save, shown };
}

// The browser's own keys never reach the page (and do not reload it); the page's own
// keys do. A right click opens no menu.
async function keysAndMenu() {
  const seen = [];
  const onKey = (event) => seen.push(`${event.ctrlKey ? 'Ctrl+' : ''}${event.key}`);
  window.addEventListener('keydown', onKey);
  window.lumivexStillHere = true;
  const keys = [['F5', false], ['r', true], ['f', true], ['p', true], ['plus', true], ['F12', false], ['s', true], ['z', true], ['Escape', false]];
  const sent = [];
  for (const [key, ctrl] of keys) sent.push(await post({ type: 'key', key, ctrl }));
  // The last key sent reaches the page; anything swallowed before it never will.
  await until(() => seen.includes('Escape'), WAIT_MS);
  await sleep(100);
  window.removeEventListener('keydown', onKey);
  let contextEvents = 0;
  const onContext = () => { contextEvents += 1; };
  window.addEventListener('contextmenu', onContext);
  await post({ type: 'right-click', x: 700, y: 200 });
  await until(() => contextEvents > 0, WAIT_MS);
  await sleep(300);
  window.removeEventListener('contextmenu', onContext);
  const popups = await post({ type: 'popups' });
  return { sent: sent.every(Boolean), seen, notReloaded: window.lumivexStillHere === true, contextEvents, popups };
}

async function main() {
  const report = {};
  const step = stepper(report);
  await pageReady();
  await step('document', documentState);
  await step('layout', layout);
  await step('assets', assets);
  await step('wasm', wasmStreaming);
  await step('bridge', () => bridge(LUMIVEX_TEST));
  await step('worker', () => decodeInWorker(LUMIVEX_TEST.bundle));
  await step('shell', shellOps);
  await step('confinement', confinement);
  await step('dialogs', nativeDialogs);
  await step('keys', keysAndMenu);
  await step('snapshot', () => post({ type: 'snapshot' }));
  // The page decides about closing: it hears the request, reports, and the window goes.
  await onShellEvent('close-requested', () => {
    report.closeRequested = true;
    post({ type: 'report', result: report });
  });
  await post({ type: 'close' });
}

main();
