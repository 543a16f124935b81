// The document's own behaviour: tabs, section heads, fold toggles, slider read-outs, the
// rows that depend on another control, the right panel kept clear of the clip box's pad
// and what Ctrl+A selects. No drawing or data here.

import { fillHelp } from './help_texts.js';

const $ = (id) => document.getElementById(id);

export function wireTabs() {
  const tabs = [...document.querySelectorAll('#tabs > button')];
  for (const tab of tabs) {
    tab.addEventListener('click', () => {
      for (const other of tabs) {
        other.classList.toggle('active', other === tab);
        $(other.dataset.pane).hidden = other !== tab;
      }
    });
  }
}

function setArrow(button, open) {
  const arrow = button.querySelector('.arrow');
  if (arrow) arrow.textContent = open ? '▾' : '▸';
  else button.textContent = button.textContent.replace(/^[▸▾]/, open ? '▾' : '▸');
}

// A block just opened below the foot of its scrolling panel comes into sight, as far as
// its head stays in sight.
function scrollOpened(head, body) {
  let box = body.parentElement;
  while (box && !['auto', 'scroll'].includes(getComputedStyle(box).overflowY)) box = box.parentElement;
  if (!box) return;
  const view = box.getBoundingClientRect();
  const below = body.getBoundingClientRect().bottom - view.bottom;
  if (below > 0) box.scrollTop += Math.min(below, head.getBoundingClientRect().top - view.top);
}

// Section heads (data-body) and fold toggles (data-fold) open and close their block.
export function wireFolds() {
  for (const head of document.querySelectorAll('[data-body], [data-fold]')) {
    const body = $(head.dataset.body ?? head.dataset.fold);
    head.addEventListener('click', () => {
      body.hidden = !body.hidden;
      setArrow(head, !body.hidden);
      if (!body.hidden) scrollOpened(head, body);
    });
  }
}

// While the clip box's pad is shown, the right panel ends above it (the pad floats over
// the panel's corner and would cover its lowest controls, "バッチ処理を開く" among them);
// the panel scrolls. It follows the pad shown, hidden or folded, and the window's size.
const PAD_GAP = 10;
const PANEL_MIN_HEIGHT = 120;

export function wirePadClearance() {
  const pad = $('boxpad');
  const panel = $('measpanel');
  const fit = () => {
    const top = panel.getBoundingClientRect().top;
    panel.style.maxHeight = pad.hidden ? '' : `${Math.max(PANEL_MIN_HEIGHT, pad.getBoundingClientRect().top - PAD_GAP - top)}px`;
  };
  new ResizeObserver(fit).observe(pad);
  window.addEventListener('resize', fit);
  fit();
}

export function wireReadouts() {
  for (const out of document.querySelectorAll('.val[data-for]')) {
    const input = $(out.dataset.for);
    input.addEventListener('input', () => { out.textContent = input.value; });
  }
}

export function wireDependentRows() {
  const follow = (id, apply) => {
    $(id).addEventListener('change', apply);
    apply();
  };
  follow('gmethod', () => {
    const csf = $('gmethod').value === 'csf';
    $('smrfpreset').hidden = csf;
    $('smrffields').hidden = csf;
    $('csfpreset').hidden = !csf;
    $('csffields').hidden = !csf;
  });
  follow('proj', () => { $('flyspeedRow').hidden = $('proj').value === 'o'; });
  follow('batchmode', () => { $('batchfmtrow').hidden = $('batchmode').value !== 'export'; });
  follow('mode', () => {
    const mode = $('mode').value;
    $('rgbadjRow').hidden = mode !== '0';
    $('crangeRow').hidden = mode !== '1' && mode !== '2';
    $('crlabel').textContent = mode === '2' ? '反射強度の範囲' : '高さの範囲';
  });
  follow('clipon', () => {
    $('clipModeRow').hidden = !$('clipon').checked;
    $('boxpad').hidden = !$('clipon').checked;
  });
}

// Buttons that only open or close one of the document's dialogs.
export function wireDialogs() {
  const opens = { guidebtn: 'guide', ossopen: 'ossmodal', batchopen: 'batch' };
  const closes = { guideclose: 'guide', guideok: 'guide', helpclose: 'helpmodal', ossclose: 'ossmodal', batchclose: 'batch' };
  for (const [button, dialog] of Object.entries(opens)) $(button).addEventListener('click', () => { $(dialog).hidden = false; });
  for (const [button, dialog] of Object.entries(closes)) $(button).addEventListener('click', () => { $(dialog).hidden = true; });
  // An information mark opens the help dialog with its own explanation.
  for (const mark of document.querySelectorAll('.info[data-help]')) {
    mark.addEventListener('click', () => {
      // Titled after the control's label, or the heading's own text; a mark beside
      // neither (a hint, the guide's example) is titled after its own summary.
      const row = mark.closest('.row, h3, .ghead');
      const label = row?.querySelector('label');
      const own = [...(row?.childNodes ?? [])].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');
      const heading = (label ? label.textContent : own).trim();
      $('helptitle').textContent = heading || mark.title;
      fillHelp($('helpbody'), mark.dataset.help, heading ? mark.title : null);
      $('helpmodal').hidden = false;
    });
  }
}

// Ctrl+A selects the text of the field being typed in, never the whole page's text.
export function wireSelectAll() {
  const typing = (target) => target instanceof HTMLTextAreaElement
    || (target instanceof HTMLInputElement && ['text', 'number', 'search'].includes(target.type));
  window.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.code === 'KeyA' && !typing(e.target)) e.preventDefault();
  });
}
