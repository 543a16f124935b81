// The batch dialog's queue: one `run_batch_import` per point file (each to its own
// .pcproj) or one `run_batch_export` per project, into one output folder. Runs one file
// at a time; a failed file is marked with its reason and the queue goes on; "■ 中断"
// stops after the running file is cancelled.
//
// A batch runs unattended: the import check's warnings (points of classes 64 and 65,
// attributes left out, …) put no question between the files, as they do before a single
// import. Nothing is lost by going on (the input stays as it is, and the project keeps
// every point), and the list shows each file's warnings under its name.
import { EXPORT_EXTENSIONS, baseName, joinPath, stem } from './file_paths.js';
import { errorText, toolFailure } from './messages.js';

export const BATCH_MODES = ['import', 'export'];
export const MSG_BATCH_NO_FILES = 'ファイルが追加されていません';
export const MSG_BATCH_NO_FOLDER = '出力先のフォルダーを選んでください';
export const MSG_BATCH_FORMAT = '書き出しの形式が不明です';
export const MSG_BATCH_CANCELLED = '中断しました';

export class BatchQueue {
  constructor() {
    this.mode = 'import';
    this.format = 'copc';
    this.folder = '';
    // {path, state: 'waiting'|'running'|'done'|'error', message, warnings}
    this.items = [];
    this.stopping = false;
  }

  add(paths) {
    const known = new Set(this.items.map((i) => i.path));
    for (const path of paths) {
      if (typeof path === 'string' && path && !known.has(path)) {
        this.items.push({ path, state: 'waiting', message: '', warnings: [] });
        known.add(path);
      }
    }
  }

  remove(path) { this.items = this.items.filter((i) => i.path !== path || i.state === 'running'); }
  clear() { this.items = this.items.filter((i) => i.state === 'running'); }

  get countText() { return `${this.items.length} 件`; }

  // Output paths made unique within the batch: two inputs of one name do not overwrite.
  outputs() {
    const used = new Map();
    return this.items.map((item) => {
      const ext = this.mode === 'import' ? '.pcproj' : EXPORT_EXTENSIONS[this.format];
      const name = stem(item.path);
      const n = used.get(name) ?? 0;
      used.set(name, n + 1);
      return joinPath(this.folder, `${n ? `${name}_${n + 1}` : name}${ext}`);
    });
  }

  // The command and arguments of each waiting file, checked before anything runs.
  jobs() {
    if (!this.items.length) throw new Error(MSG_BATCH_NO_FILES);
    if (!this.folder) throw new Error(MSG_BATCH_NO_FOLDER);
    if (this.mode === 'export' && !EXPORT_EXTENSIONS[this.format]) throw new Error(MSG_BATCH_FORMAT);
    const outputs = this.outputs();
    return this.items.map((item, i) => ({
      item,
      command: this.mode === 'import' ? 'run_batch_import' : 'run_batch_export',
      args: this.mode === 'import'
        ? { input: item.path, projectPath: outputs[i] }
        : { project: item.path, output: outputs[i], format: this.format },
    })).filter((job) => job.item.state !== 'done');
  }

  // Runs every job through call(command, args); onChange() after each state change.
  // `run_batch_import` checks its file itself, once, as a single import's check does: a
  // file the check refuses fails with its reasons, and a file imported with warnings
  // keeps them, for the list to show. Gives {done, failed, warned}.
  async run(call, onChange = () => {}) {
    const jobs = this.jobs();
    this.stopping = false;
    const counts = { done: 0, failed: 0, warned: 0 };
    for (const { item, command, args } of jobs) {
      if (this.stopping) break;
      Object.assign(item, { state: 'running', message: '', warnings: [] });
      onChange();
      try {
        const reply = await call(command, args);
        const failure = toolFailure(reply);
        if (failure) throw new Error(failure);
        item.warnings = warningsOf(reply, item.path);
        item.state = 'done';
        counts.done += 1;
        if (item.warnings.length) counts.warned += 1;
      } catch (error) {
        item.state = 'error';
        item.message = this.stopping ? MSG_BATCH_CANCELLED : errorText(error);
        counts.failed += 1;
      }
      onChange();
    }
    this.stopping = false;
    return counts;
  }

  stop() { this.stopping = true; }
}

// The warnings of a batch import's reply (`warnings`) or of a batch export's (`warning`: its
// file is written, but its folder not synced or its class counts missing), as the list shows
// them under the file's name: without that name in front.
function warningsOf(reply, path) {
  const own = `${baseName(path)}: `;
  const told = [...(Array.isArray(reply?.warnings) ? reply.warnings : []), ...(reply?.warning ? [reply.warning] : [])];
  return told.map(String).map((w) => (w.startsWith(own) ? w.slice(own.length) : w));
}
