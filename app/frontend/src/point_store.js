// The points in memory: one drawable per decoded node, kept in the memory-bounded LRU
// cache. Each node keeps its own class array (the `classification` attribute, which the
// editing tools rewrite in place) and selection mask (`selected`), so class colours,
// class visibility and the selection are drawn by the shader without copies, and its
// tally (node_tally.js), from which the counts of the drawn points are summed.
import * as THREE from 'three';
import { LruCache } from './lru_cache.js';
import { clipTally, insideClip, sumTallies, tallyNode } from './node_tally.js';
import { nodeMaterial } from './point_material.js';

export class PointStore {
  constructor({ scene, uniforms, spacing, maxPoints }) {
    this.scene = scene;
    this.uniforms = uniforms;
    this.spacing = spacing;
    this.shown = new Set();
    this.cache = new LruCache(maxPoints, (key, entry) => this.dispose(entry));
    this.rgbMax = 0;
    this.intensityMax = 0;
  }

  has(key) { return this.cache.has(key); }

  add(node, columns) {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(columns.position, 3));
    geometry.setAttribute('rgb', new THREE.BufferAttribute(columns.rgb, 3, true));
    geometry.setAttribute('intensity', new THREE.BufferAttribute(columns.intensity, 1, true));
    geometry.setAttribute('classification', new THREE.BufferAttribute(columns.classification, 1));
    geometry.setAttribute('selected', new THREE.BufferAttribute(columns.selected ?? new Uint8Array(columns.count), 1));
    geometry.boundingBox = new THREE.Box3(new THREE.Vector3(...node.min), new THREE.Vector3(...node.max));
    geometry.boundingSphere = geometry.boundingBox.getBoundingSphere(new THREE.Sphere());
    const points = new THREE.Points(geometry, nodeMaterial(this.uniforms, this.spacing / 2 ** node.depth));
    points.matrixAutoUpdate = false;
    points.visible = false;
    this.scene.add(points);
    for (let i = 0; i < columns.count; ++i) if (columns.intensity[i] > this.intensityMax) this.intensityMax = columns.intensity[i];
    this.rgbMax = Math.max(this.rgbMax, columns.rgbMax);
    columns.tally ??= tallyNode(columns.classification, columns.selected);
    this.cache.set(node.key, { node, points, columns }, columns.count, this.shown);
  }

  dispose({ points }) {
    this.scene.remove(points);
    points.geometry.dispose();
    points.material.dispose();
  }

  // Shows exactly the given keys (those loaded) and marks them in use for the cache.
  show(keys) {
    this.shown = new Set(keys);
    for (const entry of this.cache.values()) entry.points.visible = this.shown.has(entry.node.key);
    for (const key of keys) this.cache.get(key);
    this.cache.trim(this.shown);
  }

  // The drawn nodes: {node, points, columns}.
  *visible() {
    for (const entry of this.cache.values()) if (entry.points.visible) yield entry;
  }

  get visiblePoints() {
    let n = 0;
    for (const entry of this.visible()) n += entry.columns.count;
    return n;
  }

  // The class table and the clip box as the shader has them now.
  seenBy() {
    const clip = this.uniforms.clipOn.value ? Array.from(this.uniforms.clipMatrix.value.elements) : null;
    return { table: this.uniforms.classTable.value.image.data, clip, key: clip?.join(',') ?? null };
  }

  // How many of a drawn node's points the user sees (see shownPoints), by `seenBy()`.
  seenCount(entry, { table, clip, key }) {
    const c = entry.columns;
    let perClass = c.tally.perClass;
    if (clip) {
      if (c.clipped?.key !== key || c.clipped.tally !== c.tally) {
        c.clipped = { key, tally: c.tally, perClass: clipTally(c.position, c.classification, clip, entry.node, perClass) };
      }
      perClass = c.clipped.perClass;
    }
    let n = 0;
    for (let code = 0; code < 256; ++code) if (perClass[code] && table[4 * code + 3] >= 128) n += perClass[code];
    return n;
  }

  // The drawn points the user sees: those of a class shown in the class list and, while
  // the clip box is on, inside it (deleted and duplicate points are hidden classes).
  shownPoints() {
    const seen = this.seenBy();
    let n = 0;
    for (const entry of this.visible()) n += this.seenCount(entry, seen);
    return n;
  }

  // The points the user sees, node by node, for figures taken over them (the automatic
  // colour range): {columns, count, keep(i)}, keep null where the node's every point is seen.
  *seenPoints() {
    const seen = this.seenBy();
    for (const entry of this.visible()) {
      const c = entry.columns;
      const count = this.seenCount(entry, seen);
      const keep = count === c.count ? null
        : (i) => seen.table[4 * c.classification[i] + 3] >= 128 && (!seen.clip || insideClip(seen.clip, c.position, i));
      yield { columns: c, count, keep };
    }
  }

  // A node's classes or selection changed (the editing tools): its counts follow.
  retally(entry) {
    const attributes = entry.points.geometry.attributes;
    entry.columns.tally = tallyNode(attributes.classification.array, attributes.selected.array);
  }

  // Over the drawn nodes: {points, classCounts: Map code -> points, selected}.
  drawnTally() {
    return sumTallies([...this.visible()].map((entry) => entry.columns.tally));
  }

  // Points per class code over the drawn nodes.
  classCounts() { return this.drawnTally().classCounts; }

  // Lets go of every node; gives the buffers their columns held, so that the caller can
  // hand them to workers about to stop (which frees them now, not at some later
  // collection of the page's heap).
  clear() {
    const buffers = new Set();
    for (const { columns } of this.cache.values()) {
      for (const value of [...Object.values(columns), ...(columns.changes ?? []).flatMap((c) => (c ? [c.indices, c.old] : []))]) {
        if (ArrayBuffer.isView(value)) buffers.add(value.buffer);
      }
    }
    this.cache.clear();
    this.shown = new Set();
    return [...buffers];
  }
}
