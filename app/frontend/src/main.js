// The page's module script: builds the viewer and the panels, wires the file flows,
// the mouse and the keys, and takes the loading screen away.
import { shell } from './bridge.js';
import { BatchPanel } from './batch_panel.js';
import { shownClassCounts, wholeClassCounts } from './class_counts.js';
import { ClassList } from './class_list.js';
import { showResult } from './dialogs.js';
import { DisplayPanel } from './display_panel.js';
import { EditPanel } from './edit_panel.js';
import { MeasureTool } from './measure_tool.js';
import { errorText } from './messages.js';
import { wireNotices } from './notices.js';
import { drawOverlay } from './overlay_canvas.js';
import { hasSegOps } from './edit_replay.js';
import { wireDependentRows, wireDialogs, wireFolds, wirePadClearance, wireReadouts, wireSelectAll, wireTabs } from './page_layout.js';
import { ProcessPanel } from './process_panel.js';
import { ProjectFlows } from './project_flows.js';
import { exposeFigures } from './view_figures.js';
import { Viewer } from './viewer.js';
import { WorkerPool } from './worker_pool.js';
import { NOISE_COUNT } from './worker_protocol.js';

const $ = (id) => document.getElementById(id);
const CLICK_SLOP = 4; // pixels a click may move and still be a click
const GUIDE_SEEN = 'lumivex.guideSeen';

// The mode banner: the selection tool or the measure that is on ({icon, text,
// measuring}), or none.
function banner(mode) {
  $('modebanner').hidden = !mode;
  $('modebanner').classList.toggle('measuring', Boolean(mode?.measuring));
  $('modeicon').textContent = mode?.icon ?? '✏️';
  $('modetext').textContent = mode?.text ?? '';
}

function hudText(viewer, total) {
  const fmt = (n) => n.toLocaleString('ja-JP');
  const store = viewer.store;
  if (!store) return '点群が開かれていません';
  const s = viewer.selection ?? { wanted: 0, loaded: 0 };
  const loading = viewer.loader?.active ? ` ・ 読み込み中 ${s.loaded}/${s.wanted} 節` : '';
  return `表示 ${fmt(store.shownPoints())} 点 / 全 ${fmt(total)} 点${loading} ・ 描画 ${viewer.timings.lastRender?.toFixed(1) ?? '–'} ms`;
}

