// The "表示" section: reads its controls into the viewer's display settings, keeps the
// colouring to one the data has (colour_modes.js), the colour-range row and its end texts
// in step with the colouring and its automatic range (colour_range.js), and the view
// buttons.
import { startMode, usableMode } from './colour_modes.js';
import { automaticRanges, sliderScale } from './colour_range.js';
import { COLOUR_MODES } from './point_material.js';

const $ = (id) => document.getElementById(id);
const { height: HEIGHT, intensity: INTENSITY } = COLOUR_MODES;

export class DisplayPanel {
  // tell(text): says why the colouring is not the one chosen.
  constructor(viewer, { tell }) {
    this.viewer = viewer;
    this.tell = tell;
    this.origin = [0, 0, 0];
    this.data = null; // {pdrf, loaded, rgbMax, intensityMax} of the open project
    this.reset([0, 1]);
    for (const id of ['rgbadj', 'ramp', 'psize', 'ptmode', 'ptshape', 'sset', 'edl', 'edls', 'bgcol', 'proj', 'flyspeed', 'axisgizmo']) {
      $(id).addEventListener('input', () => this.apply());
      $(id).addEventListener('change', () => this.apply());
    }
    $('mode').addEventListener('change', () => this.chooseMode());
    for (const id of ['crlo', 'crhi']) {
      $(id).addEventListener('input', () => {
        // The two thumbs never cross.
        if (Number($('crlo').value) > Number($('crhi').value)) {
          if (id === 'crlo') $('crlo').value = $('crhi').value;
          else $('crhi').value = $('crlo').value;
        }
        const scale = this.scale(this.mode());
        this.manual[this.mode()] = [scale.value(Number($('crlo').value)), scale.value(Number($('crhi').value))];
        this.apply();
      });
    }
    $('crauto').addEventListener('click', () => {
      this.manual[this.mode()] = null;
      this.settled = false;
      this.follow();
      this.showRange();
      this.apply();
    });
    for (const button of document.querySelectorAll('[data-view]')) {
      button.addEventListener('click', () => viewer.view(button.dataset.view));
    }
  }

  mode() { return Number($('mode').value); }

  // Ranges of a new project: the whole data range of each ranged colouring, no
  // automatic range yet, no manual one.
  reset(heights) {
    this.full = { [HEIGHT]: heights, [INTENSITY]: [0, 1 / 65535] };
    this.auto = { [HEIGHT]: null, [INTENSITY]: null };
    this.manual = { [HEIGHT]: null, [INTENSITY]: null };
    // Whether the automatic ranges are taken: once the first view has all its points.
    this.settled = false;
  }

  // A newly opened project: its box and origin, its point format, the colouring kept
  // with its view.
  setData({ box, origin, pdrf, savedMode }) {
    this.origin = origin;
    this.reset([box.min[2], box.max[2]]);
    this.data = { pdrf, loaded: false, rgbMax: 0, intensityMax: 0 };
    this.setMode(startMode(savedMode, this.data));
  }

  // Shows colouring `mode` (the rows that go with it follow the list's change).
  setMode(mode) {
    $('mode').value = String(mode);
    $('mode').dispatchEvent(new Event('change'));
  }

  // The user chose a colouring: one without its data gives way to height, with a word.
  chooseMode() {
    const { mode, note } = this.data ? usableMode(this.mode(), this.data) : { mode: this.mode(), note: null };
    if (note) {
      this.tell(note);
      this.setMode(mode);
      return;
    }
    this.showRange();
    this.apply();
  }

  // The loaded points as they arrive: what the data has for colouring, and the automatic
  // ranges over the points seen (taken until the first view has all its points, and
  // again on "自動").
  follow() {
    const store = this.viewer.store;
    if (!this.data || !store) return;
    const entries = [...store.visible()];
    if (!entries.length) return;
    const before = this.dataRange().join();
    Object.assign(this.data, { loaded: true, rgbMax: store.rgbMax, intensityMax: store.intensityMax });
    this.full[INTENSITY] = [0, Math.max(1, store.intensityMax) / 65535];
    if (!this.settled) {
      const auto = automaticRanges(store.seenPoints());
      this.auto[HEIGHT] = auto.height;
      this.auto[INTENSITY] = auto.intensity;
      this.settled = Boolean(this.viewer.timings.fullBudget);
    }
    const { note } = usableMode(this.mode(), this.data);
    if (note) {
      this.tell(note);
      this.setMode(HEIGHT);
    } else if (this.dataRange().join() !== before) {
      this.showRange();
      this.apply();
    }
  }

  // The sliders' scale of a ranged colouring.
  scale(mode) { return sliderScale(this.full[mode], this.auto[mode] ?? this.full[mode]); }

  // The colouring's range in data units: the user's, else the automatic one.
  dataRange() {
    const mode = this.mode();
    if (mode !== HEIGHT && mode !== INTENSITY) return [0, 1];
    const [lo, hi] = this.manual[mode] ?? this.auto[mode] ?? this.full[mode];
    return [lo, Math.max(hi, lo + 1e-9)];
  }

  showRange() {
    const mode = this.mode();
    if (mode !== HEIGHT && mode !== INTENSITY) return;
    const scale = this.scale(mode);
    const [lo, hi] = this.dataRange();
    $('crlo').value = scale.position(lo);
    $('crhi').value = scale.position(hi);
    const text = mode === HEIGHT ? (v) => `${(v + this.origin[2]).toFixed(2)} m` : (v) => `${Math.round(v * 65535)}`;
    $('crlotxt').textContent = text(lo);
    $('crhitxt').textContent = text(hi);
  }

  settings() {
    return {
      mode: this.mode(),
      rgbAdjust: Number($('rgbadj').value),
      ramp: Number($('ramp').value),
      range: this.dataRange(),
      pointSize: Number($('psize').value),
      adaptive: $('ptmode').value === '1',
      round: $('ptshape').value === '1',
      quality: Number($('sset').value),
      edl: $('edl').checked,
      edlStrength: Number($('edls').value) / 300,
      background: Number($('bgcol').value),
      orthographic: $('proj').value === 'o',
      flySpeed: Number($('flyspeed').value),
      axisGuide: $('axisgizmo').checked,
    };
  }

  apply() {
    this.showRange();
    this.viewer.setDisplay(this.settings());
  }
}
