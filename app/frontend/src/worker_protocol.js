// The messages between the page and its decoder workers, for both sides. A request is
// {type, id, ...}; the worker answers {type: REPLY, id, ...} or {type: ERROR, id, message}.
// Buffers travel as transfers, never copies.
//   DECODE          {chunk, pdrf, pointLen, count} -> {points: the raw point records}
//   DECODE_NODE     {chunk, pdrf, pointLength, count, scale, offset, origin, classes?, seg?}
//                   -> the node's columns (point_records.js) with the edits applied
//                   (worker_edits.js); classes: the node's base classes (the overlay's)
//   REPLAY_NODE     {columns, baseClasses, scale, offset} -> the same, for a node decoded
//                   under edits that have changed since
//   COUNT_NODE      the DECODE_NODE request -> {selected, logVersion, selectionVersion,
//                   editError}: the node's selected points alone (selection_census.js)
//   EDIT_LOG        {version, origin, groups} -> {}: the log every later node gets
//   EDIT_SELECTION  {version, origin, ops} -> {}: the selection every later node gets
//   NOISE_COUNT     {position, role, radius, minK} -> {samples, isolated, marked}: the noise
//                   removal's rule counted over the points (neighbour_counts.js)
//   RELEASE         buffers the page is done with, sent to a worker about to stop; no reply

export const DECODE = 'decode';
export const DECODE_NODE = 'decode-node';
export const REPLAY_NODE = 'replay-node';
export const COUNT_NODE = 'count-node';
export const EDIT_LOG = 'edit-log';
export const EDIT_SELECTION = 'edit-selection';
export const NOISE_COUNT = 'noise-count';
export const RELEASE = 'release';
export const REPLY = 'reply';
export const ERROR = 'error';

// Page side: one promise per request id; a worker failure rejects every open request.
export class WorkerClient {
  constructor(worker) {
    this.worker = worker;
    this.nextId = 1;
    this.pending = new Map();
    worker.onmessage = (event) => this.settle(event.data);
    worker.onerror = (event) => this.failAll(new Error(event.message || 'worker failed'));
  }

  get busy() { return this.pending.size; }

  request(type, payload, transfer = []) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const message = { ...payload, type, id };
      try {
        this.worker.postMessage(message, transfer);
      } catch (error) {
        // Bytes the program handed over by descriptor live in a buffer the engine will
        // not detach; such a buffer travels as a copy instead.
        if (!(error instanceof TypeError) && error?.name !== 'DataCloneError') throw error;
        this.worker.postMessage(message);
      }
    }).finally(() => this.pending.delete(id));
  }

  settle(message) {
    const entry = this.pending.get(message.id);
    if (!entry) return;
    this.pending.delete(message.id);
    if (message.type === ERROR) entry.reject(new Error(message.message));
    else entry.resolve(message);
  }

  failAll(error) {
    for (const { reject } of this.pending.values()) reject(error);
    this.pending.clear();
  }

  terminate() {
    this.failAll(new Error('worker stopped'));
    this.worker.terminate();
  }
}

// Worker side: handlers[type](message) gives {reply, transfer} or throws.
export function serve(scope, handlers) {
  scope.onmessage = async (event) => {
    const { type, id } = event.data;
    if (type === RELEASE) return;
    try {
      const handler = handlers[type];
      if (!handler) throw new Error(`unknown request ${type}`);
      const { reply, transfer = [] } = await handler(event.data);
      scope.postMessage({ ...reply, type: REPLY, id }, transfer);
    } catch (error) {
      scope.postMessage({ type: ERROR, id, message: String(error?.message ?? error) });
    }
  };
}
