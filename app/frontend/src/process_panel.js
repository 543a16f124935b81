// The "処理" tab, the bake button and the piece-selection preparation: each runs
// `run_process` on the overlay route with the current classes and the edit log, then
// shows the new overlay. A failed or cancelled run leaves the log and the overlay as
// they were. "↶ 処理を元に戻す" goes back one ground, denoise or dedup run (see
// process_jobs.js). A preset or a noise data kind and strength fill the advanced fields,
// whose values are what the runs take; the noise hint tells what share of the points a
// noise removal with them would mark (noise_forecast.js).
import { call } from './bridge.js';
import { MSG_JOB_RUNNING, busy, showResult } from './dialogs.js';
import { MSG_NO_PROJECT, errorText, toolFailure } from './messages.js';
import { NoiseForecast } from './noise_forecast.js';
import { overlayAt } from './overlay_reader.js';
import { segmentsAt } from './segment_file.js';
import {
  ProcessHistory, ROR_MIN_K, ROR_RADIUS, dedupParams, denoiseHint, denoiseParams, denoiseRule, groundParams, presetFields,
  processArgs, segmentParams,
} from './process_jobs.js';

const $ = (id) => document.getElementById(id);
const LABELS = { ground: '地面抽出', denoise: 'ノイズ除去', dedup: '重複点の間引き', bake: '編集の確定', segment: '塊の下ごしらえ', undo: '処理の取り消し' };
const MSG_READ_ONLY = '読み取り専用で開いているため処理できません';

// A tool's output file, read by range from its start.
const fileSource = (path) => ({ path, offset: 0, length: null });

export class ProcessPanel {
  // flows: the file flows (session, member files); edits: the edit panel;
  // showOverlay(overlay, counts): draws the points with these classes; decodeNode(node)
  // and countIsolated(request): the noise forecast's (NoiseForecast's decode and count).
  constructor({ flows, edits, showOverlay, decodeNode = null, countIsolated }) {
    Object.assign(this, { flows, edits, showOverlay, decodeNode, countIsolated });
    this.history = new ProcessHistory();
    this.running = false;
    this.forecast = null;
    this.hintShown = { number: 0, params: null };
    this.wire();
    for (const method of ['smrf', 'csf']) this.fillPreset(method);
    this.fillNoise('rorkind');
    this.fillNoise('rorlevel');
  }

  // The noise data kind kept with the project's view.
  get noiseKind() { return $('rorkind').value; }

  open(session) {
    const kind = session.project.view?.noiseKind;
    if (kind !== this.noiseKind && Object.hasOwn(ROR_RADIUS, kind)) {
      $('rorkind').value = kind;
      this.fillNoise('rorkind');
    }
    this.history = new ProcessHistory(session.reply.overlay ? 'bundle' : 'records');
    this.dropForecast();
    session.overlayFile = null;
    session.segments = null;
    this.segPath = null;
    this.refresh();
  }

  get session() { return this.flows.session; }
  // The open project's piece numbers once prepared (see segment_file.js).
  get segments() { return this.session?.segments ?? null; }

  // The overlay the tools take as the current classes: the last run's, else the project's.
  async currentOverlay() {
    const s = this.session;
    if (s.overlayFile) return s.overlayFile;
    return s.reply.overlay ? call('extract_project_overlay', { path: s.path }) : null;
  }

  async input() {
    const s = this.session;
    return s.reply.source.kind === 'file' ? s.reply.source.path : call('extract_project_copc', { path: s.path });
  }

  // One run: the tool's result object, or an error (the log untouched). overlayIn():
  // the current overlay's path, asked for after the COPC is at hand (an extraction of
  // the COPC must not come after the overlay's).
  async runOnce(op, params, groups, overlayIn) {
    const s = this.session;
    const input = await this.input();
    const args = processArgs({ input, op, params, origin: s.copc.origin, groups, overlayIn: await overlayIn(), seg: this.segPath });
    const result = await call('run_process', args);
    const failure = toolFailure(result);
    if (failure) throw new Error(failure);
    return result;
  }

