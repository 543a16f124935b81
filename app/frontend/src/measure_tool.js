// "計測": a mode per kind of measure; each left click picks the drawn point under the
// cursor; once the kind has its points the result is shown in true coordinates and
// the next click starts over. The picked points and lines are drawn on the overlay.
import { MEASURES, measureRows, trueCoordinates } from './measure.js';

const $ = (id) => document.getElementById(id);

export class MeasureTool {
  constructor({ viewer, origin, shown, banner }) {
    this.viewer = viewer;
    this.origin = origin;
    this.shown = shown;
    this.banner = banner;
    this.kind = null;
    this.points = []; // relative to the origin, as drawn
    for (const button of document.querySelectorAll('[data-meas]')) {
      button.addEventListener('click', () => (this.kind === button.dataset.meas ? this.stop() : this.start(button.dataset.meas)));
    }
    $('measclr').addEventListener('click', () => this.clear());
  }

  get active() { return this.kind !== null; }

  start(kind) {
    this.kind = kind;
    this.points = [];
    for (const button of document.querySelectorAll('[data-meas]')) button.classList.toggle('active', button.dataset.meas === kind);
    $('measmsg').textContent = MEASURES[kind].points === 1 ? '点をクリックしてください' : '1 点目をクリックしてください';
    this.banner(`計測: ${MEASURES[kind].title}（左クリックで点を選ぶ）`);
    this.viewer.redraw();
  }

  stop() {
    if (!this.active) return;
    this.kind = null;
    for (const button of document.querySelectorAll('[data-meas]')) button.classList.remove('active');
    $('measmsg').textContent = '';
    this.banner(null);
    this.viewer.redraw();
  }

  clear() {
    this.points = [];
    $('measresult').replaceChildren();
    $('measmsg').textContent = this.kind ? '1 点目をクリックしてください' : '';
    this.viewer.redraw();
  }

  // A left click at CSS pixel (x, y) while measuring. Gives whether a point was taken.
  click(x, y) {
    const hit = this.viewer.pick(x, y, this.shown);
    if (!hit) {
      $('measmsg').textContent = 'カーソルの下に点がありません。点の上をクリックしてください';
      return false;
    }
    const need = MEASURES[this.kind].points;
    if (this.points.length >= need) this.points = [];
    this.points.push(hit.position);
    if (this.points.length < need) {
      $('measmsg').textContent = '2 点目をクリックしてください';
    } else {
      $('measmsg').textContent = '';
      this.show(measureRows(this.kind, this.points.map((p) => trueCoordinates(p, this.origin))));
    }
    this.viewer.redraw();
    return true;
  }

  show(rows) {
    const out = $('measresult');
    out.replaceChildren(...rows.map(([label, value]) => {
      const row = document.createElement('div');
      row.className = 'row';
      const name = Object.assign(document.createElement('span'), { textContent: label });
      name.style.minWidth = '56px';
      const text = Object.assign(document.createElement('b'), { textContent: value });
      row.append(name, text);
      return row;
    }));
  }

  // Markers and the line between the picked points, on the overlay's 2D context.
  draw(ctx) {
    const screen = this.points.map((p) => this.viewer.toScreen(p));
    ctx.save();
    ctx.strokeStyle = '#ffd84a';
    ctx.fillStyle = '#ffd84a';
    ctx.lineWidth = 2;
    if (screen.length === 2 && screen[0] && screen[1]) {
      ctx.beginPath();
      ctx.moveTo(screen[0].x, screen[0].y);
      ctx.lineTo(screen[1].x, screen[1].y);
      ctx.stroke();
    }
    for (const s of screen) {
      if (!s) continue;
      ctx.beginPath();
      ctx.arc(s.x, s.y, 4, 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.restore();
  }
}
