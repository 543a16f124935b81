// The page's own dialogs: the busy dialog around a running job (elapsed time, the
// memory warning, cancel), the unsaved-changes and lock questions, and the result bar.
// Texts from files, tools and replies go in as text, never as markup.
import { call } from './bridge.js';

const $ = (id) => document.getElementById(id);

// Memory is short when less than this is free, or the system pages hard.
const LOW_MEMORY_MB = 1024;
const HEAVY_PAGE_READS = 500;

// Jobs running behind the busy dialog. The dialog holds the page: its key shortcuts
// (save, undo, leaving a mode) wait too, so that nothing changes the state a job took
// or ends the dialog while the job still runs.
let jobs = 0;
export const jobRunning = () => jobs > 0;
export const MSG_JOB_RUNNING = '別の処理を実行中です。終わるまでお待ちください';
const holdKeys = (event) => {
  event.stopImmediatePropagation();
  event.preventDefault();
};

// The program runs one tool at a time and a cancel ends the latest one: while the batch
// dialog's run goes on (its dialog may be closed), no other tool job starts.
let batch = false;
export function batchRunning(running) { batch = running; }
export const MSG_BATCH_RUNNING = 'バッチ処理の実行中です。終わるか中断してから実行してください';

// Thrown by `busy` when the user cancelled and the job ended for it.
export class Cancelled extends Error {
  constructor() { super('処理を中断しました'); }
}

// Runs `work()` behind the busy dialog. Cancel asks the program to end the running
// tool; the job's failure then becomes `Cancelled`. A cancellable work runs a tool: it
// waits for a running batch.
export async function busy(title, work, { cancellable = true } = {}) {
  if (cancellable && batch) throw new Error(MSG_BATCH_RUNNING);
  $('busytitle').textContent = title;
  $('busytime').textContent = '0 秒';
  $('busywarn').hidden = true;
  $('busycancel').hidden = !cancellable;
  $('busycancel').disabled = false;
  $('busy').hidden = false;
  if (jobs++ === 0) window.addEventListener('keydown', holdKeys, true);
  const started = Date.now();
  const tick = setInterval(() => {
    $('busytime').textContent = `${Math.floor((Date.now() - started) / 1000)} 秒`;
  }, 250);
  const watch = setInterval(async () => {
    try {
      const m = await call('memory_pressure');
      $('busywarn').hidden = !(m.availMb < LOW_MEMORY_MB || (m.pageReads ?? 0) > HEAVY_PAGE_READS);
    } catch {
      // No memory figures: no warning, the job goes on.
    }
  }, 2000);
  let cancelled = false;
  const cancel = () => {
    cancelled = true;
    $('busycancel').disabled = true;
    $('busytitle').textContent = '中断しています…';
    call('cancel_job').catch(() => {});
  };
  $('busycancel').addEventListener('click', cancel);
  try {
    return await work();
  } catch (error) {
    throw cancelled ? new Cancelled() : error;
  } finally {
    clearInterval(tick);
    clearInterval(watch);
    $('busycancel').removeEventListener('click', cancel);
    if (--jobs === 0) {
      window.removeEventListener('keydown', holdKeys, true);
      $('busy').hidden = true;
    }
  }
}

// Resolves with the id of the button the user pressed in dialog `id`.
function ask(id, buttons, escape) {
  const dialog = $(id);
  dialog.hidden = false;
  return new Promise((resolve) => {
    const done = (answer) => {
      dialog.hidden = true;
      for (const [button, handler] of handlers) $(button).removeEventListener('click', handler);
      window.removeEventListener('keydown', onKey, true);
      resolve(answer);
    };
    const handlers = buttons.map((button) => [button, () => done(button)]);
    // The question holds the page's keys (undo, save, flying) until it is answered;
    // Tab and Enter still move between and press its own buttons.
    const onKey = (event) => {
      event.stopImmediatePropagation();
      if (event.key === 'Escape') done(escape);
    };
    for (const [button, handler] of handlers) $(button).addEventListener('click', handler);
    window.addEventListener('keydown', onKey, true);
    $(buttons[0]).focus();
  });
}

// 'save', 'discard' or 'cancel'.
export async function askUnsaved() {
  const answer = await ask('confirmsave', ['cs-save', 'cs-discard', 'cs-cancel'], 'cs-cancel');
  return { 'cs-save': 'save', 'cs-discard': 'discard', 'cs-cancel': 'cancel' }[answer];
}

const VERDICT_TEXTS = {
  self_double: 'このファイルは、いま開いているもう1つの Lumivex で編集中です。',
  unknown_same_host: 'このファイルは、このコンピューターの別のプログラムが編集中の可能性があります。',
  remote_fresh: 'このファイルは、別のコンピューターで編集中です。',
  remote_stale: 'このファイルは別のコンピューターで開かれたままです（10 分以上更新がありません）。',
  broken: 'このファイルのロック情報が読めません。別のアプリが開いている可能性があります。',
};

export const lockNeedsQuestion = (verdict) => verdict in VERDICT_TEXTS;

// 'readonly', 'take' or 'cancel' for the lock reply {verdict, holder}.
export async function askLock({ verdict, holder }) {
  $('lk-msg').textContent = `${VERDICT_TEXTS[verdict]}読み取り専用で開くと、見ることと書き出しはできますが上書き保存はできません。`;
  const who = $('lk-who');
  who.replaceChildren();
  if (holder && typeof holder === 'object') {
    const lines = [
      `利用者: ${String(holder.user ?? '不明')}`,
      `コンピューター: ${String(holder.host ?? '不明')}`,
      `開いた時刻: ${formatTime(holder.opened_at)}`,
      `最終更新: ${formatTime(holder.heartbeat_at)}`,
    ];
    for (const line of lines) who.append(Object.assign(document.createElement('div'), { textContent: line }));
  } else {
    who.textContent = '使用者の情報はありません';
  }
  const answer = await ask('lockdlg', ['lk-ro', 'lk-take', 'lk-cancel'], 'lk-cancel');
  return { 'lk-ro': 'readonly', 'lk-take': 'take', 'lk-cancel': 'cancel' }[answer];
}

function formatTime(value) {
  const date = typeof value === 'number' ? new Date(value * (value < 1e12 ? 1000 : 1)) : new Date(String(value ?? ''));
  return Number.isNaN(date.getTime()) ? '不明' : date.toLocaleString('ja-JP');
}

let resultTimer = 0;

// One line of result under the view: green border for success, red for an error.
export function showResult(text, ok) {
  const bar = $('statusbar');
  bar.textContent = text;
  bar.title = text;
  bar.className = ok ? 'ok' : 'err';
  bar.hidden = false;
  bar.style.bottom = `${8 + $('hud').offsetHeight + 6}px`;
  clearTimeout(resultTimer);
  resultTimer = setTimeout(() => { bar.hidden = true; }, ok ? 8000 : 20000);
}

// Takes back a result the user has since put right, while the bar still shows it.
export function withdrawResult(text) {
  const bar = $('statusbar');
  if (bar.hidden || bar.textContent !== text) return;
  bar.hidden = true;
  clearTimeout(resultTimer);
}
