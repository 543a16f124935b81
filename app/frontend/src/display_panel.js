// The "表示" section: reads its controls into the viewer's display settings, keeps the
// colour-range row and its end texts in step with the colouring, and the view buttons.
const $ = (id) => document.getElementById(id);

// The data ranges the range sliders span: height (relative z) and intensity (0..1).
export class DisplayPanel {
  constructor(viewer) {
    this.viewer = viewer;
    this.heightRange = [0, 1];
    this.intensityRange = [0, 1];
    this.origin = [0, 0, 0];
    this.ranges = { 1: [0, 1000], 2: [0, 1000] }; // slider positions per colouring
    for (const id of ['mode', 'rgbadj', 'ramp', 'psize', 'ptmode', 'ptshape', 'sset', 'edl', 'edls', 'bgcol', 'proj', 'flyspeed', 'axisgizmo']) {
      $(id).addEventListener('input', () => this.apply());
      $(id).addEventListener('change', () => this.apply());
    }
    $('mode').addEventListener('change', () => this.showRange());
    for (const id of ['crlo', 'crhi']) {
      $(id).addEventListener('input', () => {
        // The two thumbs never cross.
        if (Number($('crlo').value) > Number($('crhi').value)) {
          if (id === 'crlo') $('crlo').value = $('crhi').value;
          else $('crhi').value = $('crlo').value;
        }
        this.ranges[$('mode').value] = [Number($('crlo').value), Number($('crhi').value)];
        this.apply();
      });
    }
    $('crauto').addEventListener('click', () => {
      this.ranges[$('mode').value] = [0, 1000];
      this.showRange();
      this.apply();
    });
    for (const button of document.querySelectorAll('[data-view]')) {
      button.addEventListener('click', () => viewer.view(button.dataset.view));
    }
  }

  // Data of a newly opened project.
  setData({ box, origin, intensityMax }) {
    this.heightRange = [box.min[2], box.max[2]];
    this.origin = origin;
    this.intensityRange = [0, Math.max(1, intensityMax) / 65535];
    this.ranges = { 1: [0, 1000], 2: [0, 1000] };
    this.showRange();
    this.apply();
  }

  setIntensityMax(max) {
    const top = Math.max(1, max) / 65535;
    if (top <= this.intensityRange[1]) return;
    this.intensityRange = [0, top];
    this.apply();
  }

  showRange() {
    const mode = $('mode').value;
    const [lo, hi] = this.ranges[mode] ?? [0, 1000];
    $('crlo').value = lo;
    $('crhi').value = hi;
    this.writeRangeTexts();
  }

  // The colouring's range in data units, from the slider positions.
  dataRange() {
    const mode = $('mode').value;
    const span = mode === '2' ? this.intensityRange : this.heightRange;
    const [lo, hi] = (this.ranges[mode] ?? [0, 1000]).map((v) => span[0] + ((span[1] - span[0]) * v) / 1000);
    return [lo, Math.max(hi, lo + 1e-9)];
  }

  writeRangeTexts() {
    const mode = $('mode').value;
    if (mode !== '1' && mode !== '2') return;
    const [lo, hi] = this.dataRange();
    const text = mode === '1' ? (v) => `${(v + this.origin[2]).toFixed(2)} m` : (v) => `${Math.round(v * 65535)}`;
    $('crlotxt').textContent = text(lo);
    $('crhitxt').textContent = text(hi);
  }

  settings() {
    return {
      mode: Number($('mode').value),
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
    this.writeRangeTexts();
    this.viewer.setDisplay(this.settings());
  }
}