async function start() {
  wireTabs();
  wireFolds();
  wireReadouts();
  wireDependentRows();
  wireDialogs();
  wireSelectAll();
  wirePadClearance();
  wireNotices(showResult);
  $('loadclose').addEventListener('click', () => { $('load').hidden = true; });

  let measure = null;
  let edits = null;
  let session = null;
  let lastPanel = 0;
  let panelTimer = 0;
  // Points per class over the whole cloud, where the program counted them for the classes
  // shown (see class_counts.js): shown until an edit makes them out of date or every point
  // is drawn.
  let wholeCounts = null;
  const setWholeCounts = (overlay, runCounts = null) => {
    wholeCounts = wholeClassCounts({ overlay, runCounts, project: session.project, total: session.copc.tree.totalPoints });
  };
  // The HUD, the class counts and the edit counter, from the drawn nodes' tallies.
  const refreshPanels = (v) => {
    lastPanel = performance.now();
    if (!session || !v.store) return;
    $('hud').textContent = hudText(v, session.copc.tree.totalPoints);
    const shown = shownClassCounts({
      whole: wholeCounts, editCount: edits.session?.editCount ?? 0, drawn: v.store.drawnTally(), total: session.copc.tree.totalPoints,
    });
    classes.setCounts(shown.counts, shown.whole);
    edits.refresh();
    display.follow();
  };
  const failedNodes = new Set();
  const classes = new ClassList(() => {
    viewer.setClassTable(classes.pixels());
    edits?.followScope();
  });
  const viewer = new Viewer($('c'), {
    classPixels: classes.pixels(),
    leftButtonFree: () => !measure?.active && !edits?.capturing,
    prepareNode: (node, columns) => edits?.prepareNode(node, columns),
    onFailed: (node, error) => {
      failedNodes.add(node.key);
      showResult(`点群の一部（${failedNodes.size} 節）を読めませんでした: ${errorText(error)}`, false);
    },
    onFrame: (v) => {
      drawOverlay($('ov'), v.camera, { axisGuide: $('axisgizmo').checked, layers: measure ? [(ctx) => measure.draw(ctx), (ctx) => edits.draw(ctx)] : [] });
      // The HUD, the class counts and the edit counter follow at most twice a second
      // and never fall more than half a second behind the drawing.
      clearTimeout(panelTimer);
      if (!session) return;
      const now = performance.now();
      if (now - lastPanel < 500) {
        panelTimer = setTimeout(() => refreshPanels(v), 500 - (now - lastPanel));
        return;
      }
      refreshPanels(v);
    },
  });
  const display = new DisplayPanel(viewer, { tell: (text) => showResult(text, false) });
  const pool = new WorkerPool(() => new Worker('/worker.js'));

  // Draws the points again with other classes (a processing result), the view kept.
  const showOverlay = async (overlay, counts) => {
    session.overlay = overlay;
    const position = viewer.camera.position.clone();
    const target = viewer.navigation.controls.target.clone();
    viewer.open(session.copc, overlay, pool);
    viewer.camera.position.copy(position);
    viewer.navigation.controls.target.copy(target);
    viewer.navigation.controls.update();
    if (processing.segments) viewer.loader.segments = processing.segments;
    setWholeCounts(overlay, counts);
    refreshPanels(viewer);
  };
  let processing = null;

  const flows = new ProjectFlows({
    onOverlaySaved: () => processing.history.saved(),
    viewState: () => ({
      position: viewer.camera.position.toArray(),
      target: viewer.navigation.controls.target.toArray(),
      projection: viewer.camera.isOrthographicCamera ? 'o' : 'p',
      colourMode: display.mode(),
      noiseKind: processing.noiseKind,
    }),
    show: (copc, opened) => {
      // The project open until now lets go of its nodes, and the workers of what they grew.
      // What still held the old nodes while they were in flight is gone once the new project
      // has settled: collect again then.
      if (session) {
        pool.reset(viewer.close());
        const collect = () => globalThis.__lumivexCollect?.();
        setTimeout(collect, 0);
        viewer.onceSettled.push(collect);
      }
      session = opened;
      failedNodes.clear();
      edits.open(copc, opened.project, opened.readOnly);
      viewer.open(copc, copc.overlay, pool);
      // After the viewer's: the noise hint decodes nodes with its loader.
      processing.open(opened);
      const view = opened.project.view;
      display.setData({ box: copc.box, origin: copc.origin, pdrf: copc.header.pdrf, savedMode: view?.colourMode });
      measure.origin = copc.origin;
      measure.clear();
      setWholeCounts(copc.overlay);
      refreshPanels(viewer);
      if (view && Array.isArray(view.position) && Array.isArray(view.target) && [...view.position, ...view.target].every(Number.isFinite)) {
        viewer.camera.position.fromArray(view.position);
        viewer.navigation.controls.target.fromArray(view.target);
        viewer.navigation.controls.update();
      }
      $('emptystate').hidden = true;
      $('hud').textContent = hudText(viewer, copc.tree.totalPoints);
      // A log that selects pieces needs the segment file: nodes wait for it as they load
      // (without it they are drawn with the edits they cannot show named in the result bar).
      if (hasSegOps(edits.session.groups)) {
        const ready = processing.prepareSegments(false)
          .then((prepared) => (prepared ? processing.segments : null))
          .catch((error) => { showResult(`塊ファイルを読めません: ${errorText(error)}`, false); return null; });
        viewer.loader.segments = { read: async (start, count) => (await ready)?.read(start, count) ?? null };
      }
    },
  });
  // One mode at a time: a selection tool or a measure; starting one ends the other.
  edits = new EditPanel({
    viewer, classes,
    banner: (mode) => {
      if (mode) measure?.stop();
      banner(mode);
    },
    onLog: () => {
      if (!flows.session) return;
      flows.session.project = edits.session.projectDocument(flows.session.project);
      flows.showState();
      processing.classesChanged();
    },
  });
  viewer.nodeEdits = edits.nodes;
  processing = new ProcessPanel({
    flows, edits, showOverlay,
    decodeNode: (node) => viewer.loader.decode(node),
    countIsolated: (request) => pool.request(NOISE_COUNT, request, [request.position.buffer, request.role.buffer]),
  });
  new BatchPanel();
  $('segsel').addEventListener('click', async () => {
    if (edits.mode === 'piece') { edits.setMode(null); return; }
    try {
      if (!(await processing.prepareSegments(true))) return;
      viewer.loader.segments = processing.segments;
      await edits.loadSegments(processing.segments);
      edits.setMode('piece');
    } catch (error) {
      showResult(`塊を選べません: ${errorText(error)}`, false);
    }
  });
  measure = new MeasureTool({
    viewer, origin: [0, 0, 0], shown: (code) => classes.shown(code),
    banner: (text) => {
      if (text) edits.setMode(null);
      banner(text ? { icon: '📏', text, measuring: true } : null);
    },
  });

  for (const id of ['openbtn', 'es-import']) $(id).addEventListener('click', () => flows.importFiles());
  for (const id of ['openprojbtn', 'es-openproj']) $(id).addEventListener('click', () => flows.openProject());
  $('saveproj').addEventListener('click', () => flows.save());
  $('saveas').addEventListener('click', () => flows.saveAs());
  $('export').addEventListener('click', () => flows.exportPoints());
  $('modeexit').addEventListener('click', () => (measure.active ? measure.stop() : edits.setMode(null)));

  // A click (not a drag) of the left button picks while measuring.
  const canvas = $('c');
  let down = null;
  canvas.addEventListener('pointerdown', (e) => { down = e.button === 0 ? { x: e.clientX, y: e.clientY, ctrl: e.ctrlKey } : null; });
  canvas.addEventListener('pointerup', (e) => {
    if (!down || e.button !== 0) return;
    const click = Math.hypot(e.clientX - down.x, e.clientY - down.y) <= CLICK_SLOP && !down.ctrl;
    down = null;
    if (click && measure.active) measure.click(e.clientX, e.clientY);
  });
  canvas.addEventListener('dblclick', (e) => {
    const hit = viewer.pick(e.clientX, e.clientY, (code) => classes.shown(code));
    if (hit) viewer.navigation.focus(hit.position);
    viewer.redraw();
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());

  window.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.code === 'KeyS') {
      e.preventDefault();
      flows.save();
    } else if (e.key === 'Escape') {
      if (measure.active) measure.stop();
      for (const id of ['helpmodal', 'ossmodal', 'guide', 'batch']) $(id).hidden = true;
    }
  });
  await flows.listenForClose();
  await flows.listenForDrops();

  const version = await shell('app.version');
  $('appver').textContent = `v${version}`;
  $('aboutver').textContent = `バージョン ${version}`;
  $('emptystate').hidden = false;
  $('hud').textContent = '点群が開かれていません';
  $('load').hidden = true;
  try {
    if (!localStorage.getItem(GUIDE_SEEN)) {
      localStorage.setItem(GUIDE_SEEN, '1');
      $('guide').hidden = false;
    }
  } catch {
    // No storage: the guide stays behind its button.
  }
  display.apply();
  exposeFigures(viewer, () => session);
  // For the window checks: the edit state and the classes of the drawn points; the
  // selection as the counter shows it (`counting` while its count is not final).
  globalThis.__lumivexEdits = () => ({
    edits: edits.session?.editCount ?? 0, mode: edits.mode,
    selected: edits.shown.failed ? edits.shown.drawn : edits.shown.selected, counting: !edits.shown.final && !edits.shown.failed,
    canUndo: Boolean(edits.session?.canUndo), classCounts: Object.fromEntries(viewer.store?.classCounts() ?? []),
    processUndo: !$('undoprocess').disabled, overlayFile: session?.overlayFile ?? null,
    selection: edits.session?.selectionOps() ?? [], counter: $('editinfo').textContent,
    handleShown: edits.clipTool.handleShown, handleMode: edits.clipTool.handleMode,
  });
}

start();
