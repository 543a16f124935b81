// The help dialog's explanation for each help key: the mark's own title first, then
// more detail and, for some, a tip. Plain text.
export const HELP = {
  'depth-band': ['囲んだ範囲のうち、カメラからの距離が「近」〜「遠」の間にある点だけを選びます。', '手前の木や柵を避けて奥の壁だけを選ぶときに使います。'],
  'int-band': ['囲んだ範囲のうち、反射強度が下限〜上限の間にある点だけを選びます。', '幹や枝は葉より反射が強いことが多く、木質と葉の分離に役立ちます。'],
  'clip-box': ['箱の内側の点だけを表示し、選択も箱の内側に限ります。箱は移動・回転・拡縮でき、右下の「箱を送る」で奥へ手前へ送れます。', '細い断面にして送ると、建物の中や森の中を順に確認できます。'],
  classify: ['選んだ点に「分類先」の種別を付けます。付けた分類は保存・書き出しに反映されます。', null],
  vegetation: ['植生は高さで3つに分けます。下草・低木（おおむね 0.5 m 未満）、中木（0.5〜5 m）、高木（5 m 以上）。', null],
  bake: ['手動の分類・削除が増えると表示の計算が重くなります。確定すると、それまでの編集を1つにまとめて軽くします。', '確定した編集は「元に戻す」で1つずつは戻せなくなります。'],
  classlist: ['●で種別ごとに表示と非表示を切り替えます。「選」を押すと鍵がかかり、その種別の点は選択されなくなります。', '点数は表示中の点の数です（保存済みの分類があるときは全体の数）。'],
  ground: ['地面の点を自動で見つけて「地面」（クラス 2）に分類します。', '下草の多い場所では「下草に強い（CSF）」を試してください。'],
  'smrf-window': ['建物など地面でないかたまりを取り除くときの、最大の大きさ（m）の目安です。大きな建物がある場所では大きくします。', null],
  'smrf-slope': ['地面として許す傾きです（高さ÷水平距離）。山地では大きく、平地では小さくします。', null],
  'smrf-threshold': ['推定した地面からこの高さ（m）以内の点を地面とみなします。', null],
  'smrf-cell': ['地面を推定するグリッドの1マスの大きさ（m）です。点がまばらなときは大きくします。', null],
  'csf-resolution': ['地面を覆う布の網目の間隔（m）です。細かいほど地形に沿いますが時間がかかります。', null],
  'csf-rigidness': ['布の硬さです。1 は急斜面、2 は起伏のある地形、3 は平坦な土地に向きます。', null],
  'csf-threshold': ['布からこの距離（m）以内の点を地面とみなします。下草の高さより小さくしてください。', null],
  'csf-hdiff': ['地面どうしの高低差の許容（m）です。', null],
  denoise: ['周りに点の少ない、ポツンと浮いた点を「ノイズ」に分類します。すぐには消さないので、確認してから削除できます。', null],
  'ror-kind': ['計測の種類ごとに点の密度が違うため、「近く」とみなす半径の目安を切り替えます。', null],
  'ror-radius': ['この距離（m）以内を「近く」とみなします。', null],
  'ror-mink': ['半径内の点がこの数より少ない点をノイズとします。', null],
  dedup: ['重なったスキャンで同じ場所に集まった点を、判定距離ごとに1点だけ残して間引きます。間引いた点は「重複点」として残り、表示を戻せます。', null],
  'rgb-adjust': ['右へ動かすと暗い部分が明るく、左へ動かすと締まった色になります。', '表示だけが変わり、書き出す色は変わりません。'],
  'point-type': ['「固定」はどの距離でも同じ大きさ、「可変」は点の間隔に合わせて近くの点ほど大きく描き、隙間を埋めます。', null],
  'point-shape': ['「四角」は軽く、「丸」はなめらかに見えます。', '点の多い表示では「四角」のほうが軽快です。'],
  'bg-color': ['背景の明るさを黒から白まで変えます。', '白にすると、画面の写しをそのまま報告書に貼れます。'],
  'fly-speed': ['WASD・矢印キーで前後左右に動くときの速さです。Shift を押している間は速くなります。', 'オルソ表示ではキーで動きません。'],
  _none: ['このマークのある項目は、クリックすると説明が出ます。', null],
};

// Fills the help dialog's body for `key`; `title` is the mark's own short text, led with
// unless the dialog's heading already is that text (null).
export function fillHelp(body, key, title) {
  const [text, tip] = HELP[key] ?? [null, null];
  const parts = title ? [Object.assign(document.createElement('p'), { textContent: title })] : [];
  if (text) parts.push(Object.assign(document.createElement('p'), { textContent: text }));
  if (tip) parts.push(Object.assign(document.createElement('div'), { className: 'tip', textContent: tip }));
  body.replaceChildren(...parts);
}
