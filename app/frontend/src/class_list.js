// The class list: each class present with its colour, its point count and a switch
// that shows or hides it (and a lock that keeps it out of selections, for the editing
// tools). Gives the shader's 256-entry class table and the classes a selection leaves out.
import { CLASSES, HIDDEN_BY_DEFAULT, classColour, className } from './colour_tables.js';

const $ = (id) => document.getElementById(id);
// Counts of the drawn points only: amber, as the page's warnings.
const DRAWN_ONLY = '#e0a040';

function rgbOf(css) {
  const probe = document.createElement('canvas').getContext('2d');
  probe.fillStyle = css;
  const hex = probe.fillStyle; // normalised to #rrggbb
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

export class ClassList {
  constructor(onChange) {
    this.onChange = onChange;
    this.hidden = new Set(HIDDEN_BY_DEFAULT);
    this.locked = new Set();
    this.counts = new Map();
    this.countsAreWhole = false;
    this.colours = Array.from({ length: 256 }, (_, code) => rgbOf(classColour(code)));
    const assign = $('assignsel');
    for (const [code, [name]] of CLASSES) {
      if (HIDDEN_BY_DEFAULT.has(code)) continue;
      assign.append(new Option(`${code} ${name}`, String(code)));
    }
  }

  shown(code) { return !this.hidden.has(code); }

  // The classes a selection made now leaves out: the locked ones, and the hidden ones,
  // since what the user cannot see is never selected (deleted and duplicate points
  // included, hidden from the start). Showing a class makes it selectable again.
  unselectable() {
    return [...new Set([...this.hidden, ...this.locked])].sort((a, b) => a - b);
  }

  pixels() {
    const out = new Uint8Array(256 * 4);
    for (let code = 0; code < 256; ++code) {
      out.set(this.colours[code], 4 * code);
      out[4 * code + 3] = this.hidden.has(code) ? 0 : 255;
    }
    return out;
  }

  // counts: Map code -> points; whole: whether they cover the whole cloud (overlay
  // histogram) or only the points drawn now.
  // The list is rebuilt only when they changed: a row rebuilt under the pointer would
  // lose the click being made on it.
  setCounts(counts, whole) {
    const same = whole === this.countsAreWhole && counts.size === this.counts.size
      && [...counts].every(([code, n]) => this.counts.get(code) === n);
    this.counts = counts;
    this.countsAreWhole = whole;
    if (!same || !$('clslist').childElementCount) this.render();
  }

  toggle(set, code) {
    if (set.has(code)) set.delete(code);
    else set.add(code);
    this.render();
    this.onChange();
  }

  render() {
    const list = $('clslist');
    const rows = [];
    const codes = [...new Set([...this.counts.keys(), ...[...this.hidden].filter((c) => this.counts.has(c))])].sort((a, b) => a - b);
    for (const code of codes) {
      const row = document.createElement('div');
      row.className = 'row';
      const eye = document.createElement('button');
      eye.textContent = this.hidden.has(code) ? '○' : '●';
      eye.title = this.hidden.has(code) ? '表示する' : '隠す';
      eye.style.color = classColour(code);
      eye.addEventListener('click', () => this.toggle(this.hidden, code));
      const lock = document.createElement('button');
      lock.textContent = this.locked.has(code) ? '🔒' : '選';
      lock.title = this.locked.has(code) ? '選択できるようにする' : '選択から外す（ロック）';
      if (this.hidden.has(code) && !this.locked.has(code)) {
        lock.title = '隠している間は選択されません（表示すると選択できます）';
        lock.style.opacity = '0.45';
      }
      lock.addEventListener('click', () => this.toggle(this.locked, code));
      const name = document.createElement('span');
      name.textContent = `${code} ${className(code)}`;
      name.style.flex = '1 1 auto';
      const count = document.createElement('span');
      count.className = 'val';
      count.textContent = (this.counts.get(code) ?? 0).toLocaleString('ja-JP');
      count.title = this.countsAreWhole ? '点群全体の点数' : 'いま読み込んで表示している点だけの点数';
      if (!this.countsAreWhole) count.style.color = DRAWN_ONLY;
      row.append(eye, lock, name, count);
      rows.push(row);
    }
    // Where the counts cover only the drawn points, the list says so above them, in amber.
    const note = document.createElement('div');
    note.className = 'selhint countscope';
    note.textContent = this.countsAreWhole ? '点数は点群全体の数です' : '⚠ 点数は表示中の点だけの数です（読み込んでいない点は含みません）';
    if (!this.countsAreWhole) note.style.color = DRAWN_ONLY;
    list.replaceChildren(note, ...rows);
  }
}
