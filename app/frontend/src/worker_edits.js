// The edits as a decoder worker holds them: the log and the selection, each compiled once
// per version as the page sends them, replayed on every node the worker decodes (or is
// sent back to replay), so the page's own thread never runs them on arriving nodes.
import { compileLog, compileSelection, showEdits } from './edit_replay.js';
import { tallyNode } from './node_tally.js';

// What a node's reply carries besides its columns' buffers.
export const editTransfers = (c) => [c.classification.buffer, c.baseClasses.buffer, c.selected.buffer, c.tally.perClass.buffer,
  ...(c.lastChange ? [c.lastChange.indices.buffer, c.lastChange.old.buffer] : [])];

// What a node counted for the selection's census sends back: its selected points, the
// versions they follow and an edit it could not apply.
export const selectionCount = (out) => ({
  selected: out.tally.selected, logVersion: out.logVersion, selectionVersion: out.selectionVersion, editError: out.editError,
});

export class WorkerEdits {
  constructor() {
    this.log = { version: null, plan: null, error: null };
    this.selection = { version: null, plan: null, error: null };
  }

  // {version, origin, groups}: a log the page made; one that does not compile is kept as
  // its error, which every node replayed under it reports.
  setLog({ version, origin, groups }) {
    this.log = compiled(version, () => compileLog(groups, origin));
  }

  // {version, origin, ops}
  setSelection({ version, origin, ops }) {
    this.selection = compiled(version, () => compileSelection(ops, origin));
  }

  // A node's columns with the edits applied: `baseClasses` (its classes before the log:
  // `base` when given, the records' own otherwise), `classification` with the log
  // replayed, `selected`, `lastChange` (the newest group's change, for undo), `tally`,
  // the versions they follow (`logVersion`, `selectionVersion`) and `editError` when the
  // log or the selection could not be shown. columns: {raw, intensity, classification,
  // seg?}; frame: {scale, offset}.
  apply(columns, frame, base = null) {
    const baseClasses = base ?? columns.classification;
    const classes = baseClasses.slice();
    const points = { raw: columns.raw, scale: frame.scale, offset: frame.offset, intensity: columns.intensity, classes, seg: columns.seg ?? null };
    const out = { ...columns, baseClasses, classification: classes, selected: new Uint8Array(classes.length), lastChange: null, editError: null };
    out.logVersion = this.log.version;
    out.selectionVersion = this.selection.version;
    try {
      const error = this.log.error ?? this.selection.error;
      if (error) throw error;
      if (this.log.plan && this.selection.plan) Object.assign(out, showEdits(this.log.plan, this.selection.plan, points));
    } catch (error) {
      out.editError = String(error?.message ?? error);
    }
    out.tally = tallyNode(out.classification, out.selected);
    return out;
  }
}

function compiled(version, compile) {
  try {
    return { version, plan: compile(), error: null };
  } catch (error) {
    return { version, plan: null, error };
  }
}
