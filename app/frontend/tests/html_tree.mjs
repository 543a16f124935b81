// A small HTML reader for the document tests: elements with attributes and children,
// raw script and style text, void elements, entities in text. Enough for a document we
// write ourselves; not a general parser.
const VOID = new Set(['area', 'base', 'br', 'col', 'hr', 'img', 'input', 'link', 'meta', 'source', 'wbr']);
const RAW = new Set(['script', 'style']);
const TOKEN = /<!--[\s\S]*?-->|<!DOCTYPE[^>]*>|<\/([a-zA-Z0-9]+)\s*>|<([a-zA-Z0-9]+)((?:\s+[^\s=>/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*\/?>/gi;
const ATTR = /([^\s=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

const decode = (text) =>
  text.replace(/&(#x?[0-9a-f]+|[a-z]+);/gi, (all, name) => {
    if (name[0] === '#') return String.fromCodePoint(name[1] === 'x' ? parseInt(name.slice(2), 16) : Number(name.slice(1)));
    return ENTITIES[name] ?? all;
  });

export function parseHtml(source) {
  const root = { tag: '#root', attrs: {}, children: [], parent: null };
  let node = root;
  let last = 0;
  const addText = (text) => { if (text) node.children.push({ tag: '#text', text: decode(text), parent: node }); };
  for (let m = TOKEN.exec(source); m; m = TOKEN.exec(source)) {
    addText(source.slice(last, m.index));
    last = TOKEN.lastIndex;
    if (m[1]) {
      const tag = m[1].toLowerCase();
      for (let n = node; n !== root; n = n.parent) {
        if (n.tag === tag) { node = n.parent; break; }
      }
    } else if (m[2]) {
      const tag = m[2].toLowerCase();
      const attrs = {};
      for (const a of (m[3] ?? '').matchAll(ATTR)) attrs[a[1].toLowerCase()] = decode(a[2] ?? a[3] ?? a[4] ?? '');
      const element = { tag, attrs, children: [], parent: node };
      node.children.push(element);
      if (RAW.has(tag)) {
        const end = source.toLowerCase().indexOf(`</${tag}`, last);
        element.raw = source.slice(last, end);
        last = source.indexOf('>', end) + 1;
        TOKEN.lastIndex = last;
      } else if (!VOID.has(tag)) {
        node = element;
      }
    }
  }
  addText(source.slice(last));
  return root;
}

export function* walk(node) {
  for (const child of node.children ?? []) {
    yield child;
    yield* walk(child);
  }
}

export const elements = (root, test = () => true) => [...walk(root)].filter((n) => n.tag[0] !== '#' && test(n));

export const text = (node) =>
  [...walk(node)].filter((n) => n.tag === '#text').map((n) => n.text).join('').replace(/\s+/g, ' ').trim();

export function byId(root) {
  const map = new Map();
  for (const el of elements(root)) if (el.attrs.id) map.set(el.attrs.id, el);
  return map;
}

// The flat CSS rules of a style sheet: [{selectors: [...], decls: {prop: value}}].
export function cssRules(sheet) {
  const flat = sheet.replace(/@keyframes[^{]*\{(?:[^{}]*\{[^{}]*\})*[^{}]*\}/g, '');
  const rules = [];
  for (const m of flat.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const decls = {};
    for (const d of m[2].split(';')) {
      const colon = d.indexOf(':');
      if (colon > 0) decls[d.slice(0, colon).trim()] = d.slice(colon + 1).trim();
    }
    rules.push({ selectors: m[1].split(',').map((s) => s.trim()), decls });
  }
  return rules;
}
