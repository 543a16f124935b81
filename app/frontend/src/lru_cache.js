// Decoded nodes kept for reuse, bounded by their total point count (memory follows
// points: every node holds the same attributes per point). The least recently used
// entry goes first; entries the caller marks as in use are never evicted, so the bound
// must exceed the point budget (checked at construction by the caller's figures).
export class LruCache {
  constructor(maxPoints, onEvict = () => {}) {
    if (!(maxPoints > 0)) throw new Error('cache bound must be positive');
    this.maxPoints = maxPoints;
    this.onEvict = onEvict;
    this.entries = new Map(); // key -> {value, points}; Map order is the use order.
    this.points = 0;
  }

  has(key) { return this.entries.has(key); }

  // The value, now the most recently used; undefined when absent.
  get(key) {
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    this.entries.delete(key);
    this.entries.set(key, entry);
    return entry.value;
  }

  // Adds or replaces an entry, then evicts down to the bound, sparing `inUse` keys and
  // the new entry itself (it was loaded to be drawn).
  set(key, value, points, inUse = new Set()) {
    this.delete(key);
    this.entries.set(key, { value, points });
    this.points += points;
    this.trim(new Set([...inUse, key]));
  }

  delete(key) {
    const entry = this.entries.get(key);
    if (!entry) return false;
    this.entries.delete(key);
    this.points -= entry.points;
    this.onEvict(key, entry.value);
    return true;
  }

  trim(inUse = new Set()) {
    for (const key of [...this.entries.keys()]) {
      if (this.points <= this.maxPoints) break;
      if (!inUse.has(key)) this.delete(key);
    }
  }

  clear() {
    for (const key of [...this.entries.keys()]) this.delete(key);
  }

  *values() { for (const entry of this.entries.values()) yield entry.value; }
}
