// The notices dialog's list, from the program's summary of the components it ships:
// [{group, name, version, license}], one group row (orange) before each group.
import { call } from './bridge.js';
import { errorText } from './messages.js';

const $ = (id) => document.getElementById(id);

function row(cells, className) {
  const tr = document.createElement('tr');
  if (className) tr.className = className;
  for (const [text, span] of cells) {
    const td = Object.assign(document.createElement('td'), { textContent: text });
    if (span) td.colSpan = span;
    tr.append(td);
  }
  return tr;
}

export function noticeRows(entries) {
  const rows = [];
  let group = null;
  for (const e of entries) {
    if (!e || typeof e !== 'object') continue;
    if (e.group !== group) {
      group = e.group;
      rows.push(row([[String(group ?? 'その他'), 3]], 'group'));
    }
    rows.push(row([[String(e.name ?? '')], [String(e.version ?? '')], [String(e.license ?? '')]]));
  }
  return rows;
}

export async function showNotices() {
  const body = $('ossbody').tBodies[0];
  $('ossmodal').hidden = false;
  try {
    const entries = JSON.parse(await call('third_party_summary'));
    const rows = Array.isArray(entries) ? noticeRows(entries) : [];
    body.replaceChildren(...(rows.length ? rows : [row([['一覧は配布版に同梱されています', 3]])]));
  } catch (error) {
    body.replaceChildren(row([[`一覧を読めません: ${errorText(error)}`, 3]]));
  }
}

export function wireNotices(report) {
  $('ossopen').addEventListener('click', showNotices);
  $('ossopentxt').addEventListener('click', () => call('open_notices').catch((e) => report(errorText(e), false)));
  const links = { help: 'https://lumivex.example/help', policy: 'https://lumivex.example/policy' };
  for (const a of document.querySelectorAll('a[data-link]')) {
    a.addEventListener('click', () => call('open_external', { url: links[a.dataset.link] }).catch((e) => report(errorText(e), false)));
  }
}
