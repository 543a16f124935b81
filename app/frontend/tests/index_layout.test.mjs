// The page document against the layout it must have: every id, label, range, default,
// option list, help mark, initial visibility, stacking order, and the inline error
// display run on a stand-in window.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';

import { byId, cssRules, elements, parseHtml, text } from './html_tree.mjs';

const source = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
const root = parseHtml(source);
const ids = byId(root);
const el = (id) => {
  const found = ids.get(id);
  assert.ok(found, `no element #${id}`);
  return found;
};
const labelOf = (id) => {
  const label = elements(root, (n) => n.tag === 'label' && n.attrs.for === id)[0];
  return label ? text(label) : undefined;
};
const has = (node, attr) => Object.hasOwn(node.attrs, attr);
const classes = (node) => (node.attrs.class ?? '').split(/\s+/);
const styleSheet = elements(root, (n) => n.tag === 'style').map((n) => n.raw).join('\n');
const rules = cssRules(styleSheet);
const cssOf = (selector, prop) => {
  let value;
  for (const rule of rules) if (rule.selectors.includes(selector) && prop in rule.decls) value = rule.decls[prop];
  return value;
};

describe('document head and scripts', () => {
  test('language, character set, viewport and title', () => {
    const html = elements(root, (n) => n.tag === 'html')[0];
    assert.equal(html.attrs.lang, 'ja');
    const metas = elements(root, (n) => n.tag === 'meta');
    assert.ok(metas.some((m) => m.attrs.charset?.toLowerCase() === 'utf-8'));
    assert.ok(metas.some((m) => m.attrs.name === 'viewport' && m.attrs.content === 'width=device-width, initial-scale=1'));
    assert.equal(text(elements(root, (n) => n.tag === 'title')[0]), 'Lumivex');
  });

  test('one style sheet, one inline script, and bundle.js as a module at the end of the body', () => {
    assert.equal(elements(root, (n) => n.tag === 'style').length, 1);
    const scripts = elements(root, (n) => n.tag === 'script');
    assert.equal(scripts.filter((s) => !has(s, 'src')).length, 1);
    const modules = scripts.filter((s) => s.attrs.type === 'module');
    assert.deepEqual(modules.map((s) => s.attrs.src), ['bundle.js']);
    const body = elements(root, (n) => n.tag === 'body')[0];
    const lastElement = body.children.filter((c) => c.tag[0] !== '#').at(-1);
    assert.equal(lastElement, modules[0]);
  });

  test('dark page that never scrolls', () => {
    assert.equal(cssOf('body', 'background'), '#1a1a1a');
    assert.equal(cssOf('body', 'color'), '#ddd');
    assert.equal(cssOf('body', 'overflow'), 'hidden');
    assert.match(cssOf('body', 'font'), /system-ui,"Segoe UI",sans-serif/);
  });
});

// [id, label, min, max, step, default]
const SLIDERS = [
  ['rgbadj', '色の調整', '-100', '100', '1', '0'],
  ['crlo', null, '0', '1000', '1', '0'],
  ['crhi', null, '0', '1000', '1', '1000'],
  ['psize', '点サイズ', '0.5', '8', '0.5', '2'],
  ['sset', '表示品質', '20', '400', '10', '320'],
  ['edls', '陰影の強さ', '0', '800', '20', '300'],
  ['bgcol', '背景', '0', '255', '1', '26'],
  ['flyspeed', '移動の速さ', '10', '300', '10', '80'],
  ['bandnear', '近', '0', '100', '1', '0'],
  ['bandfar', '遠', '0', '100', '1', '100'],
  ['intbandmin', '下限', '0', '100', '1', '0'],
  ['intbandmax', '上限', '0', '100', '1', '100'],
];

describe('sliders', () => {
  for (const [id, label, min, max, step, value] of SLIDERS) {
    test(`#${id}`, () => {
      const input = el(id);
      assert.equal(input.tag, 'input');
      assert.equal(input.attrs.type, 'range');
      assert.deepEqual([input.attrs.min, input.attrs.max, input.attrs.step, input.attrs.value], [min, max, step, value]);
      if (label) assert.equal(labelOf(id), label);
    });
  }
});