  async guarded(op, work) {
    if (!this.session) { showResult(MSG_NO_PROJECT, false); return; }
    if (this.running || this.flows.running) { showResult(MSG_JOB_RUNNING, false); return; }
    if (this.session.readOnly && op !== 'segment') { showResult(MSG_READ_ONLY, false); return; }
    this.running = true;
    try {
      await work();
    } catch (error) {
      showResult(`${LABELS[op]}できませんでした: ${errorText(error)}（編集はそのまま残っています）`, false);
    } finally {
      this.running = false;
      this.refresh();
    }
  }

  // Ground, denoise, dedup and bake: the log goes into the overlay.
  run(op, params) {
    return this.guarded(op, async () => {
      const groups = this.edits.session.groups;
      const result = await busy(`${LABELS[op]}を実行しています…`, () => this.runOnce(op, params, groups, () => this.currentOverlay()));
      this.history.add({ op, params, groups });
      this.session.overlayFile = String(result.output);
      this.edits.session.settle();
      this.edits.onLog();
      await this.showOverlay(await overlayAt(fileSource(this.session.overlayFile)), result.classes);
      this.dropForecast();
      this.flows.showState();
      const points = Number.isSafeInteger(result.points) ? `（${result.points.toLocaleString('ja-JP')} 点）` : '';
      const dup = op === 'dedup' && Number.isSafeInteger(result.duplicates) ? ` 重複点 ${result.duplicates.toLocaleString('ja-JP')} 点` : '';
      showResult(`${LABELS[op]}が終わりました${points}${dup}`, true);
    });
  }

  undo() {
    return this.guarded('undo', async () => {
      const plan = this.history.undo();
      const s = this.session;
      await busy('処理を元に戻しています…', async () => {
        await this.input();
        let overlay = plan.base === 'bundle' ? await call('extract_project_overlay', { path: s.path }) : null;
        for (const step of plan.redo) overlay = String((await this.runOnce(step.op, step.params, step.groups, async () => overlay)).output);
        s.overlayFile = plan.redo.length ? overlay : null;
        this.edits.session.restore(plan.restoredGroups, plan.restoredGroups.length);
        this.edits.onLog();
        const shown = s.overlayFile ? await overlayAt(fileSource(s.overlayFile)) : s.copc.overlay;
        await this.showOverlay(shown, shown?.classes ?? null);
        this.dropForecast();
      });
      this.flows.showState();
      showResult('直前の処理を元に戻しました', true);
    });
  }

  // Piece selection needs the segment file; without one it offers the preparation.
  async prepareSegments(ask) {
    if (this.segments) return true;
    const s = this.session;
    if (!s) return false;
    if (s.reply.seg && !this.segPath) {
      this.segPath = await call('extract_project_seg', { path: s.path });
    } else if (!this.segPath) {
      if (ask && !window.confirm('塊を選ぶには下ごしらえ（点群を塊に分ける処理）が必要です。いま実行しますか？')) return false;
      await this.segment();
      if (!this.segPath) return false;
    }
    s.segments = await segmentsAt(fileSource(this.segPath), s.copc.tree.totalPoints);
    return true;
  }

  segment() {
    return this.guarded('segment', async () => {
      const params = segmentParams({ heightCm: $('seghag').value, sensor: $('segsensor').value, grain: $('seggrain').value });
      const result = await busy('塊の下ごしらえをしています…', () => this.runOnce('segment', params, this.edits.session.groups, () => this.currentOverlay()));
      this.segPath = String(result.output);
      this.session.segments = null;
      // The project holds the pieces once it is saved.
      this.session.segFile = this.segPath;
      this.flows.showState();
      const pieces = Number.isSafeInteger(result.pieces) ? `（${result.pieces.toLocaleString('ja-JP')} 個の塊）` : '';
      showResult(`塊の下ごしらえが終わりました${pieces}`, true);
    });
  }

  refresh() {
    $('undoprocess').disabled = !this.history.canUndo || this.running;
    this.showNoiseHint();
  }

