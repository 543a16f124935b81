// The page's edit state: the edit log exactly as the tools replay it (kept as the
// project document's `editLog`), the selection being built (a list of operations of the
// coming group), undo of manual edits, and their application to the loaded points.
//
// The selection is kept as operations rather than as a mask, so it stays right for nodes
// loaded later and becomes the group's operations as it stands when the user classifies.
// It holds only points the user can see and select: the classes hidden or locked and the
// clip box in force now (the scope) are joined to its operations (scopedOps), so a class
// hidden or a box moved after a lasso takes their points out of the selection, its counter
// and the group a classify makes, and showing the class again brings them back.
// Each change of the log and of the selection gets a new version number (unique across
// sessions), by which the decoder workers' copies and the loaded nodes are known to be
// up to date; the log and the selection are compiled once per version.
import { DELETE_CLASS, compileLog, compileSelection, replayLog, revert, selectionOf, showEdits } from './edit_replay.js';

export const MSG_LASSO_SHORT = '投げ縄は 3 点以上で囲んでください（頂点が足りません）';
export const MSG_NOTHING_SELECTED = '点が選択されていません。先に「囲んで選択」で点を選んでください';
export const MSG_TARGET_CLASS = '分類先は 0〜255 の分類コードを選んでください';
export const MSG_READ_ONLY = '読み取り専用で開いているため編集できません';
export const MSG_NOTHING_TO_UNDO = '元に戻す編集がありません';
export const MSG_CAMERA = '選択したときの視点が正しくありません（画面の大きさが 0 です）';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const copy = (value) => JSON.parse(JSON.stringify(value));

let lastVersion = 0;
const nextVersion = () => ++lastVersion;

// value() computed once per version.
function memo(version, compute) {
  let key = null, value = null;
  return () => {
    if (key !== version()) { value = compute(); key = version(); }
    return value;
  };
}

// The edit log of a project document: its `editLog` when that is a list of groups, else empty.
export function editLogOf(project) {
  const log = project?.editLog;
  return Array.isArray(log) ? log.filter((g) => g && typeof g === 'object' && Array.isArray(g.ops)) : [];
}

export class EditSession {
  // origin: the project's view origin; editLog: the groups already in the project.
  constructor({ origin = [0, 0, 0], editLog = [], readOnly = false } = {}) {
    this.origin = origin;
    this.groups = copy(editLog);
    this.readOnly = readOnly;
    // Groups at the log's end that undo may take back: all of a saved log too (a bake or
    // a processing run folds them into the overlay, and undo stops there).
    this.undoable = this.groups.length;
    this.ops = [];
    this.scope = { excludeClasses: [], clip: null };
    this.version = nextVersion(); // of the log
    this.selectionVersion = nextVersion();
    this.logPlan = memo(() => this.version, () => compileLog(this.groups, this.origin));
    this.lastPlan = memo(() => this.version, () => compileLog(this.groups.slice(-1), this.origin));
    this.selectionOps = memo(() => this.selectionVersion, () => scopedOps(this.ops, this.scope));
    this.selectionPlan = memo(() => this.selectionVersion, () => compileSelection(this.selectionOps(), this.origin));
  }

  // The log as the decoder workers take it.
  logMessage() { return { version: this.version, origin: this.origin, groups: this.groups }; }
  selectionMessage() { return { version: this.selectionVersion, origin: this.origin, ops: this.selectionOps() }; }

  get editCount() { return this.groups.length; }
  get hasSelection() { return this.ops.length > 0; }
  get canUndo() { return !this.readOnly && this.undoable > 0; }

  // The project document with this log, as saved and as the tools receive it.
  projectDocument(project) {
    return { ...project, origin: this.origin, editLog: copy(this.groups) };
  }

  // A lasso on screen. camera: {view, proj, width, height} of the moment; filters: the
  // active `excludeClasses`, `clip`, depth band and intensity range (see selection_filters.js).
  lasso(polygon, camera, { subtract = false, filters = {} } = {}) {
    if (!Array.isArray(polygon) || polygon.length < 3) throw new Error(MSG_LASSO_SHORT);
    if (!polygon.every((v) => Array.isArray(v) && v.length === 2 && finite(v[0]) && finite(v[1]))) throw new Error(MSG_LASSO_SHORT);
    if (!(camera.width > 0 && camera.height > 0)) throw new Error(MSG_CAMERA);
    const op = {
      op: subtract ? 'sub' : 'add',
      view: Array.from(camera.view), proj: Array.from(camera.proj), width: camera.width, height: camera.height,
      polygon: polygon.map(([x, y]) => [x, y]),
      ...filterKeys(filters, true),
    };
    this.select(op);
    return op;
  }

  // A piece of the segment file (its number), added or taken away.
  piece(id, { subtract = false, filters = {} } = {}) {
    const op = { op: 'seg', ids: [id], ...filterKeys(filters, false) };
    if (subtract) op.mode = 'sub';
    this.select(op);
    return op;
  }

  invert({ filters = {} } = {}) { this.select({ op: 'invert', ...filterKeys(filters, false) }); }
  selectAll({ filters = {} } = {}) { this.select({ op: 'all', ...filterKeys(filters, false) }); }
  clearSelection() { this.setOps([]); }

  // An operation joins the selection; one the compiler refuses leaves it as it was.
  select(op) {
    compileSelection([op], this.origin);
    this.setOps([...this.ops, op]);
  }