// [id, label, step, min, max or null, default or null]
const NUMBERS = [
  ['seghag', '地面からの高さ', '1', '2', '200', '30'],
  ['smrf_window', 'window (m)', '1', '1', null, null],
  ['smrf_slope', 'slope', '0.05', '0', null, null],
  ['smrf_threshold', 'threshold (m)', '0.05', '0', null, null],
  ['smrf_cell', 'cell (m)', '0.1', '0.1', null, null],
  ['csf_resolution', '布の間隔 (m)', '0.1', '0.1', null, null],
  ['csf_rigidness', '布の硬さ', '1', '1', '3', null],
  ['csf_threshold', 'threshold (m)', '0.01', '0.01', null, null],
  ['csf_hdiff', 'hdiff (m)', '0.05', '0', null, null],
  ['ror_radius', '半径 (m)', '0.05', '0.01', null, null],
  ['ror_mink', '最小点数', '1', '1', null, null],
  ['dedupvoxel', '判定距離 (m)', '0.001', '0.001', null, '0.01'],
];

describe('number fields', () => {
  for (const [id, label, step, min, max, value] of NUMBERS) {
    test(`#${id}`, () => {
      const input = el(id);
      assert.equal(input.attrs.type, 'number');
      assert.equal(labelOf(id), label);
      assert.equal(input.attrs.step, step);
      assert.equal(input.attrs.min, min);
      assert.equal(input.attrs.max, max ?? undefined);
      assert.equal(input.attrs.value, value ?? undefined, 'preset-filled fields carry no value');
    });
  }
  test('the height above ground is followed by its unit', () => {
    assert.match(text(el('seghag').parent), /cm$/);
  });
});

// [id, label, checked]
const CHECKBOXES = [
  ['expkeepdeleted', '削除・重複点も保持', false],
  ['bandon', '奥行きで絞る', false],
  ['intbandon', '反射強度で絞る', false],
  ['clipon', '箱で絞り込む', false],
  ['gelm', '下方の異常点を除外', false],
  ['edl', '陰影', true],
  ['axisgizmo', '座標軸ガイド', true],
];

describe('check boxes', () => {
  for (const [id, label, checked] of CHECKBOXES) {
    test(`#${id}`, () => {
      assert.equal(el(id).attrs.type, 'checkbox');
      assert.equal(labelOf(id), label);
      assert.equal(has(el(id), 'checked'), checked);
    });
  }
});

const EXPORT_FORMATS = [['COPC (.copc.laz)', 'copc'], ['LAS (.las)', 'las'], ['LAZ (.laz)', 'laz'], ['E57 (.e57)', 'e57']];
// [id, label or null, [[text, value]...], selected value]
const LISTS = [
  ['expfmt', '形式', EXPORT_FORMATS, 'copc'],
  ['batchfmt', '形式', EXPORT_FORMATS, 'copc'],
  ['batchmode', '種類', [['インポート（点群 → .pcproj）', 'import'], ['書き出し（.pcproj → 点群）', 'export']], 'import'],
  ['segsensor', '計測の種類', [['SLAM・地上レーザー', 'slam'], ['UAV・航空レーザー', 'uav']], 'slam'],
  ['seggrain', '細かさ', [['粗い', 'coarse'], ['標準', 'normal'], ['細かい', 'fine']], 'normal'],
  ['gmethod', '地面の方式', [['標準（SMRF）', 'smrf'], ['下草に強い（CSF）', 'csf']], 'smrf'],
  ['smrfpreset', null, [['標準', 'standard'], ['平地・宅地', 'flat'], ['傾斜地', 'slope'], ['森林', 'forest'], ['都市', 'urban']], 'standard'],
  ['csfpreset', null, [['下草・草地', 'grass'], ['標準', 'standard'], ['森林（起伏あり）', 'forest'], ['傾斜地', 'slope']], 'grass'],
  ['rorkind', 'データの種類', [['航空レーザー', 'air'], ['UAV レーザー', 'uav'], ['SLAM・地上型', 'slam']], 'slam'],
  ['rorlevel', '除去の強さ', [['弱', 'weak'], ['中', 'mid'], ['強', 'strong']], 'mid'],
  ['mode', '色付け', [['RGB', '0'], ['高さ', '1'], ['反射強度', '2'], ['単色', '3'], ['分類', '4']], '0'],
  ['ramp', '配色', [['レインボー', '0'], ['Viridis', '1'], ['地形風', '2']], '0'],
  ['ptmode', '点タイプ', [['固定', '0'], ['可変', '1']], '0'],
  ['ptshape', '点の形', [['四角', '0'], ['丸', '1']], '0'],
  ['proj', '投影', [['パース', 'p'], ['オルソ', 'o']], 'p'],
];

