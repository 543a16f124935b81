// The selection tools on the view: "囲んで選択" and "選択解除（なぞる）" draw a lasso with
// the left button, "塊を選ぶ" takes the piece under a click; Alt held does the opposite.
// One tool at a time, shown in the mode banner; Esc drops the lasso being drawn, then
// the tool.
const $ = (id) => document.getElementById(id);
const CLICK_SLOP = 4; // pixels a piece click may move and still be a click
// The mode banner of each selection tool.
const MODE_BANNERS = {
  lasso: '囲んで選択: 左ドラッグで囲んだ点が選択に加わります（Alt を押しながらで外す）',
  erase: '選択解除: 左ドラッグで囲んだ点が選択から外れます（Alt を押しながらで加える）',
  piece: '塊を選ぶ: クリックした塊が選択に加わります（Alt+クリックで外す）',
};

export class SelectionTools {
  // banner(mode): the tool now on ({icon, text}) or none; ready(): whether a project is
  // open; blocked(): whether the left button belongs to another handle (the clip gizmo);
  // onLasso(path, subtract) and onPiece(x, y, subtract): what the user drew or clicked.
  constructor({ viewer, banner, ready, blocked, onLasso, onPiece }) {
    Object.assign(this, { viewer, banner, ready, blocked, onLasso, onPiece });
    this.mode = null; // 'lasso' | 'erase' | 'piece' | null
    this.path = null; // lasso being drawn: [[x, y], ...] in CSS pixels
    this.alt = false;
    this.wire();
  }

  setMode(mode) {
    if (mode !== this.mode) this.banner(mode ? { icon: '✏️', text: MODE_BANNERS[mode] } : null);
    this.mode = mode;
    this.path = null;
    $('lasso').classList.toggle('active', mode === 'lasso');
    $('erase').classList.toggle('active', mode === 'erase');
    $('segsel').classList.toggle('active', mode === 'piece');
    this.viewer.redraw();
  }

  toggle(mode) { this.setMode(this.mode === mode ? null : mode); }

  // Whether the left button draws a lasso (and so does not rotate).
  get capturing() { return this.mode === 'lasso' || this.mode === 'erase'; }

  // Whether the lasso (or a piece click) takes points away.
  get subtracting() { return this.mode === 'piece' ? this.alt : (this.mode === 'erase') !== this.alt; }

  // Esc: the lasso being drawn goes, else the tool.
  escape() {
    if (this.path) {
      this.path = null;
      this.viewer.redraw();
    } else {
      this.setMode(null);
    }
  }

  finishLasso() {
    const path = this.path;
    const subtract = this.subtracting;
    this.path = null;
    this.viewer.redraw();
    this.onLasso(path, subtract);
  }

  // The lasso line on the 2D overlay.
  draw(ctx) {
    if (!this.path?.length) return;
    ctx.save();
    ctx.strokeStyle = this.subtracting ? '#e57368' : '#ffd84d';
    ctx.setLineDash([5, 4]);
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    this.path.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    ctx.closePath();
    ctx.stroke();
    ctx.restore();
  }

  wire() {
    const canvas = this.viewer.canvas;
    canvas.addEventListener('pointerdown', (e) => {
      if (this.mode === 'piece' && e.button === 0 && !e.ctrlKey) {
        this.alt = e.altKey;
        this.pieceClick = { x: e.clientX, y: e.clientY };
        return;
      }
      if (!this.capturing || e.button !== 0 || e.ctrlKey || !this.ready() || this.blocked()) return;
      this.alt = e.altKey;
      this.path = [[e.offsetX, e.offsetY]];
      canvas.setPointerCapture(e.pointerId);
    });
    canvas.addEventListener('pointermove', (e) => {
      if (!this.path) return;
      this.alt = e.altKey;
      // Moves the engine merged into one event still trace the lasso.
      for (const m of e.getCoalescedEvents?.() ?? [e]) {
        const [lx, ly] = this.path.at(-1);
        if (Math.hypot(m.offsetX - lx, m.offsetY - ly) >= 2) this.path.push([m.offsetX, m.offsetY]);
      }
      this.viewer.redraw();
    });
    canvas.addEventListener('pointerup', (e) => {
      if (this.path) this.finishLasso();
      const click = this.pieceClick;
      this.pieceClick = null;
      if (click && Math.hypot(e.clientX - click.x, e.clientY - click.y) <= CLICK_SLOP) this.onPiece(e.clientX, e.clientY, this.alt);
    });
    window.addEventListener('keydown', (e) => {
      if (e.key === 'Alt') { this.alt = true; this.viewer.redraw(); }
    });
    window.addEventListener('keyup', (e) => {
      if (e.key === 'Alt') { this.alt = false; this.viewer.redraw(); }
    });
    // A key let go in another window never comes back up here.
    window.addEventListener('blur', () => { this.alt = false; });
  }
}
