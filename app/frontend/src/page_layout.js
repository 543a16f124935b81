// The document's own behaviour: tabs, section heads, fold toggles, slider read-outs and
// the rows that depend on another control. No drawing or data here.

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

// Section heads (data-body) and fold toggles (data-fold) open and close their block.
export function wireFolds() {
  for (const head of document.querySelectorAll('[data-body], [data-fold]')) {
    const body = $(head.dataset.body ?? head.dataset.fold);
    head.addEventListener('click', () => {
      body.hidden = !body.hidden;
      setArrow(head, !body.hidden);
    });
  }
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