describe('lists', () => {
  for (const [id, label, options, selected] of LISTS) {
    test(`#${id}`, () => {
      const select = el(id);
      assert.equal(select.tag, 'select');
      if (label) assert.equal(labelOf(id), label);
      const found = elements(select, (n) => n.tag === 'option');
      assert.deepEqual(found.map((o) => [text(o), o.attrs.value]), options);
      // The default is the one marked, or the first when none is.
      const marked = found.filter((o) => has(o, 'selected'));
      assert.ok(marked.length <= 1);
      assert.equal((marked[0] ?? found[0]).attrs.value, selected);
    });
  }
  test('the class list of 分類先 is left to the script', () => {
    assert.equal(labelOf('assignsel'), '分類先');
    assert.equal(elements(el('assignsel'), (n) => n.tag === 'option').length, 0);
  });
  test('both preset lists sit in the row 地面プリセット', () => {
    assert.equal(el('smrfpreset').parent, el('csfpreset').parent);
    assert.match(text(el('smrfpreset').parent), /^地面プリセット/);
  });
});

// [help key, title]
const HELP_MARKS = [
  ['rgb-adjust', '点群の色が暗い・ぼんやりしているときに使います。表示だけが変わり、書き出す色は変わりません'],
  ['point-type', '可変＝近くの点ほど大きく描いて隙間を埋める（奥行きが分かりやすい）'],
  ['point-shape', '丸は見た目がなめらか。ただし描画が重くなります'],
  ['bg-color', '黒〜白。白にすると点群のスクリーンショットをそのまま文書に貼れます'],
  ['fly-speed', 'WASD・矢印キーで動く速さ。点群の大きさに対する割合なので、寄っているときは自動的に細かく動きます'],
  ['depth-band', 'カメラから見た手前〜奥の範囲で選択を制限'],
  ['int-band', '点の反射の強さで選択を制限（木質と葉の分離など）'],
  ['clip-box', '3Dの箱の中だけ表示・選択（手前の障害物を避けて奥を選ぶ）'],
  ['classify', '選んだ点に「地面・建物・植生…」などの種別を付けます'],
  ['vegetation', '下草・低木／中木／高木 の使い分け'],
  ['classlist', '各種別の表示ON/OFFと、選択対象から外すロック（鍵）'],
  ['ground', '地面の点を自動で見つけて「地面」に分類'],
  ['smrf-window', '地面でないかたまりを取り除く大きさの目安'],
  ['smrf-slope', '許容する地面の傾き'],
  ['smrf-threshold', '地面とみなす高さの許容'],
  ['smrf-cell', '地面推定グリッドの1マスの大きさ'],
  ['csf-resolution', '布の網目の細かさ'],
  ['csf-rigidness', '1:急斜面 / 2:起伏 / 3:平坦'],
  ['csf-threshold', '布から地面とみなす距離（下草より小さく）'],
  ['csf-hdiff', '高低差の許容'],
  ['denoise', 'ポツンと浮いた外れ値を「ノイズ」に分類（すぐ消さず確認できます）'],
  ['ror-kind', '点の密度に合わせて「近さ」の目安を決めます'],
  ['ror-radius', 'この距離までを「近く」とみなします'],
  ['ror-mink', '半径内にこの数より少なければノイズ'],
  ['dedup', '重なったスキャンで密集した点を間引いて軽くします'],
  ['_none', 'こういうアイコンです'],
];

