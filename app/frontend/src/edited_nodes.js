// The edits on the loaded nodes. Every node keeps its base classes (overlay or records);
// the edit log is replayed over them as the node arrives, and the selection drawn from
// the selection's operations, so nodes loaded later show the same edits. A change of
// the log or of the selection is applied to every loaded node, and their tallies follow.
import { showResult } from './dialogs.js';
import { errorText } from './messages.js';

export class EditedNodes {
  constructor(viewer) {
    this.viewer = viewer;
    this.session = null;
    this.copc = null;
  }

  // A project opened: its edit session (edit_session.js).
  open(copc, session) {
    this.copc = copc;
    this.session = session;
  }

  // Points of one node as the replay takes them.
  pointsOf(columns) {
    const { header } = this.copc;
    return { raw: columns.raw, scale: header.scale, offset: header.offset, intensity: columns.intensity, classes: columns.classification, seg: columns.seg ?? null };
  }

  // A node arrives: keep its base classes, replay the log, mark the selection (the
  // point store counts it as it takes it).
  prepareNode(node, columns) {
    if (!this.session) return;
    columns.baseClasses = columns.classification.slice();
    try {
      columns.selected = this.session.showNode(this.pointsOf(columns), columns.baseClasses, node);
    } catch (error) {
      columns.selected = new Uint8Array(columns.count);
      showResult(`編集を表示できません: ${errorText(error)}`, false);
    }
  }

  *entries() {
    if (this.viewer.store) yield* this.viewer.store.cache.values();
  }

  // Selected points among those drawn now (nodes that arrive later count once they do).
  get selectedCount() { return this.viewer.store?.drawnTally().selected ?? 0; }

  // After the selection changed: masks and counts of every loaded node.
  showSelection() {
    for (const entry of this.entries()) {
      const attr = entry.points.geometry.attributes.selected;
      const mask = this.session.hasSelection ? this.session.selectionMask(this.pointsOf(entry.columns), entry.node) : null;
      if (mask) attr.array.set(mask);
      else attr.array.fill(0);
      attr.needsUpdate = true;
      this.viewer.store.retally(entry);
    }
  }

  // After the log changed: the new group applied to every loaded node (each keeps what
  // the group changed, by the group's place in the log), or the last one undone.
  showClasses(added) {
    const at = this.session.editCount;
    for (const entry of this.entries()) {
      const c = entry.columns;
      const points = this.pointsOf(c);
      c.changes ??= [];
      if (added) {
        c.changes[at - 1] = this.session.applyLast(points, entry.node);
      } else {
        this.session.undoOnto(points, c.baseClasses, c.changes[at], entry.node);
        c.changes.length = Math.min(c.changes.length, at);
      }
      entry.points.geometry.attributes.classification.needsUpdate = true;
    }
  }
}
