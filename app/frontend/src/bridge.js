// The page's one way to the program: call(name, args) runs a command, shell(op, args) a
// window-shell operation of the allow-list. The promise gives the JSON value (a JSON
// string reply as a string, null as null) or, for raw bytes, an ArrayBuffer, and
// rejects with the program's error text.
//
// A call is one POST on the page's own origin. A large raw-bytes reply is not carried
// in the response body (the scheme delivers bodies in 8 KiB pieces): the program hands
// the bytes to the page's process by descriptor, answers with their id once that
// process holds them, and the page takes them as an ArrayBuffer.

const HANDOFF_TYPE = 'application/vnd.lumivex.bytes-handoff+json';

function takeHandedBytes({ id, length }) {
  return new Promise((resolve, reject) => {
    const take = globalThis.__lumivexTakeBytes;
    if (typeof take !== 'function') return reject('bytes hand-over is not available');
    take(id, (bytes) => {
      if (!bytes) reject(`bytes hand-over ${id} is not held`);
      else if (bytes.byteLength !== length) reject(`bytes hand-over gave ${bytes.byteLength} of ${length} bytes`);
      else resolve(bytes);
    });
  });
}

async function post(route, name, args) {
  const response = await fetch(`/ipc/${route}/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const type = response.headers.get('Content-Type');
  if (response.ok && type === 'application/octet-stream') return response.arrayBuffer();
  const value = JSON.parse(await response.text());
  if (!response.ok) throw value;
  if (type === HANDOFF_TYPE) return takeHandedBytes(value);
  return value;
}

export function call(name, args) {
  return post('cmd', name, args);
}

export function shell(op, args) {
  return post('shell', op, args);
}

// Receives a shell event ("close-requested", "drop"); the shell sends an event only
// once the page has asked for it. Returns a function that stops listening.
export async function onShellEvent(name, handler) {
  const listener = (event) => handler(event.detail);
  window.addEventListener(`lumivex:${name}`, listener);
  await shell('event.listen', { event: name });
  return () => {
    window.removeEventListener(`lumivex:${name}`, listener);
    return shell('event.unlisten', { event: name });
  };
}