describe('information marks', () => {
  const marks = elements(root, (n) => has(n, 'data-help'));
  for (const [key, title] of HELP_MARKS) {
    test(key, () => {
      const mark = marks.find((m) => m.attrs['data-help'] === key);
      assert.ok(mark, `no mark for ${key}`);
      assert.equal(mark.attrs.title, title);
      assert.equal(text(mark), 'i');
      assert.ok(classes(mark).includes('info'));
    });
  }
  test('the bake row carries its help mark', () => {
    assert.ok(elements(el('bakerow'), (n) => n.attrs['data-help'] === 'bake').length === 1);
  });
  test('the mark is a 15 px circle with an italic serif i', () => {
    assert.equal(cssOf('.info', 'width'), '15px');
    assert.equal(cssOf('.info', 'border-radius'), '50%');
    assert.match(cssOf('.info', 'font'), /italic .*serif/);
  });
});

// [id, text, {primary, danger, disabled, title}]
const BUTTONS = [
  ['guidebtn', '?', { title: '使い方ガイドを開く' }],
  ['openbtn', '📥 新しく始める（インポート）', { primary: true }],
  ['openprojbtn', '📂 続きから開く (.pcproj)', {}],
  ['saveproj', '💾 現在のデータと作業を保存', { primary: true }],
  ['saveas', '別名で保存…', {}],
  ['export', '📦 点群を書き出す', {}],
  ['lasso', '囲んで選択', {}],
  ['erase', '選択解除（なぞる）', {}],
  ['segsel', '塊を選ぶ（実験）', {}],
  ['segredo', 'この設定で下ごしらえ', {}],
  ['invert', '選択反転', {}],
  ['selclr', '選択クリア', {}],
  ['selopttog', '▸ 選択オプション（奥行き / 反射強度 / 箱で絞る）', {}],
  ['clipreset', 'リセット', {}],
  ['assign', '✔ 選択した点を分類', { primary: true }],
  ['del', '🗑 選択した点を削除', { danger: true }],
  ['undo', '↶ 元に戻す（分類/削除）', { title: '手動の分類/削除を1つ戻す（Ctrl+Z）' }],
  ['bake', '✔ ここまでの編集を確定', { disabled: true, title: '編集内容のログを確定することで表示が軽くなることがあります。' }],
  ['smrfadvtog', '▸ 詳細設定', {}],
  ['pground', '地面を抽出', {}],
  ['roradvtog', '▸ 詳細設定', {}],
  ['pdenoise', 'ノイズ除去', {}],
  ['pdedup', '重複点を間引く', {}],
  ['undoprocess', '↶ 処理を元に戻す', { disabled: true, title: '直前の地面抽出/ノイズ除去/重複点間引きを1段階だけ元に戻します（パラメータを変えて試すのに便利）' }],
  ['ossopen', '収録されているソフトウェアとライセンスを見る', {}],
  ['crauto', '自動', { title: '点の大半が収まる範囲に戻す（外れ値を除く）' }],
  ['measclr', 'クリア', {}],
  ['batchopen', 'バッチ処理を開く', {}],
  ['modeexit', '終了 (Esc)', {}],
  ['es-import', '📥 新しく始める（インポート）', { primary: true }],
  ['es-openproj', '📂 続きから開く (.pcproj)', {}],
  ['boxpadtog', '–', { title: '折りたたむ' }],
  ['bpback', '◂ 手前', { title: '手前へ（長押しで連続）' }],
  ['bpfwd', '奥 ▸', { title: '奥へ（長押しで連続）' }],
  ['bpthin', '厚み −', { title: '断面を薄くする（送りも細かくなります）' }],
  ['bpthick', '厚み ＋', { title: '断面を厚くする' }],
  ['loadclose', '✕ 閉じる', {}],
  ['batchclose', '✕ 閉じる', {}],
  ['batchoutbtn', '参照…', {}],
  ['batchadd', '＋ ファイルを追加', {}],
  ['batchclr', '一覧をクリア', {}],
  ['batchrun', '▶ 開始', { primary: true }],
  ['batchstop', '■ 中断', { disabled: true, danger: true }],
  ['busycancel', '閉じる（処理を中断）', { danger: true }],
  ['cs-save', '💾 保存する', { primary: true }],
  ['cs-discard', '保存しないで続行', { danger: true }],
  ['cs-cancel', 'キャンセル', {}],
  ['lk-ro', '👁 読み取り専用で開く', { primary: true }],
  ['lk-take', '✎ 編集モードで開く（ロックを外す）', { danger: true }],
  ['lk-cancel', '開かない', {}],
  ['helpclose', '✕', { title: '閉じる' }],
  ['ossclose', '✕', {}],
  ['ossopentxt', 'ライセンス本文を開く', {}],
  ['guideclose', '✕', {}],
  ['guideok', 'はじめる', { primary: true }],
];

