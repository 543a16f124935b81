// The batch dialog: files added through the native open dialog, the output folder, the
// list with each file's state (and under it why it failed and what the check warned of),
// start and stop. It leaves the viewer untouched. The
// outcome of a start goes to the result bar and to the dialog's own footer: the result
// bar lies under the dialog's dimmed backdrop.
import { call, shell } from './bridge.js';
import { BatchQueue } from './batch_jobs.js';
import { batchRunning, showResult } from './dialogs.js';
import { POINT_FILES, PROJECT_FILES, baseName } from './file_paths.js';
import { errorText } from './messages.js';

const $ = (id) => document.getElementById(id);
const STATE_TEXT = { waiting: '待機', running: '実行中', done: '完了', error: 'エラー' };

export class BatchPanel {
  constructor() {
    this.queue = new BatchQueue();
    this.running = false;
    // The last start's outcome {text, ok}, shown beside the count until the list changes.
    this.outcome = null;
    this.wire();
    this.render();
  }

  render() {
    const q = this.queue;
    const rows = q.items.map((item) => {
      const row = document.createElement('div');
      row.className = 'item';
      const head = document.createElement('div');
      head.className = 'row';
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = baseName(item.path);
      name.title = item.path;
      const badge = document.createElement('span');
      badge.className = `badge ${item.state}`;
      badge.textContent = STATE_TEXT[item.state];
      const remove = document.createElement('button');
      remove.textContent = '✕';
      remove.title = '一覧から外す';
      remove.disabled = item.state === 'running';
      remove.addEventListener('click', () => { q.remove(item.path); this.outcome = null; this.render(); });
      head.append(name, badge, remove);
      row.append(head);
      // Why a file failed, and what its import's check warned of, under its name.
      const note = (className, text) => row.append(Object.assign(document.createElement('div'), { className, textContent: text }));
      if (item.state === 'error' && item.message) note('reason', item.message);
      for (const warning of item.warnings) note('warning', `⚠ ${warning}`);
      return row;
    });
    if (!rows.length) {
      const empty = document.createElement('div');
      empty.className = 'empty';
      empty.textContent = 'ファイルがありません（「＋ ファイルを追加」）';
      rows.push(empty);
    }
    $('batchlist').replaceChildren(...rows);
    $('batchstat').textContent = this.outcome ? `${q.countText} ・ ${this.outcome.text}` : q.countText;
    $('batchstat').className = this.outcome ? (this.outcome.ok ? 'ok' : 'err') : '';
    $('batchrun').disabled = this.running;
    $('batchstop').disabled = !this.running;
  }

  tell(text, ok) {
    this.outcome = { text, ok };
    showResult(text, ok);
  }

  async start() {
    const q = this.queue;
    q.mode = $('batchmode').value;
    q.format = $('batchfmt').value;
    q.folder = $('batchout').value;
    this.running = true;
    batchRunning(true);
    this.outcome = null;
    this.render();
    try {
      const { done, failed, warned } = await q.run(call, () => this.render());
      const notes = `${warned ? `（注意あり ${warned} 件・一覧を確認してください）` : ''}${failed ? `、エラー ${failed} 件` : ''}`;
      this.tell(`バッチ処理: 完了 ${done} 件${notes}`, failed === 0);
    } catch (error) {
      this.tell(errorText(error), false);
    } finally {
      this.running = false;
      batchRunning(false);
      this.render();
    }
  }

  wire() {
    $('batchadd').addEventListener('click', async () => {
      const exporting = $('batchmode').value === 'export';
      const paths = await shell('dialog.open', { title: 'ファイルを追加', multiple: true, filters: exporting ? PROJECT_FILES : POINT_FILES }).catch(() => null);
      if (Array.isArray(paths)) this.queue.add(paths);
      else if (typeof paths === 'string') this.queue.add([paths]);
      this.outcome = null;
      this.render();
    });
    $('batchclr').addEventListener('click', () => { this.queue.clear(); this.outcome = null; this.render(); });
    $('batchoutbtn').addEventListener('click', async () => {
      const folder = await shell('dialog.open', { title: '出力先のフォルダー', directory: true }).catch(() => null);
      if (typeof folder === 'string' && folder) $('batchout').value = folder;
    });
    $('batchrun').addEventListener('click', () => { if (!this.running) this.start(); });
    $('batchstop').addEventListener('click', () => {
      this.queue.stop();
      call('cancel_job', {}).catch(() => {});
    });
  }
}
