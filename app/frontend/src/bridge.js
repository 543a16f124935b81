// The page's one way to the program: call(name, args) runs a command, shell(op, args) a
// window-shell operation of the allow-list. Each is one POST on the page's own origin;
// the promise gives the JSON value (a JSON string reply as a string, null as null) or,
// for raw bytes, an ArrayBuffer, and rejects with the program's error text.

async function post(route, name, args) {
  const response = await fetch(`/ipc/${route}/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  if (response.ok && response.headers.get('Content-Type') === 'application/octet-stream') {
    return response.arrayBuffer();
  }
  const value = JSON.parse(await response.text());
  if (!response.ok) throw value;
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