describe('buttons', () => {
  for (const [id, label, { primary = false, danger = false, disabled = false, title }] of BUTTONS) {
    test(`#${id}`, () => {
      const button = el(id);
      assert.equal(text(button), label);
      assert.equal(classes(button).includes('primary'), primary, 'main action');
      assert.equal(classes(button).includes('danger'), danger, 'destructive');
      assert.equal(has(button, 'disabled'), disabled, 'disabled at first');
      if (title) assert.equal(button.attrs.title, title);
    });
  }
  test('the four view buttons and the four measuring buttons', () => {
    const views = elements(root, (n) => has(n, 'data-view')).map((b) => [text(b), b.attrs['data-view'], b.attrs.title]);
    assert.deepEqual(views, [
      ['上', 'top', '真上から見る（平面図）'], ['前', 'front', '正面から見る'],
      ['横', 'side', '真横から見る'], ['全体', 'fit', '点群全体が収まるように表示'],
    ]);
    const meas = elements(el('measpanel'), (n) => has(n, 'data-meas')).map((b) => [text(b), b.attrs['data-meas']]);
    assert.deepEqual(meas, [['直線', 'distance'], ['高低差', 'height'], ['水平', 'horizontal'], ['点', 'point']]);
  });
  test('the clip box handle modes', () => {
    const modes = elements(el('clipModeRow'), (n) => has(n, 'data-clipmode')).map((b) => [text(b), b.attrs['data-clipmode']]);
    assert.deepEqual(modes, [['移動', 'translate'], ['回転', 'rotate'], ['拡縮', 'scale']]);
  });
  test('button looks: main, destructive, disabled', () => {
    assert.equal(cssOf('button.primary', 'background'), '#2b6cb0');
    assert.match(cssOf('button.danger', 'border-color'), /#c0392b/);
    assert.equal(cssOf('button.danger', 'color'), '#e57368');
    assert.equal(cssOf('button:disabled', 'opacity'), '.45');
    assert.equal(cssOf('button:disabled', 'cursor'), 'not-allowed');
  });
});

describe('tabs', () => {
  test('four tabs, ファイル active, only its pane shown', () => {
    const tabs = elements(el('tabs'), (n) => n.tag === 'button');
    assert.deepEqual(tabs.map((t) => [text(t), t.attrs['data-pane']]), [
      ['ファイル', 'pane-file'], ['編集', 'pane-edit'], ['処理', 'pane-filter'], ['ライセンス', 'pane-license'],
    ]);
    assert.deepEqual(tabs.map((t) => classes(t).includes('active')), [true, false, false, false]);
    assert.deepEqual(['pane-file', 'pane-edit', 'pane-filter', 'pane-license'].map((p) => has(el(p), 'hidden')),
      [false, true, true, true]);
  });
  test('headings of the tabs in order', () => {
    const headings = (pane) => elements(el(pane), (n) => n.tag === 'h3').map(text);
    assert.deepEqual(headings('pane-file'), ['はじめる', '保存・書き出し']);
    assert.deepEqual(headings('pane-edit'), ['選ぶ', '分類する i']);
    assert.deepEqual(headings('pane-filter'), ['自動処理']);
    assert.deepEqual(headings('pane-license'), ['ℹ️ このアプリについて']);
  });
  test('groups of the processing tab', () => {
    const heads = elements(el('pane-filter'), (n) => classes(n).includes('ghead')).map(text);
    assert.deepEqual(heads, ['🗻 地面抽出 i', '✨ ノイズ除去 i', '🔁 重複点間引き i']);
  });
});

const HIDDEN_AT_FIRST = [
  'segopts', 'seloptbody', 'clipModeRow', 'smrfadv', 'roradv', 'csfpreset', 'csffields', 'bakerow',
  'crangeRow', 'batchfmtrow', 'boxpad', 'modebanner', 'statusbar', 'emptystate', 'saveflag', 'readonlynote',
  'measbody', 'batchbody', 'busywarn',
  'batch', 'busy', 'confirmsave', 'lockdlg', 'helpmodal', 'ossmodal', 'guide',
];
const SHOWN_AT_FIRST = ['load', 'pane-file', 'disbody', 'smrfpreset', 'smrffields', 'rgbadjRow', 'rampRow', 'flyspeedRow', 'hud'];

describe('initial states', () => {
  test('hidden at first', () => {
    for (const id of HIDDEN_AT_FIRST) assert.ok(has(el(id), 'hidden'), `#${id} should be hidden`);
    assert.equal(cssOf('[hidden]', 'display'), 'none!important');
  });
  test('shown at first', () => {
    for (const id of SHOWN_AT_FIRST) assert.ok(!has(el(id), 'hidden'), `#${id} should be shown`);
  });
  test('section heads: 表示 open, 計測 and バッチ処理 closed', () => {
    assert.deepEqual(['dischead', 'meashead', 'batchhead'].map((id) => [text(el(id)), el(id).attrs['data-body']]), [
      ['▾ 🖥 表示', 'disbody'], ['▸ 📏 計測', 'measbody'], ['▸ ⚙ バッチ処理', 'batchbody'],
    ]);
  });
  test('first texts', () => {
    const TEXTS = {
      hud: '初期化中…', status: '初期化中…', editinfo: '選択 0 点 / 編集 0 件', batchstat: '0 件',
      busytitle: '処理中…', busytime: '0 秒', busynote: '完了までお待ちください（数分かかることがあります）',
      busywarn: '⚠ メモリが不足しています', bpstep: '送り –', crlotxt: '–', crhitxt: '–', crlabel: '高さの範囲',
      modeicon: '✏️', 'lk-title': 'このファイルは他で開かれています', expnote: '編集を反映した点群を別ファイルへ書き出します',
      batchnote: 'インポートは複数ファイルをマージせず、1ファイルずつ .pcproj にします', rorhint: '', appver: '', aboutver: '',
      bakehint: '編集内容のログを確定することで表示が軽くなることがあります。',
    };
    for (const [id, want] of Object.entries(TEXTS)) assert.equal(text(el(id)), want, `#${id}`);
    assert.equal(el('batchout').attrs.placeholder, '（未選択）');
    assert.ok(has(el('batchout'), 'readonly'));
  });
  test('the empty state', () => {
    assert.equal(text(el('emptystate')),
      '📂 点群ファイルを開いてください はじめての点群は「新しく始める」、続きは .pcproj を開きます 📥 新しく始める（インポート） 📂 続きから開く (.pcproj)');
  });
});

describe('regions, placement and stacking', () => {
  const Z = [
    [['#c'], 0], [['#panel', '#measpanel', '#hud', '.hint'], 2], [['#emptystate'], 4], [['#ov', '#boxpad'], 5],
    [['#modebanner', '#statusbar'], 6], [['#busy'], 9], [['#load', '#batch'], 10], [['#confirmsave', '#lockdlg'], 11],
    [['#helpmodal'], 14], [['#ossmodal', '#guide'], 15],
  ];
  test('stacking order from the 3D canvas up to the notices and guide', () => {
    for (const [selectors, z] of Z) for (const s of selectors) assert.equal(cssOf(s, 'z-index'), String(z), s);
  });
  test('placement of the fixed regions', () => {
    assert.equal(cssOf('#panel', 'top'), '10px');
    assert.equal(cssOf('#panel', 'left'), '10px');
    assert.equal(cssOf('#panel', 'width'), '246px');
    assert.equal(cssOf('#panel', 'max-height'), 'calc(100% - 20px)');
    assert.equal(cssOf('#measpanel', 'right'), '10px');
    assert.equal(cssOf('#measpanel', 'width'), '212px');
    assert.equal(cssOf('#hud', 'bottom'), '8px');
    assert.equal(cssOf('#hud', 'max-width'), 'calc(100% - 528px)');
    assert.equal(cssOf('#statusbar', 'bottom'), '28px');
    // Clear of the corner hint; a long message wraps instead of being cut off.
    assert.equal(cssOf('#statusbar', 'max-width'), 'min(62%,calc(100% - 640px))');
    assert.equal(cssOf('#statusbar', 'white-space'), undefined);
    assert.equal(cssOf('#modebanner', 'top'), '12px');
    assert.equal(cssOf('#modebanner', 'max-width'), '72%');
    assert.equal(cssOf('#boxpad', 'right'), '10px');
    assert.equal(cssOf('#boxpad', 'bottom'), '186px');
    assert.equal(cssOf('#boxpad', 'width'), '152px');
    assert.equal(cssOf('#boxpad', 'opacity'), '.68');
    assert.equal(cssOf('#ov', 'pointer-events'), 'none');
    assert.equal(cssOf('#clslist', 'max-height'), '200px');
    assert.equal(cssOf('#batchlist', 'min-height'), '120px');
  });
  test('the corner hint in five lines', () => {
    const hint = elements(root, (n) => classes(n).includes('hint'))[0];
    assert.equal(elements(hint, (n) => n.tag === 'br').length, 4);
    assert.equal(text(hint),
      '左ドラッグ:回転 / 右ドラッグ:パン / 中ドラッグ:回転Ctrl+左ドラッグ:回転(選択・計測中でも)ホイール:ズーム(カーソル方向) / ダブルクリック:注視WASD・矢印キー:前後左右に移動(Shift:速い / パース表示のみ)移動の速さは「表示」で調整');
  });
  test('canvases', () => {
    assert.equal(el('c').tag, 'canvas');
    assert.equal(el('ov').tag, 'canvas');
  });
});

describe('dialogs', () => {
  test('card sizes', () => {
    assert.equal(cssOf('#batch .card', 'width'), '720px');
    assert.equal(cssOf('#batch .card', 'max-width'), '92%');
    assert.equal(cssOf('#batch .card', 'height'), '88%');
    assert.equal(cssOf('#busy .card', 'min-width'), '280px');
    assert.equal(cssOf('#busy', 'background'), 'rgba(0,0,0,.35)');
    assert.equal(cssOf('#confirmsave .card', 'max-width'), '400px');
    assert.equal(cssOf('#lockdlg .card', 'max-width'), '400px');
    assert.equal(cssOf('#helpmodal .card', 'width'), '440px');
    assert.equal(cssOf('#helpmodal .card', 'max-height'), '82%');
    assert.equal(cssOf('#ossmodal .card', 'width'), '720px');
    assert.equal(cssOf('#ossmodal .card', 'max-height'), '84%');
    assert.equal(cssOf('#guide .card', 'width'), '500px');
    assert.equal(cssOf('#guide .card', 'max-height'), '86%');
    assert.equal(cssOf('#ossbody th', 'position'), 'sticky');
  });
  test('unsaved changes', () => {
    assert.equal(text(el('confirmsave')),
      '保存されていない編集があります 現在の分類・編集を保存しますか？保存しないと失われます。 💾 保存する 保存しないで続行 キャンセル');
  });
  test('notices', () => {
    assert.match(text(el('ossmodal')),
      /^オープンソースライセンス表記 ✕ 本ソフトウェアには、以下のオープンソースソフトウェアが含まれています。各ソフトウェアの著作権は、それぞれの権利者に帰属します。ライセンス本文は、すべて同梱の THIRD-PARTY-NOTICES.txt に収録しています。/);
    assert.equal(el('ossbody').tag, 'table');
    const code = elements(el('ossmodal'), (n) => n.tag === 'code');
    assert.deepEqual(code.map(text), ['THIRD-PARTY-NOTICES.txt']);
    assert.equal(code[0].parent.tag, 'b');
  });
  test('guide: six numbered steps', () => {
    const GUIDE = [
      ['1', 'ファイル', '：「新しく始める」で点群を読み込みます（続きは .pcproj を開く）。'],
      ['2', '編集', '：「囲んで選択」でドラッグして点を囲み、必要な点を選びます。'],
      ['3', '分類する', '：選んだ点に「地面・建物…」の種別を付けたり、「削除」でいらない点を消します（あとで戻せます）。'],
      ['4', '処理', '：地面抽出・ノイズ除去・重複点間引きを自動で行えます。'],
      ['5', '保存・書き出し', '：作業を .pcproj に保存、または LAS/LAZ/COPC など点群ファイルへ書き出します。'],
    ];
    const steps = elements(el('guide'), (n) => n.tag === 'li');
    assert.equal(steps.length, 6);
    GUIDE.forEach(([mark, head, rest], i) => {
      const [num, body] = steps[i].children.filter((c) => c.tag[0] !== '#');
      assert.equal(text(num), mark);
      assert.equal(text(body.children.find((c) => c.tag === 'b')), head);
      assert.equal(text(body), head + rest);
    });
    assert.equal(text(steps[5]), '?各項目の i をクリックすると、その機能の説明が出ます。操作は 左ドラッグ=回転 / 右ドラッグ=パン / ホイール=ズーム。');
    assert.match(text(el('guide')), /^Lumivex の使い方/);
  });
  test('the lock dialog holds its message and holder boxes', () => {
    assert.equal(text(el('lk-msg')), '');
    assert.equal(text(el('lk-who')), '');
  });
});

describe('the inline error display', () => {
  function stand_in() {
    const handlers = {};
    const elementsById = { status: { textContent: '初期化中…' }, load: { hidden: true } };
    const window = { addEventListener: (type, fn) => { handlers[type] = fn; } };
    const document = { getElementById: (id) => elementsById[id] ?? null };
    const inline = elements(root, (n) => n.tag === 'script' && !has(n, 'src'))[0].raw;
    runInNewContext(inline, { window, document, String });
    return { handlers, status: elementsById.status, load: elementsById.load };
  }

  test('a script error shows its message, file and line, and the loading screen', () => {
    const page = stand_in();
    page.handlers.error({ message: 'boom', filename: 'lumivex://app.localhost/bundle.js', lineno: 12 });
    assert.equal(page.status.textContent, 'JS エラー: boom (bundle.js:12)');
    assert.equal(page.load.hidden, false);
  });

  const REJECTIONS = [
    ['an Error', new Error('no file'), 'Promise エラー: no file'],
    ['a text', 'Command x not found', 'Promise エラー: Command x not found'],
    ['nothing', undefined, 'Promise エラー: unknown'],
  ];
  for (const [name, reason, shown] of REJECTIONS) {
    test(`an unhandled rejection with ${name}`, () => {
      const page = stand_in();
      page.handlers.unhandledrejection({ reason });
      assert.equal(page.status.textContent, shown);
      assert.equal(page.load.hidden, false);
    });
  }

  test('the error keeps its normal course', () => {
    assert.doesNotMatch(elements(root, (n) => n.tag === 'script' && !has(n, 'src'))[0].raw, /preventDefault/);
  });
});