  setOps(ops) {
    this.ops = ops;
    this.selectionVersion = nextVersion();
  }

  // The classes hidden or locked now and the clip box when it limits selections (its
  // matrix, or null): gives whether the scope changed, and with it the selection.
  setScope({ excludeClasses = [], clip = null }) {
    const scope = { excludeClasses: [...new Set(excludeClasses)].sort((a, b) => a - b), clip: clip ? Array.from(clip) : null };
    if (JSON.stringify(scope) === JSON.stringify(this.scope)) return false;
    this.scope = scope;
    this.selectionVersion = nextVersion();
    return true;
  }

  logChanged() { this.version = nextVersion(); }

  // Selection mask of one loaded node (points as edit_replay.js takes them: the records'
  // integers with scale and offset, so the page's classes are the tools' to the bit).
  selectionMask(points) {
    return selectionOf(this.selectionPlan(), points);
  }

  // Gives the selection one class (64 deletes): the selection becomes a group of the log.
  classify(targetClass) {
    if (this.readOnly) throw new Error(MSG_READ_ONLY);
    if (!Number.isInteger(targetClass) || targetClass < 0 || targetClass > 255) throw new Error(MSG_TARGET_CLASS);
    if (!this.hasSelection) throw new Error(MSG_NOTHING_SELECTED);
    const group = { targetClass, ops: this.selectionOps() };
    this.groups.push(group);
    this.undoable += 1;
    this.setOps([]);
    this.logChanged();
    return group;
  }

  deleteSelected() { return this.classify(DELETE_CLASS); }

  // Takes back the last manual group; the page then replays the log on base classes.
  undo() {
    if (this.readOnly) throw new Error(MSG_READ_ONLY);
    if (!this.canUndo) throw new Error(MSG_NOTHING_TO_UNDO);
    this.undoable -= 1;
    const group = this.groups.pop();
    this.logChanged();
    return group;
  }

  // After a bake or a processing run the log lives in the overlay: it starts empty and
  // the earlier manual edits are no longer undone one by one.
  settle() {
    this.groups = [];
    this.undoable = 0;
    this.logChanged();
  }

  // A log restored as it was (a failed or cancelled run leaves everything as before).
  restore(groups, undoable) {
    this.groups = groups;
    this.undoable = undoable;
    this.logChanged();
  }

  // A node arrives: its classes (its base classes as it comes) get the log replayed and
  // its selection mask is taken from the selection's operations as they stand, so a node
  // loaded after the user selected or classified shows (and counts) the same edits.
  // Gives {selected, lastChange} (what the newest group changed, for undo).
  showNode(points) {
    return showEdits(this.logPlan(), this.selectionPlan(), points);
  }

  // Classes of one loaded node: its base classes (overlay or records) with the log replayed.
  replayOnto(points, baseClasses) {
    points.classes.set(baseClasses);
    replayLog(this.logPlan(), points);
    return points.classes;
  }

  // Applies just the newest group to a node whose classes already hold the ones before it.
  // Gives what it changed, so that undo can put it back without replaying the log.
  applyLast(points) {
    return this.groups.length ? replayLog(this.lastPlan(), points, { keep: 'last' })[0] : null;
  }

  // Undo on one node: the popped group's own change when the node kept it, else the log
  // replayed over the base classes.
  undoOnto(points, baseClasses, changed) {
    if (changed) revert(points.classes, changed);
    else this.replayOnto(points, baseClasses);
    return points.classes;
  }
}

// The operation keys of the active filters; the lasso-only ones (bands) go on lassos only.
function filterKeys(filters, lassoOp) {
  const out = {};
  if (filters.excludeClasses?.length) out.excludeClasses = [...filters.excludeClasses].sort((a, b) => a - b);
  if (filters.clip) out.clip = Array.from(filters.clip);
  if (lassoOp && filters.band) { out.bandNear = filters.band.near; out.bandFar = filters.band.far; }
  if (lassoOp && filters.intensity) { out.intMin = filters.intensity.min; out.intMax = filters.intensity.max; }
  return out;
}

// Whether an operation puts points into the selection (a lasso whatever its kind says but
// "sub", all, invert, pieces added): those that only take points away need no scope.
const adds = (op) => op.op !== 'sub' && !(op.op === 'seg' && op.mode === 'sub');

const sameBox = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// The operations of a selection with the scope joined to them: every operation that adds
// points leaves out the scope's classes too and, when the scope has a box and it had none,
// keeps inside that box. One already kept to another box (drawn before the box moved)
// cannot take a second: two inverts within the scope then cut the selection to it, as
// inverting S within F twice leaves S ∧ F. Operations written this way are the ones every
// tool replays already; with the scope the operations were made under, nothing changes.
function scopedOps(ops, { excludeClasses = [], clip = null } = {}) {
  let apart = false;
  const out = ops.map((op) => {
    if (!adds(op)) return op;
    const scoped = { ...op };
    const classes = [...new Set([...(op.excludeClasses ?? []), ...excludeClasses])].sort((a, b) => a - b);
    if (classes.length) scoped.excludeClasses = classes;
    if (clip && (op.clip === undefined || op.clip === null)) scoped.clip = Array.from(clip);
    else if (clip && !sameBox(op.clip, clip)) apart = true;
    return scoped;
  });
  if (apart) {
    const within = () => ({ op: 'invert', ...filterKeys({ excludeClasses, clip }, false) });
    out.push(within(), within());
  }
  return out;
}