  // The points' classes changed (edits): the noise forecast counts them again.
  classesChanged() {
    this.dropForecast();
    this.refresh();
  }

  // The forecast of classes or a project no longer current, given up.
  dropForecast() {
    this.forecast?.close();
    this.forecast = null;
  }

  // The noise removal's rule, or what is wrong with its fields, at once; then, once the
  // forecast of the open project's points is counted, a word when the run would mark much
  // of them. A later call's hint replaces one still being counted; a forecast that cannot
  // be counted (the project closed meanwhile) leaves the rule.
  async showNoiseHint() {
    const number = ++this.hintShown.number;
    let params;
    try {
      params = this.noiseParams();
    } catch (error) {
      $('rorhint').textContent = errorText(error);
      this.hintShown.params = null;
      return;
    }
    const { radius, min_k: minK } = params;
    const key = `${radius} ${minK} ${this.noiseKind}`;
    if (key !== this.hintShown.params) $('rorhint').textContent = denoiseRule(radius, minK);
    this.hintShown.params = key;
    const s = this.session;
    if (!s || !this.decodeNode) return;
    this.forecast ??= new NoiseForecast({ tree: s.copc.tree, decode: this.decodeNode, count: this.countIsolated });
    const forecast = this.forecast;
    const kindLabels = Object.fromEntries([...$('rorkind').options].map((o) => [o.value, o.textContent]));
    try {
      const hint = await denoiseHint({ radius, minK, share: (r) => forecast.share(r, minK), kind: this.noiseKind, kindLabels });
      if (number === this.hintShown.number) $('rorhint').textContent = hint;
    } catch {
      // The rule stays.
    }
  }

  noiseParams() {
    return denoiseParams({ kind: $('rorkind').value, level: $('rorlevel').value, radius: $('ror_radius').value, minK: $('ror_mink').value });
  }

  // The chosen preset's values into the method's fields.
  fillPreset(method) {
    for (const [id, value] of Object.entries(presetFields(method, $(`${method}preset`).value))) $(id).value = value;
  }

  // The radius of the data kind, or the minimum count of the strength, into its field.
  fillNoise(list) {
    if (list === 'rorkind') $('ror_radius').value = ROR_RADIUS[$('rorkind').value];
    else $('ror_mink').value = ROR_MIN_K[$('rorlevel').value];
    this.refresh();
  }

  wire() {
    const field = (id) => $(id).value;
    $('pground').addEventListener('click', () => {
      const method = $('gmethod').value;
      try {
        const fields = method === 'smrf'
          ? { window: field('smrf_window'), slope: field('smrf_slope'), threshold: field('smrf_threshold'), cell: field('smrf_cell') }
          : { resolution: field('csf_resolution'), rigidness: field('csf_rigidness'), threshold: field('csf_threshold'), hdiff: field('csf_hdiff') };
        const preset = method === 'smrf' ? $('smrfpreset').value : $('csfpreset').value;
        this.run('ground', groundParams({ method, preset, fields, elm: $('gelm').checked }));
      } catch (error) {
        showResult(errorText(error), false);
      }
    });
    $('pdenoise').addEventListener('click', () => {
      try {
        this.run('denoise', this.noiseParams());
      } catch (error) {
        showResult(errorText(error), false);
      }
    });
    $('pdedup').addEventListener('click', () => {
      try {
        this.run('dedup', dedupParams(field('dedupvoxel')));
      } catch (error) {
        showResult(errorText(error), false);
      }
    });
    $('bake').addEventListener('click', () => this.run('bake', {}));
    $('undoprocess').addEventListener('click', () => this.undo());
    $('segredo').addEventListener('click', () => this.segment());
    for (const method of ['smrf', 'csf']) $(`${method}preset`).addEventListener('change', () => this.fillPreset(method));
    for (const id of ['rorkind', 'rorlevel']) $(id).addEventListener('change', () => this.fillNoise(id));
    for (const id of ['ror_radius', 'ror_mink']) $(id).addEventListener('input', () => this.refresh());
  }
}
